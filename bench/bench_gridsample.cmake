# GridSampleFast against ORT's own GridSample on the director's shapes (1 and 2 threads), the
# kernel per vector target, and a b1 director render with and without the load-time rewrite
# (crop 256 from the build's kit, crop 512 from the kit of target demo_kit_512 when present).
if(TARGET le_render AND TARGET demo_kit)
  le_bench(bench_gridsample SOURCES ${CMAKE_CURRENT_LIST_DIR}/gridsample_bench.cc LIBS le_render le_driver)
  add_dependencies(bench_gridsample demo_kit)
  target_compile_definitions(bench_gridsample PRIVATE LE_DEMO_KIT_DIR="${LE_DEMO_KIT_DIR}")
endif()
