# The director's load-time levers: the head cubic rewrite against ORT's cubic Resize (1 and 2
# threads), and one b1 render with the levers (GridSampleFast, head, hoist) added in turn
# (crop 256 from the build's kit, crop 512 from the kit of target demo_kit_512 when present).
if(TARGET le_render AND TARGET demo_kit)
  le_bench(bench_director SOURCES ${CMAKE_CURRENT_LIST_DIR}/director_bench.cc LIBS le_render le_driver)
  add_dependencies(bench_director demo_kit)
  target_compile_definitions(bench_director PRIVATE LE_DEMO_KIT_DIR="${LE_DEMO_KIT_DIR}")
endif()
