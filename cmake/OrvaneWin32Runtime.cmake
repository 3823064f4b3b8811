# The C++ runtime and the link options of the Windows build.
#
# GCC's unwinder finds a frame's handler only in modules that registered their frames with
# the same copy of it, and a catch clause matches a thrown type through the C++ library that
# threw it. A module with the runtime linked in statically therefore cannot throw into another
# one: an exception from a plugin's entry point or callback would pass the host's catch and
# end the process in std::terminate. The host (Orvane.exe), every plugin and the tests that
# load plugins share one runtime instead: the GCC runtime DLLs (libgcc_s_dw2-1.dll,
# libstdc++-6.dll, libwinpthread-1.dll), copied beside the programs in build/<preset>/bin and
# installed beside Orvane.exe. A target asks for them with the property
# ORVANE_SHARED_GCC_RUNTIME. Every other program links the runtime statically and runs from
# any folder without DLLs beside it (some tests copy programs elsewhere).
#
# Every program and DLL is linked for address-space randomisation (--dynamicbase, with its
# relocations) and data-execution prevention (--nxcompat); --high-entropy-va exists for 64-bit
# images only. Sections start on page boundaries in the file as in memory (--file-alignment
# 4096), so a loader can map the image straight from the file; with the default 512-byte file
# alignment Wine copies every image it loads into private memory, debug sections included,
# which the resource monitor then counts against the memory limit (a debug Orvane.exe alone is
# over 20 MiB). Windows itself maps images either way. The programs carry a manifest (cmake/win32/orvane.manifest): asInvoker, the
# supported Windows versions, and no UTF-8 active code page, because the local charset of
# this program is the ANSI code page.

# A build tree configured with an earlier toolchain file holds the static runtime in its
# global linker flags, where no target could leave it out; those flags are dropped.
foreach(kind EXE SHARED MODULE)
  separate_arguments(flags UNIX_COMMAND "${CMAKE_${kind}_LINKER_FLAGS}")
  list(REMOVE_ITEM flags -static -static-libgcc -static-libstdc++)
  list(JOIN flags " " flags)
  if(NOT flags STREQUAL "${CMAKE_${kind}_LINKER_FLAGS}")
    set(CMAKE_${kind}_LINKER_FLAGS "${flags}" CACHE STRING
        "Flags used by the linker during the creation of ${kind} targets" FORCE)
  endif()
endforeach()

set(orvane_static_runtime "$<NOT:$<BOOL:$<TARGET_PROPERTY:ORVANE_SHARED_GCC_RUNTIME>>>")
add_link_options(
  "$<${orvane_static_runtime}:-static>"
  "$<${orvane_static_runtime}:-static-libgcc>"
  "$<${orvane_static_runtime}:-static-libstdc++>"
  "$<$<NOT:${orvane_static_runtime}>:-shared-libgcc>"
  "LINKER:--dynamicbase" "LINKER:--nxcompat" "LINKER:--file-alignment=4096")
unset(orvane_static_runtime)

# The DLLs of the shared runtime, from the cross compiler's own folders.
set(ORVANE_GCC_RUNTIME_DLLS "")
foreach(dll libgcc_s_dw2-1.dll libstdc++-6.dll libwinpthread-1.dll)
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${dll}
                  OUTPUT_VARIABLE path OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT IS_ABSOLUTE "${path}" OR NOT EXISTS "${path}")
    message(FATAL_ERROR "${dll} of the GCC runtime was not found by ${CMAKE_CXX_COMPILER}")
  endif()
  get_filename_component(path "${path}" REALPATH)
  list(APPEND ORVANE_GCC_RUNTIME_DLLS "${path}")
endforeach()
file(COPY ${ORVANE_GCC_RUNTIME_DLLS} DESTINATION "${CMAKE_RUNTIME_OUTPUT_DIRECTORY}")

# Gives a program the manifest.
set(orvane_manifest_rc "${CMAKE_BINARY_DIR}/win32/orvane_manifest.rc")
configure_file("${CMAKE_CURRENT_LIST_DIR}/win32/orvane_manifest.rc.in" "${orvane_manifest_rc}"
               @ONLY)
function(orvane_win32_program target)
  target_sources(${target} PRIVATE "${orvane_manifest_rc}")
endfunction()

# Called once every target exists: the host shares the runtime with its plugins, and the
# programs get their manifests.
function(orvane_win32_finish_programs)
  set_property(TARGET Orvane PROPERTY ORVANE_SHARED_GCC_RUNTIME ON)
  set(programs Orvane orvane-tool orvane-devagent)
  foreach(program ${programs})
    orvane_win32_program(${program})
  endforeach()
  # windres does not report the manifest as a dependency of the resource script.
  set_source_files_properties("${orvane_manifest_rc}" TARGET_DIRECTORY ${programs} PROPERTIES
                              OBJECT_DEPENDS "${PROJECT_SOURCE_DIR}/cmake/win32/orvane.manifest")
endfunction()
