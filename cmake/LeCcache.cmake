# Compiler cache: every build of every checkout on a machine shares one ccache directory outside
# the checkout (ccache's own default, under the user's cache directory, unless CCACHE_DIR says
# otherwise). Paths are hashed relative to the checkout and the build directory is left out of the
# hash, so a fresh clone elsewhere reuses what another clone compiled. LE_CCACHE=OFF turns it off;
# a launcher given on the command line is kept.
option(LE_CCACHE "Compile through ccache when it is installed" ON)
if(LE_CCACHE AND NOT CMAKE_CXX_COMPILER_LAUNCHER)
  find_program(LE_CCACHE_PROGRAM ccache)
  if(LE_CCACHE_PROGRAM)
    set(launcher /usr/bin/env CCACHE_BASEDIR=${PROJECT_SOURCE_DIR} CCACHE_NOHASHDIR=1
                 CCACHE_SLOPPINESS=pch_defines,time_macros ${LE_CCACHE_PROGRAM})
    set(CMAKE_C_COMPILER_LAUNCHER ${launcher})
    set(CMAKE_CXX_COMPILER_LAUNCHER ${launcher})
  endif()
endif()
