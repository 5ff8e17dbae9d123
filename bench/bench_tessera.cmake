if(TARGET le_tessera)
  le_bench(bench_tessera SOURCES ${CMAKE_CURRENT_LIST_DIR}/tessera_bench.cc LIBS le_tessera)
  target_compile_definitions(bench_tessera PRIVATE LE_DEMO_KIT_DIR="${LE_DEMO_KIT_DIR}")
endif()
