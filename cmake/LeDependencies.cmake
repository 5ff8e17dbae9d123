# Third-party dependencies: FFmpeg and Highway through pkg-config, ONNX Runtime from a prefix.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
pkg_check_modules(LE_FFMPEG REQUIRED IMPORTED_TARGET
  libavformat libavcodec libavutil libswscale libswresample)
pkg_check_modules(LE_HWY REQUIRED IMPORTED_TARGET libhwy)

find_path(LE_STB_INCLUDE stb_image.h PATHS /usr/include/stb REQUIRED)

find_path(LE_ORT_INCLUDE onnxruntime_cxx_api.h
  PATHS "${ONNXRUNTIME_ROOT}/include" "${ONNXRUNTIME_ROOT}/include/onnxruntime"
  NO_DEFAULT_PATH)
find_library(LE_ORT_LIBRARY NAMES onnxruntime PATHS "${ONNXRUNTIME_ROOT}/lib" NO_DEFAULT_PATH)
if(NOT LE_ORT_INCLUDE OR NOT LE_ORT_LIBRARY)
  message(FATAL_ERROR "ONNX Runtime not found under ONNXRUNTIME_ROOT=${ONNXRUNTIME_ROOT} "
                      "(run scripts/setup, or point ONNXRUNTIME_ROOT at a prefix with include/ and lib/)")
endif()
# An install is relocatable: the library finds ONNX Runtime beside itself ($ORIGIN), where the
# install puts it (LE_INSTALL_ONNXRUNTIME); the tools find both in ../lib. A build that leaves
# ONNX Runtime where it was found keeps that directory as a second, absolute RUNPATH entry and
# names the runtime in the pkg-config file.
option(LE_INSTALL_ONNXRUNTIME "Install ONNX Runtime's shared library beside lible_core.so" ON)
include(GNUInstallDirs)
get_filename_component(LE_ORT_LIBDIR "${LE_ORT_LIBRARY}" DIRECTORY)
set(LE_INSTALL_LIB_RPATH "$ORIGIN")
set(LE_INSTALL_TOOL_RPATH "$ORIGIN/../${CMAKE_INSTALL_LIBDIR}")
if(NOT LE_INSTALL_ONNXRUNTIME)
  list(APPEND LE_INSTALL_LIB_RPATH "${LE_ORT_LIBDIR}")
  list(APPEND LE_INSTALL_TOOL_RPATH "${LE_ORT_LIBDIR}")
endif()
add_library(le_ort SHARED IMPORTED GLOBAL)
set_target_properties(le_ort PROPERTIES
  IMPORTED_LOCATION "${LE_ORT_LIBRARY}"
  INTERFACE_INCLUDE_DIRECTORIES "${LE_ORT_INCLUDE}")

find_program(LE_PYTHON3 python3 PATHS /usr/bin NO_DEFAULT_PATH REQUIRED)
find_program(LE_FFMPEG_TOOL ffmpeg)
