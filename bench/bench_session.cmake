# The utterance session's real-time soak (a plain program: it measures a host's view).
add_executable(utt_soak ${CMAKE_CURRENT_LIST_DIR}/utt_soak.cc)
target_compile_options(utt_soak PRIVATE ${LE_WARNING_FLAGS})
target_include_directories(utt_soak PRIVATE ${PROJECT_SOURCE_DIR})
target_link_libraries(utt_soak PRIVATE le_core Threads::Threads)
set_target_properties(utt_soak PROPERTIES BUILD_RPATH "$<TARGET_FILE_DIR:le_core>;${ONNXRUNTIME_ROOT}/lib")
