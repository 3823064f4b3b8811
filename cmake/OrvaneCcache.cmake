# Compiles through ccache when it is installed, so that rebuilding an unchanged tree (another
# preset, a new clone, a clean build folder) costs seconds on a machine that built it before.
# CCACHE_BASEDIR is the clone's root: ccache then hashes paths inside the clone relative to the
# build folder, and a second clone of the same sources hits the entries of the first.
# CCACHE_NOHASHDIR keeps the build folder's absolute path out of the hash of debug builds; the
# debug information then names the build folder relative to the clone's root
# (-fdebug-prefix-map), so an object compiled in one clone never names another clone's folders
# when a second clone reuses it (symbol files and debuggers see the same paths in every clone).
# Without ccache, or with ORVANE_CCACHE=OFF, or with a launcher given by the caller
# (CMAKE_<LANG>_COMPILER_LAUNCHER), the compilers run as they are.
option(ORVANE_CCACHE "Compile through ccache when it is installed" ON)
find_program(ORVANE_CCACHE_PROGRAM ccache)
mark_as_advanced(ORVANE_CCACHE_PROGRAM)
if(ORVANE_CCACHE AND ORVANE_CCACHE_PROGRAM)
  foreach(lang C CXX)
    if(NOT CMAKE_${lang}_COMPILER_LAUNCHER)
      set(CMAKE_${lang}_COMPILER_LAUNCHER
          ${CMAKE_COMMAND} -E env "CCACHE_BASEDIR=${PROJECT_SOURCE_DIR}" CCACHE_NOHASHDIR=1
          ${ORVANE_CCACHE_PROGRAM})
    endif()
  endforeach()
  add_compile_options("-fdebug-prefix-map=${PROJECT_SOURCE_DIR}=.")
endif()
