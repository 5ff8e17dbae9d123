le_bench(bench_imx_unpack SOURCES ${CMAKE_CURRENT_LIST_DIR}/imx_unpack_bench.cc LIBS le_bundle)
