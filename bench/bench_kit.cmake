# The demo kit's models as stored: the standard director at batch 1 and 8 (per sample), and the
# speech encoders against real time (one core).
le_bench(bench_kit SOURCES ${CMAKE_CURRENT_LIST_DIR}/kit_bench.cc LIBS le_ort)
target_compile_definitions(bench_kit PRIVATE LE_DEMO_KIT_DIR="${LE_DEMO_KIT_DIR}")
set_target_properties(bench_kit PROPERTIES BUILD_RPATH "${ONNXRUNTIME_ROOT}/lib")
add_dependencies(bench_kit demo_kit)
