# Third-party libraries of the Windows cross build.
#
# rapidjson, spdlog and fmt are header-only here and come from the Debian headers. Their
# folders are linked one by one into an include root of the build tree, so the mingw compiler
# sees those three folders and never the rest of /usr/include (glibc's headers would shadow
# the mingw C library's). zlib comes from Debian's mingw package (the sysroot), GoogleTest is
# built from Debian's source in /usr/src/googletest with the cross compiler. Snappy, libzip
# and libcurl (TLS through Schannel) are static libraries that scripts/win32-deps.sh
# cross-builds from Debian's source packages into a cache outside the clone; they get the
# imported-target names the Linux build has from pkg-config.
#
# Not cross-built, so absent from the Windows build together with what needs them: OpenSSL
# (hashes and the cipher use BCrypt instead), libunwind, Breakpad, cpp-httplib, Google
# Benchmark.
set(ORVANE_WIN32_HEADERS_ROOT "/usr/include" CACHE PATH
    "Folder that holds the Debian rapidjson/, spdlog/ and fmt/ header folders")
set(orvane_header_root "${CMAKE_BINARY_DIR}/third_party/include")
file(MAKE_DIRECTORY "${orvane_header_root}")
foreach(dir rapidjson spdlog fmt)
  if(NOT IS_DIRECTORY "${ORVANE_WIN32_HEADERS_ROOT}/${dir}")
    message(FATAL_ERROR "${ORVANE_WIN32_HEADERS_ROOT}/${dir} is missing "
                        "(rapidjson-dev, libspdlog-dev, libfmt-dev; scripts/install-deps.sh)")
  endif()
  file(CREATE_LINK "${ORVANE_WIN32_HEADERS_ROOT}/${dir}" "${orvane_header_root}/${dir}"
       SYMBOLIC COPY_ON_ERROR)
endforeach()

# The names the Linux build gets from find_package, so the folders below need no branches.
set(RAPIDJSON_INCLUDE_DIRS "${orvane_header_root}")

add_library(orvane_fmt_header_only INTERFACE)
target_include_directories(orvane_fmt_header_only SYSTEM INTERFACE "${orvane_header_root}")
target_compile_definitions(orvane_fmt_header_only INTERFACE FMT_HEADER_ONLY=1)
add_library(fmt::fmt-header-only ALIAS orvane_fmt_header_only)

# Debian's tweakme.h selects the external fmt; without SPDLOG_COMPILED_LIB spdlog compiles
# its sources inline (header-only).
add_library(orvane_spdlog_header_only INTERFACE)
target_include_directories(orvane_spdlog_header_only SYSTEM INTERFACE "${orvane_header_root}")
target_link_libraries(orvane_spdlog_header_only INTERFACE orvane_fmt_header_only)
add_library(spdlog::spdlog ALIAS orvane_spdlog_header_only)

# The static archive: programs must not need zlib1.dll beside them.
set(ZLIB_USE_STATIC_LIBS ON)
find_package(ZLIB REQUIRED)

# GoogleTest from Debian's source, built with the cross compiler. Not installed with the
# project, and compiled without our warnings.
if(ORVANE_BUILD_TESTS)
  set(ORVANE_GOOGLETEST_SOURCE "/usr/src/googletest" CACHE PATH "GoogleTest's source folder")
  if(NOT EXISTS "${ORVANE_GOOGLETEST_SOURCE}/CMakeLists.txt")
    message(FATAL_ERROR "${ORVANE_GOOGLETEST_SOURCE} is missing (googletest, libgtest-dev)")
  endif()
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
  set(gtest_force_shared_crt ON CACHE BOOL "" FORCE)
  add_subdirectory("${ORVANE_GOOGLETEST_SOURCE}" "${CMAKE_BINARY_DIR}/googletest"
                   EXCLUDE_FROM_ALL)
  foreach(t gtest gtest_main gmock gmock_main)
    if(NOT TARGET GTest::${t})
      add_library(GTest::${t} ALIAS ${t})
    endif()
  endforeach()
endif()

# Snappy, libzip and libcurl from scripts/win32-deps.sh: <root>/<name>-<debian version>/ with
# include/ and lib/, complete when its stamp file exists. The newest complete version wins.
orvane_deps_cache(orvane_win32_deps_default win32)
set(ORVANE_WIN32_DEPS_ROOT "${orvane_win32_deps_default}" CACHE PATH
    "Folder holding the cross-built snappy-*, libzip-* and curl-* folders (scripts/win32-deps.sh)")

# Defines the imported static library `target` from the cached folder of `name`.
function(orvane_win32_cached_library target name archive)
  orvane_cached_static_library(${target} ${name} ${archive} ROOT "${ORVANE_WIN32_DEPS_ROOT}"
                               SCRIPT scripts/win32-deps.sh LABEL Windows ${ARGN})
endfunction()

orvane_win32_cached_library(PkgConfig::SNAPPY snappy libsnappy.a)
# ZIP_STATIC: the header declares the functions without dllimport. advapi32 and bcrypt serve
# the entries' encryption, which uses Windows' own crypto.
orvane_win32_cached_library(PkgConfig::LIBZIP libzip libzip.a
  DEFINES ZIP_STATIC LINK ZLIB::ZLIB advapi32 bcrypt)
# Schannel (crypt32, and secur32 loaded at run time), BCrypt random numbers, Winsock.
orvane_win32_cached_library(PkgConfig::CURL curl libcurl.a
  DEFINES CURL_STATICLIB LINK ZLIB::ZLIB bcrypt advapi32 crypt32 ws2_32)
