# The compositor: a full 1080p paste of a 512 crop, and its composite stage next to OpenCV's
# Lanczos warp plus a mask blend over the same footprint (OpenCV is a benchmark-only peer).
# Run once per thread count: LE_CORE_THREADS=1 and LE_CORE_THREADS=2 (OpenCV gets the same).
if(TARGET le_paste)
  find_package(OpenCV QUIET COMPONENTS core imgproc)
  if(OpenCV_FOUND)
    le_bench(bench_paste SOURCES ${CMAKE_CURRENT_LIST_DIR}/paste_bench.cc
             LIBS le_paste opencv_core opencv_imgproc)
    target_include_directories(bench_paste SYSTEM PRIVATE ${OpenCV_INCLUDE_DIRS})
  else()
    message(STATUS "OpenCV not found: bench_paste is not built (apt-get install libopencv-dev)")
  endif()
endif()
