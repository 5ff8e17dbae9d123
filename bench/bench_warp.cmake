# com.corvadyn::WarpDirector against the block of standard operators it replaces (the kit's warp
# block alone, written by tools/make_warp_block.py at crop 256 and 512), the kernel per vector
# target, and a b1 director render with and without LE_WARP_NODE (crop 256 from the build's kit,
# crop 512 from the kit of target demo_kit_512 when present).
if(TARGET le_render AND TARGET demo_kit)
  set(LE_WARP_BENCH_DIR ${CMAKE_BINARY_DIR}/bench/warp)
  add_custom_command(
    OUTPUT ${LE_WARP_BENCH_DIR}/stamp
    COMMAND ${LE_PYTHON3} ${PROJECT_SOURCE_DIR}/tools/make_warp_block.py ${LE_WARP_BENCH_DIR}
            1:256 1:512
    DEPENDS ${PROJECT_SOURCE_DIR}/tools/make_warp_block.py ${PROJECT_SOURCE_DIR}/tools/kit_onnx.py
    COMMENT "Writing the warp block benchmark models")
  add_custom_target(warp_bench_models DEPENDS ${LE_WARP_BENCH_DIR}/stamp)
  le_bench(bench_warp SOURCES ${CMAKE_CURRENT_LIST_DIR}/warp_bench.cc LIBS le_render le_driver)
  add_dependencies(bench_warp demo_kit warp_bench_models)
  target_compile_definitions(bench_warp PRIVATE LE_DEMO_KIT_DIR="${LE_DEMO_KIT_DIR}"
                                                LE_WARP_BENCH_DIR="${LE_WARP_BENCH_DIR}")
endif()
