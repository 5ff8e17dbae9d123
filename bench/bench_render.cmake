# The renderer: le_render_kp_crop per frame with the demo kit's b1 director, next to a plain
# ONNX Runtime run of the same model (fresh tensors, inputs by name) in the same process.
if(TARGET le_render AND TARGET demo_kit)
  le_bench(bench_render SOURCES ${CMAKE_CURRENT_LIST_DIR}/render_bench.cc LIBS le_core le_ort)
  add_dependencies(bench_render demo_kit)
  target_compile_definitions(bench_render PRIVATE LE_DEMO_KIT_DIR="${LE_DEMO_KIT_DIR}")
endif()
