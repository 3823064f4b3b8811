# Third-party libraries of the Linux build.
#
# libcurl, libzip, Snappy and libunwind are static libraries that scripts/native-deps.sh
# builds from Debian's source packages into a cache outside the clone, each with only what the
# program uses (libcurl: HTTP and HTTPS on OpenSSL, zlib; libunwind: the local unwinder without
# liblzma). Debian's shared libcurl would load some thirty libraries at every start (GnuTLS,
# Kerberos, LDAP, SSH, RTMP...) that nothing here calls. They get the imported-target names
# pkg-config would give, so the folders below need no branches. OpenSSL and zlib stay the
# system's shared libraries.
#
# spdlog and fmt are compiled into the few files that include them (header-only), which
# saves loading and relocating two more shared libraries.
find_package(RapidJSON REQUIRED)
find_package(fmt REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(ZLIB REQUIRED)
find_package(PkgConfig REQUIRED)

orvane_deps_cache(orvane_native_deps_default native)
set(ORVANE_NATIVE_DEPS_ROOT "${orvane_native_deps_default}" CACHE PATH
    "Folder holding the snappy-*, libzip-*, curl-* and libunwind-* folders (scripts/native-deps.sh)")

# Defines the imported static library `target` from the cached folder of `name`.
function(orvane_native_cached_library target name archive)
  orvane_cached_static_library(${target} ${name} ${archive} ROOT "${ORVANE_NATIVE_DEPS_ROOT}"
                               SCRIPT scripts/native-deps.sh LABEL Static ${ARGN})
endfunction()

orvane_native_cached_library(PkgConfig::SNAPPY snappy libsnappy.a)
orvane_native_cached_library(PkgConfig::LIBZIP libzip libzip.a LINK OpenSSL::Crypto ZLIB::ZLIB)
# Stack walks from a signal context (crash backtraces, the stacks of hung threads).
orvane_native_cached_library(PkgConfig::LIBUNWIND libunwind libunwind.a)
orvane_native_cached_library(PkgConfig::CURL curl libcurl.a
  DEFINES CURL_STATICLIB LINK OpenSSL::SSL OpenSSL::Crypto ZLIB::ZLIB Threads::Threads)

# Header-only spdlog on header-only fmt, under the name the compiled library would have.
# Debian's tweakme.h selects the external fmt; without SPDLOG_COMPILED_LIB spdlog compiles
# its sources inline.
if(NOT EXISTS "/usr/include/spdlog/spdlog.h")
  message(FATAL_ERROR "/usr/include/spdlog is missing (libspdlog-dev; scripts/install-deps.sh)")
endif()
add_library(orvane_spdlog_header_only INTERFACE)
target_compile_definitions(orvane_spdlog_header_only INTERFACE SPDLOG_FMT_EXTERNAL)
target_link_libraries(orvane_spdlog_header_only INTERFACE fmt::fmt-header-only Threads::Threads)
add_library(spdlog::spdlog ALIAS orvane_spdlog_header_only)

# Links only the shared libraries whose symbols are used, and lets the linker optimise the
# hash tables the dynamic loader searches at start.
add_link_options("LINKER:--as-needed" "LINKER:-O1")
