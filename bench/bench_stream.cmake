# The stream session against the utterance session on the demo clip (a plain program: each
# repetition is a whole clip).
add_executable(stream_bench ${CMAKE_CURRENT_LIST_DIR}/stream_bench.cc)
target_compile_options(stream_bench PRIVATE ${LE_WARNING_FLAGS})
target_include_directories(stream_bench PRIVATE ${PROJECT_SOURCE_DIR})
target_link_libraries(stream_bench PRIVATE le_core Threads::Threads)
set_target_properties(stream_bench PROPERTIES BUILD_RPATH "$<TARGET_FILE_DIR:le_core>;${ONNXRUNTIME_ROOT}/lib")
