# Seed corpora, generated into the build tree, replayed through each harness as plain tests.
set(LE_FUZZ_CORPUS ${PROJECT_BINARY_DIR}/fuzz_corpus)
add_custom_command(OUTPUT ${LE_FUZZ_CORPUS}/stamp
  COMMAND ${LE_PYTHON3} ${PROJECT_SOURCE_DIR}/tools/make_fuzz_corpus.py ${LE_FUZZ_CORPUS}
  COMMAND ${CMAKE_COMMAND} -E touch ${LE_FUZZ_CORPUS}/stamp
  DEPENDS ${PROJECT_SOURCE_DIR}/tools/make_fuzz_corpus.py ${PROJECT_SOURCE_DIR}/tools/kit_tessera.py
          ${PROJECT_SOURCE_DIR}/tools/kit_scene.py ${PROJECT_SOURCE_DIR}/tools/kit_onnx.py
  COMMENT "Generating fuzz seed corpora")
add_custom_target(fuzz_corpus ALL DEPENDS ${LE_FUZZ_CORPUS}/stamp)

# le_fuzz_harness(<name> SOURCE <harness.cc> LIBS ... CORPUS <subdir>)
set(LE_FUZZ_HARNESSES "" CACHE INTERNAL "")
function(le_fuzz_harness name)
  cmake_parse_arguments(ARG "" "SOURCE;CORPUS" "LIBS" ${ARGN})
  add_executable(replay_${name} ${CMAKE_CURRENT_LIST_DIR}/replay_main.cc ${ARG_SOURCE})
  target_compile_options(replay_${name} PRIVATE ${LE_WARNING_FLAGS} ${LE_BASELINE_FLAGS})
  target_include_directories(replay_${name} PRIVATE ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_LIST_DIR})
  target_link_libraries(replay_${name} PRIVATE ${ARG_LIBS})
  add_dependencies(replay_${name} fuzz_corpus)
  add_test(NAME fuzz_replay_${name} COMMAND replay_${name} ${LE_FUZZ_CORPUS}/${ARG_CORPUS})
  # One entry per harness: its fields and libraries joined by "|" (a ";" would split the entry).
  string(JOIN "|" libs ${ARG_LIBS})
  set(LE_FUZZ_HARNESSES ${LE_FUZZ_HARNESSES} "${name}|${ARG_SOURCE}|${ARG_CORPUS}|${libs}"
      CACHE INTERNAL "")
endfunction()

le_fuzz_harness(manifest SOURCE ${CMAKE_CURRENT_LIST_DIR}/fuzz_manifest.cc
                LIBS le_bundle CORPUS manifest)
le_fuzz_harness(imx SOURCE ${CMAKE_CURRENT_LIST_DIR}/fuzz_imx.cc LIBS le_bundle CORPUS imx)
le_fuzz_harness(onnx SOURCE ${CMAKE_CURRENT_LIST_DIR}/fuzz_onnx.cc LIBS le_render CORPUS onnx)
if(TARGET le_tessera)
  foreach(h json zip pickle members bank)
    set(libs le_tessera)
    if(h STREQUAL "json")
      set(libs le_lip_contour le_tessera)  # the JSON harness rasterises the lip contour too
    endif()
    le_fuzz_harness(tessera_${h} SOURCE ${CMAKE_CURRENT_LIST_DIR}/fuzz_tessera_${h}.cc
                    LIBS ${libs} CORPUS tessera_${h})
  endforeach()
endif()
