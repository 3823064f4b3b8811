# `cmake --install <build> [--component sdk]` ships the plugin SDK: the headers and a package
# config, so that an out-of-tree plugin builds with find_package(Orvane) and links Orvane::sdk.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

# The SDK is header-only, so its package files are architecture-independent.
set(ORVANE_PACKAGE_DIR ${CMAKE_INSTALL_DATADIR}/cmake/Orvane)

# The installed Orvane::sdk. It is a target of its own rather than an export of orvane_sdk:
# orvane_sdk carries this build machine's RapidJSON directory, while the installed target
# finds RapidJSON on the plugin author's machine (OrvaneConfig.cmake.in).
add_library(orvane_sdk_package INTERFACE)
set_target_properties(orvane_sdk_package PROPERTIES EXPORT_NAME sdk)
target_include_directories(orvane_sdk_package INTERFACE
  $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
target_compile_features(orvane_sdk_package INTERFACE cxx_std_17)

install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/orvane DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
        COMPONENT sdk FILES_MATCHING PATTERN "*.h")
install(TARGETS orvane_sdk_package EXPORT OrvaneTargets COMPONENT sdk)
install(EXPORT OrvaneTargets NAMESPACE Orvane:: DESTINATION ${ORVANE_PACKAGE_DIR} COMPONENT sdk)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/OrvaneConfig.cmake.in
  ${CMAKE_BINARY_DIR}/OrvaneConfig.cmake INSTALL_DESTINATION ${ORVANE_PACKAGE_DIR})
write_basic_package_version_file(${CMAKE_BINARY_DIR}/OrvaneConfigVersion.cmake
  COMPATIBILITY SameMajorVersion ARCH_INDEPENDENT)
install(FILES ${CMAKE_BINARY_DIR}/OrvaneConfig.cmake ${CMAKE_BINARY_DIR}/OrvaneConfigVersion.cmake
        DESTINATION ${ORVANE_PACKAGE_DIR} COMPONENT sdk)
