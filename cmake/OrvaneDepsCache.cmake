# The folder where scripts/install-deps.sh and scripts/win32-deps.sh keep what they fetch or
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
