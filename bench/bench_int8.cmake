# Int8ConvVNNI against ONNX Runtime's QLinearConv, ConvInteger and float Conv on the same
# tensors (models and tensors written by make_int8_bench_models.py into the build tree), and a
# b1 render of the demo kit's int8 director against its float twin.
if(TARGET le_render)
  set(LE_INT8_BENCH_DIR ${CMAKE_BINARY_DIR}/bench/int8)
  add_custom_command(
    OUTPUT ${LE_INT8_BENCH_DIR}/shapes.txt
    COMMAND ${LE_PYTHON3} ${CMAKE_CURRENT_LIST_DIR}/make_int8_bench_models.py ${LE_INT8_BENCH_DIR}
    DEPENDS ${CMAKE_CURRENT_LIST_DIR}/make_int8_bench_models.py
            ${PROJECT_SOURCE_DIR}/tools/kit_onnx.py
    COMMENT "Writing the int8 convolution benchmark models")
  add_custom_target(int8_bench_models DEPENDS ${LE_INT8_BENCH_DIR}/shapes.txt)
  le_bench(bench_int8conv SOURCES ${CMAKE_CURRENT_LIST_DIR}/int8conv_bench.cc
           LIBS le_render le_ort)
  target_compile_definitions(bench_int8conv PRIVATE LE_INT8_BENCH_DIR="${LE_INT8_BENCH_DIR}")
  set_target_properties(bench_int8conv PROPERTIES BUILD_RPATH "${ONNXRUNTIME_ROOT}/lib")
  add_dependencies(bench_int8conv int8_bench_models)
  # The kit's int8 director against its float twin, rendered in the same run.
  if(TARGET demo_kit AND TARGET le_driver)
    target_link_libraries(bench_int8conv PRIVATE le_driver)
    target_compile_definitions(bench_int8conv PRIVATE LE_DEMO_KIT_DIR="${LE_DEMO_KIT_DIR}")
    add_dependencies(bench_int8conv demo_kit)
  endif()
endif()
