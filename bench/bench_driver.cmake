# Driver video: decode + conversion through the cursor next to the ffmpeg tool, and the row
# conversion kernel next to swscale and libyuv (a bench-only dependency, Debian's libyuv-dev).
find_library(LE_LIBYUV yuv)
find_path(LE_LIBYUV_INCLUDE libyuv.h)
if(LE_LIBYUV AND LE_LIBYUV_INCLUDE AND TARGET le_driver)
  le_bench(bench_driver SOURCES ${CMAKE_CURRENT_LIST_DIR}/driver_bench.cc
           LIBS le_driver PkgConfig::LE_FFMPEG ${LE_LIBYUV})
  target_include_directories(bench_driver PRIVATE ${LE_LIBYUV_INCLUDE})
  target_compile_definitions(bench_driver PRIVATE LE_FFMPEG_TOOL="${LE_FFMPEG_TOOL}"
                             LE_DEMO_KIT_DIR="${LE_DEMO_KIT_DIR}")
  # The JPEG rows measure libjpeg-turbo beside the image reader (Debian's libturbojpeg0-dev, a
  # bench-only dependency).
  find_library(LE_TURBOJPEG turbojpeg)
  find_path(LE_TURBOJPEG_INCLUDE turbojpeg.h)
  if(LE_TURBOJPEG AND LE_TURBOJPEG_INCLUDE)
    target_include_directories(bench_driver PRIVATE ${LE_TURBOJPEG_INCLUDE})
    target_link_libraries(bench_driver PRIVATE ${LE_TURBOJPEG})
    target_compile_definitions(bench_driver PRIVATE LE_BENCH_TURBOJPEG=1)
  else()
    message(STATUS "libturbojpeg not found: bench_driver has no libjpeg-turbo rows "
                   "(apt-get install libturbojpeg0-dev)")
  endif()
elseif(TARGET le_driver)
  message(STATUS "libyuv not found: bench_driver is not built (apt-get install libyuv-dev)")
endif()
