# The library's layers, lowest first. A folder may include headers of its own folder and of the
# layers below it, never of its own rank's siblings or of a layer above; a subsystem's static
# target may depend only on targets below it likewise. The public C headers under le/ sit
# beneath everything.
#
#   base -> runtime -> bundle -> driver -> render | paste | audio -> tessera -> session -> cli
#
# Run as a script: cmake -DLE_SOURCE_DIR=<root> -P cmake/LeLayers.cmake
# It prints every upward include (file:line and the header) and fails when there is one.

set(LE_LAYERS
  "le"
  "base"
  "runtime"
  "bundle"
  "driver"
  "render paste audio"
  "tessera"
  "session"
  "cli")

if(NOT LE_SOURCE_DIR)
  message(FATAL_ERROR "LeLayers.cmake: set LE_SOURCE_DIR to the source root")
endif()

# Rank of every folder.
set(rank 0)
set(folders)
foreach(group IN LISTS LE_LAYERS)
  string(REPLACE " " ";" members "${group}")
  foreach(folder IN LISTS members)
    set(LE_RANK_${folder} ${rank})
    list(APPEND folders ${folder})
  endforeach()
  math(EXPR rank "${rank} + 1")
endforeach()

set(violations 0)
set(report "")
foreach(folder IN LISTS folders)
  if(NOT IS_DIRECTORY "${LE_SOURCE_DIR}/${folder}")
    continue()
  endif()
  file(GLOB_RECURSE sources "${LE_SOURCE_DIR}/${folder}/*.h" "${LE_SOURCE_DIR}/${folder}/*.cc"
       "${LE_SOURCE_DIR}/${folder}/*.c")
  foreach(src IN LISTS sources)
    file(STRINGS "${src}" lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"[^\"/]+/")
    file(RELATIVE_PATH rel "${LE_SOURCE_DIR}" "${src}")
    foreach(line IN LISTS lines)
      string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"/]+)/.*$" "\\1" target "${line}")
      if(NOT DEFINED LE_RANK_${target})
        continue()  # a third-party or test path
      endif()
      if(target STREQUAL folder)
        continue()
      endif()
      if(NOT LE_RANK_${target} LESS LE_RANK_${folder})
        string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]+)\".*$" "\\1" header "${line}")
        string(APPEND report "  ${rel} includes ${header} (${folder} may not reach ${target})\n")
        math(EXPR violations "${violations} + 1")
      endif()
    endforeach()
  endforeach()

  # The static target's dependencies (le_subsystem(... DEPS ...)).
  if(EXISTS "${LE_SOURCE_DIR}/${folder}/CMakeLists.txt")
    file(READ "${LE_SOURCE_DIR}/${folder}/CMakeLists.txt" cmakeText)
    string(REGEX MATCH "le_subsystem\\([^)]*\\)" call "${cmakeText}")
    string(REGEX MATCH "DEPS[^)]*" deps "${call}")
    string(REGEX MATCHALL "le_[a-z]+" depTargets "${deps}")
    foreach(dep IN LISTS depTargets)
      string(REGEX REPLACE "^le_" "" depFolder "${dep}")
      if(NOT DEFINED LE_RANK_${depFolder})
        continue()  # le_ort and other imported targets
      endif()
      if(NOT LE_RANK_${depFolder} LESS LE_RANK_${folder})
        string(APPEND report "  ${folder}/CMakeLists.txt: le_${folder} depends on ${dep}\n")
        math(EXPR violations "${violations} + 1")
      endif()
    endforeach()
  endif()
endforeach()

if(violations GREATER 0)
  message(FATAL_ERROR "${violations} dependency(ies) point up a layer:\n${report}"
                      "Layers, lowest first: ${LE_LAYERS}")
endif()
message(STATUS "Layers point one way: ${LE_LAYERS}")
