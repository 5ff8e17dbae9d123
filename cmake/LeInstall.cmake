# Installs the shared library, the public C headers, a pkg-config file and a CMake package
# with the exported target le_core::le_core.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

install(TARGETS le_core EXPORT le_coreTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(DIRECTORY le/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/le FILES_MATCHING PATTERN "*.h" PATTERN "*.hpp")
# ONNX Runtime beside the library (its RUNPATH is $ORIGIN): the file and its symlink chain.
if(LE_INSTALL_ONNXRUNTIME)
  file(REAL_PATH "${LE_ORT_LIBRARY}" LE_ORT_REAL)
  install(FILES "${LE_ORT_REAL}" DESTINATION ${CMAKE_INSTALL_LIBDIR})
  set(link "${LE_ORT_LIBRARY}")
  while(IS_SYMLINK "${link}")
    get_filename_component(name "${link}" NAME)
    get_filename_component(dir "${link}" DIRECTORY)
    file(READ_SYMLINK "${link}" to)
    get_filename_component(toName "${to}" NAME)
    install(CODE "file(CREATE_LINK \"${toName}\"
      \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/${name}\" SYMBOLIC)")
    if(IS_ABSOLUTE "${to}")
      set(link "${to}")
    else()
      set(link "${dir}/${to}")
    endif()
  endwhile()
  set(LE_PC_REQUIRES "")
else()
  set(LE_PC_REQUIRES "Requires.private: libonnxruntime")
endif()

set(LE_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/le_core)
install(EXPORT le_coreTargets NAMESPACE le_core:: DESTINATION ${LE_CMAKE_DIR})
configure_package_config_file(cmake/le_coreConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/le_coreConfig.cmake INSTALL_DESTINATION ${LE_CMAKE_DIR})
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/le_coreConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/le_coreConfig.cmake
              ${CMAKE_CURRENT_BINARY_DIR}/le_coreConfigVersion.cmake
        DESTINATION ${LE_CMAKE_DIR})

# The .pc file locates its prefix relative to itself, so a staged or relocated install works.
file(RELATIVE_PATH LE_PC_TO_PREFIX "/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/")
string(REGEX REPLACE "/$" "" LE_PC_TO_PREFIX "${LE_PC_TO_PREFIX}")
configure_file(cmake/le_core.pc.in ${CMAKE_CURRENT_BINARY_DIR}/le_core.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/le_core.pc
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
