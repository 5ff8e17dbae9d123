# The motion engine on the demo kit's speech: real-time factor and push-to-first-frame latency.
le_bench(bench_motion SOURCES ${CMAKE_CURRENT_LIST_DIR}/motion_bench.cc LIBS le_audio)
target_compile_definitions(bench_motion PRIVATE LE_DEMO_KIT_DIR="${LE_DEMO_KIT_DIR}")
set_target_properties(bench_motion PROPERTIES BUILD_RPATH "${ONNXRUNTIME_ROOT}/lib")
add_dependencies(bench_motion demo_kit)
