# Cross build for 32-bit Windows with Debian's mingw-w64 (posix thread model, so std::thread
# and std::mutex work) and tests run under Wine.
#
#   cmake --preset win32      (CMakePresets.json names this file)
#
# Packages: g++-mingw-w64-i686-posix mingw-w64-i686-dev libz-mingw-w64-dev, and
# wine wine32:i386 for the tests (scripts/install-deps.sh --win32).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86)

set(ORVANE_MINGW_TRIPLE i686-w64-mingw32)
set(CMAKE_C_COMPILER ${ORVANE_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${ORVANE_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${ORVANE_MINGW_TRIPLE}-windres)
set(CMAKE_AR ${ORVANE_MINGW_TRIPLE}-gcc-ar-posix CACHE FILEPATH "")
set(CMAKE_RANLIB ${ORVANE_MINGW_TRIPLE}-gcc-ranlib-posix CACHE FILEPATH "")

# Libraries and headers come from the mingw sysroot only; programs (code generators, the
# emulator) from the build machine.
set(CMAKE_FIND_ROOT_PATH /usr/${ORVANE_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Frame pointers in every build type: the crash path walks stacks with StackWalk64, which on
# 32-bit x86 follows the EBP chain wherever it has no frame data of its own (it reads none
# from GCC's modules), so a function without a frame pointer would end the walk.
set(CMAKE_C_FLAGS_INIT "-fno-omit-frame-pointer")
set(CMAKE_CXX_FLAGS_INIT "-fno-omit-frame-pointer")

# The GCC runtime, the C++ library and winpthread: linked in statically by default, shared by
# the host and its plugins (the link options are set per target by cmake/OrvaneWin32Runtime.cmake,
# so that the static libraries cross-built with this file are unaffected).

# add_test() with a target as COMMAND runs the .exe through Wine.
find_program(ORVANE_WINE wine)
if(ORVANE_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${ORVANE_WINE})
endif()
