# `make package` (scripts/package.sh) turns a release build into two Debian packages:
#
#   orvane      an agent root under /opt/orvane: bin/Orvane and bin/orvane-tool, the shipped
#               plugins as plugin/<name>/<name>.so (none today), and globalcfg/domain.json.example
#   orvane-dev  the plugin SDK (include/orvane, share/cmake/Orvane), the development peers
#               orvane-devagent and orvane-devupdate in devtools/, and the diagnostic plugins as
#               plugin/<name>/<name>.so, under the same prefix
#
# The development agent and update server stand in for the real agent and server on a
# developer's machine; an installed agent root talks to the real ones, so they travel with the
# SDK rather than with the agent root. orvane-tool writes and reads an agent root's uuid file,
# which an operator needs on the machine itself.
#
# The probe is a diagnostic plugin: it writes any file and fetches any URL for whoever can send
# it a message over the agent's channel, with the rights of the agent root (root). It is a
# development tool and never part of the production package.

set(ORVANE_PACKAGE_PREFIX /opt/orvane CACHE STRING "Install prefix of the Debian packages")
# Plugins built with the tree that the production agent root carries (none yet), and the
# diagnostic plugins that only the development package carries. The test plugins under tests/
# never ship.
set(ORVANE_SHIPPED_PLUGINS "")
set(ORVANE_DIAGNOSTIC_PLUGINS probe)

# The packages install only what the script built; building every test and benchmark of the
# release tree first would triple the time of `make package`.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

install(TARGETS Orvane orvane-tool RUNTIME DESTINATION bin COMPONENT runtime)
foreach(plugin ${ORVANE_SHIPPED_PLUGINS})
  install(TARGETS ${plugin} LIBRARY DESTINATION plugin/${plugin} COMPONENT runtime)
endforeach()
install(FILES ${PROJECT_SOURCE_DIR}/cmake/package/domain.json.example DESTINATION globalcfg
        COMPONENT runtime)
install(TARGETS orvane-devagent RUNTIME DESTINATION devtools COMPONENT devtools)
foreach(plugin ${ORVANE_DIAGNOSTIC_PLUGINS})
  install(TARGETS ${plugin} LIBRARY DESTINATION plugin/${plugin} COMPONENT devtools)
endforeach()
if(TARGET orvane-devupdate)
  install(TARGETS orvane-devupdate RUNTIME DESTINATION devtools COMPONENT devtools)
endif()

# The installed binaries lose their debug information but keep their symbol tables: crash and
# kill backtraces name the function of each frame (docs/crash.md), which a full strip would
# reduce to bare addresses. A dump is read against the release build's unstripped binaries.
if(CMAKE_STRIP)
  foreach(component runtime devtools)
    install(CODE "
      file(GLOB_RECURSE installed LIST_DIRECTORIES false
           \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/bin/*\"
           \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/plugin/*${CMAKE_SHARED_MODULE_SUFFIX}\"
           \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/devtools/*\")
      foreach(file \${installed})
        execute_process(COMMAND \"${CMAKE_STRIP}\" --strip-debug \"\${file}\")
      endforeach()" COMPONENT ${component})
  endforeach()
endif()

set(ORVANE_POSTRM_PLUGIN_DIRS "")
foreach(plugin ${ORVANE_SHIPPED_PLUGINS})
  string(APPEND ORVANE_POSTRM_PLUGIN_DIRS " \"$root/plugin/${plugin}\"")
endforeach()
configure_file(${PROJECT_SOURCE_DIR}/cmake/package/postrm.in ${CMAKE_BINARY_DIR}/package/postrm
               @ONLY FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ
               GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

if(WIN32)
  # The Windows build packs the same agent root into zip archives (scripts/package.sh --win32):
  #   orvane-<version>-win32.zip      bin/Orvane.exe, bin/orvane-tool.exe, the GCC runtime
  #                                   DLLs in bin/, globalcfg/domain.json.example
  #   orvane-dev-<version>-win32.zip  the SDK, devtools/orvane-devagent.exe and the diagnostic
  #                                   plugins as plugin/<name>/<name>.dll
  # orvane-devupdate is built for Linux only, so the Windows archive has no update server.
  # The GCC runtime DLLs that Orvane.exe shares with its plugins (cmake/OrvaneWin32Runtime.cmake)
  # lie beside it; plugins find them there, as DLLs of the program's own folder.
  install(FILES ${ORVANE_GCC_RUNTIME_DLLS} DESTINATION bin COMPONENT runtime)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_NAME orvane)
  set(CPACK_PACKAGE_VENDOR "Orvane developers")
  set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
  set(CPACK_SYSTEM_NAME win32)
  set(CPACK_ARCHIVE_COMPONENT_INSTALL ON)
  set(CPACK_COMPONENTS_GROUPING ONE_PER_GROUP)
  set(CPACK_COMPONENTS_ALL runtime sdk devtools)
  set(CPACK_COMPONENT_RUNTIME_GROUP runtime)
  set(CPACK_COMPONENT_SDK_GROUP dev)
  set(CPACK_COMPONENT_DEVTOOLS_GROUP dev)
  set(CPACK_ARCHIVE_RUNTIME_FILE_NAME orvane-${PROJECT_VERSION}-win32)
  set(CPACK_ARCHIVE_DEV_FILE_NAME orvane-dev-${PROJECT_VERSION}-win32)
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY OFF)
  include(CPack)
  return()
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME orvane)
set(CPACK_PACKAGE_VENDOR "Orvane developers")
set(CPACK_PACKAGE_CONTACT "Orvane developers <orvane@localhost>")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX ${ORVANE_PACKAGE_PREFIX})
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_GROUPING ONE_PER_GROUP)
set(CPACK_COMPONENTS_ALL runtime sdk devtools)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
# Depends: from the libraries the binaries link (dpkg-shlibdeps).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)

set(CPACK_COMPONENT_RUNTIME_GROUP runtime)
set(CPACK_COMPONENT_SDK_GROUP dev)
set(CPACK_COMPONENT_DEVTOOLS_GROUP dev)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME orvane)
set(CPACK_DEBIAN_RUNTIME_DESCRIPTION
    "Service-host worker process of the host-security agent\n The agent root: the Orvane program, orvane-tool and an example domain file.")
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA ${CMAKE_BINARY_DIR}/package/postrm)
set(CPACK_DEBIAN_DEV_PACKAGE_NAME orvane-dev)
set(CPACK_DEBIAN_DEV_DESCRIPTION
    "Plugin SDK and development peers of Orvane\n Headers and CMake package of the plugin SDK, a development agent, a development update server and the diagnostic probe plugin.")
# The SDK headers name RapidJSON types.
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "rapidjson-dev")

include(CPack)
