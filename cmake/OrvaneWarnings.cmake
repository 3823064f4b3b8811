# Warnings for our own targets (never for third-party code).
add_library(orvane_warnings INTERFACE)
target_compile_options(orvane_warnings INTERFACE -Wall -Wextra -Wshadow -Wnon-virtual-dtor
                       -Wno-unused-parameter)
# Under clang the lock annotations (zvt/thread_annotations.h) are checked.
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  target_compile_options(orvane_warnings INTERFACE -Wthread-safety)
endif()
if(ORVANE_WERROR)
  target_compile_options(orvane_warnings INTERFACE -Werror)
endif()
