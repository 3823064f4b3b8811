# The folder where scripts/install-deps.sh, scripts/native-deps.sh and scripts/win32-deps.sh keep what they fetch or
# build outside the clone: ORVANE_DEPS_CACHE when set and not empty (as the scripts read it),
# else ~/.cache/orvane.
#
#   orvane_deps_cache(<out-var> [<subfolder>])
function(orvane_deps_cache out)
  if(DEFINED ENV{ORVANE_DEPS_CACHE} AND NOT "$ENV{ORVANE_DEPS_CACHE}" STREQUAL "")
    set(dir "$ENV{ORVANE_DEPS_CACHE}")
  else()
    set(dir "$ENV{HOME}/.cache/orvane")
  endif()
  if(ARGC GREATER 1)
    string(APPEND dir "/${ARGV1}")
  endif()
  set(${out} "${dir}" PARENT_SCOPE)
endfunction()

# Defines the imported static library `target` from the newest complete folder
# <root>/<name>-<debian version>/ (include/ and lib/<archive>; complete when its stamp file
# .complete exists) that `script` builds. `label` starts the configure message.
#
#   orvane_cached_static_library(<target> <name> <archive> ROOT <dir> SCRIPT <script>
#                                LABEL <label> [DEFINES ...] [LINK ...])
function(orvane_cached_static_library target name archive)
  cmake_parse_arguments(PARSE_ARGV 3 arg "" "ROOT;SCRIPT;LABEL" "DEFINES;LINK")
  file(GLOB stamps "${arg_ROOT}/${name}-*/.complete")
  list(SORT stamps COMPARE NATURAL)
  list(POP_BACK stamps stamp)
  if(NOT stamp)
    message(FATAL_ERROR "No ${name} built for this program in ${arg_ROOT}: run ${arg_SCRIPT} "
                        "(or scripts/install-deps.sh), or point the cache variable at the "
                        "folder that holds ${name}-<version>/")
  endif()
  get_filename_component(dir "${stamp}" DIRECTORY)
  if(NOT EXISTS "${dir}/lib/${archive}")
    message(FATAL_ERROR "${dir}/lib/${archive} is missing: remove ${dir} and run "
                        "${arg_SCRIPT} again")
  endif()
  add_library(${target} STATIC IMPORTED GLOBAL)
  set_target_properties(${target} PROPERTIES
    IMPORTED_LOCATION "${dir}/lib/${archive}"
    INTERFACE_INCLUDE_DIRECTORIES "${dir}/include"
    INTERFACE_COMPILE_DEFINITIONS "${arg_DEFINES}"
    INTERFACE_LINK_LIBRARIES "${arg_LINK}")
  get_filename_component(folder "${dir}" NAME)
  message(STATUS "${arg_LABEL} ${name}: ${folder}")
endfunction()
