le_bench(bench_runtime SOURCES ${CMAKE_CURRENT_LIST_DIR}/runtime_bench.cc LIBS le_runtime)
