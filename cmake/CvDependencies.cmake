# Every outside library comes from a Debian package (or, for the windows build, from the
# prefix that scripts/build-mingw-deps makes from Debian's source packages).
# Everything of the windows build links statically (see the toolchain), also the libraries that
# pkg-config names by -l: CMake resolves those to full paths, and would take a DLL's import
# library (libpthread.dll.a) where a static archive sits beside it. Set here, as the platform's
# own module sets the suffixes after the toolchain file.
if(WIN32)
  set(CMAKE_FIND_LIBRARY_SUFFIXES .a)
endif()
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(fmt REQUIRED)
find_package(spdlog REQUIRED)

# asio: header-only standalone asio, compiled once in base (ASIO_SEPARATE_COMPILATION).
find_path(ASIO_INCLUDE_DIR asio.hpp REQUIRED)
add_library(cv_asio_headers INTERFACE)
target_include_directories(cv_asio_headers SYSTEM INTERFACE ${ASIO_INCLUDE_DIR})
target_compile_definitions(cv_asio_headers INTERFACE ASIO_STANDALONE ASIO_SEPARATE_COMPILATION ASIO_NO_DEPRECATED)
if(NOT WIN32)
  # asio decides between aligned_alloc/free and operator new/delete from a libstdc++ macro that
  # exists only once a standard header was included: a file that includes asio first (its own
  # implementation file, without precompiled headers) would free with operator delete what
  # another allocated with aligned_alloc. Decide once, for every file.
  target_compile_definitions(cv_asio_headers INTERFACE ASIO_HAS_STD_ALIGNED_ALLOC=1)
endif()
target_link_libraries(cv_asio_headers INTERFACE Threads::Threads)
if(WIN32)
  target_link_libraries(cv_asio_headers INTERFACE ws2_32 mswsock bcrypt)
endif()

find_package(nlohmann_json 3.11 REQUIRED)
pkg_check_modules(TOMLPP REQUIRED IMPORTED_TARGET tomlplusplus)
pkg_check_modules(GNUTLS REQUIRED IMPORTED_TARGET gnutls)
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
if(NOT WIN32)
  # ngtcp2 comes from a prefix of its own, built from Debian's source package with our fixes
  # (scripts/build-native-deps): Debian's binary package lacks them.
  set(CV_NATIVE_PREFIX /var/cache/corvane/native-prefix-current CACHE PATH
      "Prefix with the patched libraries of the native build (made by scripts/build-native-deps)")
  if(NOT EXISTS ${CV_NATIVE_PREFIX}/lib/pkgconfig/libngtcp2.pc)
    message(FATAL_ERROR "No native prefix at ${CV_NATIVE_PREFIX}: run scripts/build-native-deps")
  endif()
  set(ENV{PKG_CONFIG_PATH} "${CV_NATIVE_PREFIX}/lib/pkgconfig:$ENV{PKG_CONFIG_PATH}")
  # A build folder configured before (or against another prefix) must look again.
  get_filename_component(cv_native_prefix_real ${CV_NATIVE_PREFIX} REALPATH)
  if(NOT cv_native_prefix_real STREQUAL "${cv_native_prefix_seen}")
    unset(__pkg_config_checked_NGTCP2 CACHE)
    unset(pkgcfg_lib_NGTCP2_ngtcp2 CACHE)
    unset(pkgcfg_lib_NGTCP2_ngtcp2_static CACHE)
    unset(pkgcfg_lib_NGTCP2_ngtcp2_crypto_gnutls CACHE)
    unset(pkgcfg_lib_NGTCP2_ngtcp2_crypto_gnutls_static CACHE)
    set(cv_native_prefix_seen ${cv_native_prefix_real} CACHE INTERNAL "")
  endif()
endif()
pkg_check_modules(NGTCP2 REQUIRED IMPORTED_TARGET libngtcp2 libngtcp2_crypto_gnutls)
find_package(Protobuf REQUIRED)

if(CV_BUILD_TESTS)
  find_package(GTest REQUIRED)
  include(GoogleTest)
endif()
if(CV_BUILD_BENCH)
  find_package(benchmark REQUIRED)
endif()

# libmdnsd ships no pkg-config file.
find_path(MDNSD_INCLUDE_DIR libmdnsd/mdnsd.h REQUIRED)
find_library(MDNSD_LIBRARY mdnsd REQUIRED)
add_library(cv_mdnsd INTERFACE)
target_include_directories(cv_mdnsd SYSTEM INTERFACE ${MDNSD_INCLUDE_DIR})
target_link_libraries(cv_mdnsd INTERFACE ${MDNSD_LIBRARY})
if(WIN32)
  # mdnsd's own socket calls.
  target_link_libraries(cv_mdnsd INTERFACE ws2_32)
endif()

# BLAKE3: the official C implementation from Debian's librust-blake3-dev, compiled here with the
# assembly of the target's ABI (the unix .S natively, the windows_gnu .S with mingw).
find_path(CV_BLAKE3_DIR blake3.h
  PATHS /usr/share/cargo/registry
  PATH_SUFFIXES blake3-1.3.1/c
  NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH REQUIRED)
if(WIN32)
  set(cv_blake3_abi windows_gnu)
else()
  set(cv_blake3_abi unix)
endif()
enable_language(ASM)
set(cv_blake3_sources ${CV_BLAKE3_DIR}/blake3.c ${CV_BLAKE3_DIR}/blake3_dispatch.c
  ${CV_BLAKE3_DIR}/blake3_portable.c)
foreach(simd sse2 sse41 avx2 avx512)
  list(APPEND cv_blake3_sources ${CV_BLAKE3_DIR}/blake3_${simd}_x86-64_${cv_blake3_abi}.S)
endforeach()
add_library(cv_blake3_c STATIC ${cv_blake3_sources})
target_include_directories(cv_blake3_c SYSTEM PUBLIC ${CV_BLAKE3_DIR})
set_target_properties(cv_blake3_c PROPERTIES UNITY_BUILD OFF)

# FFmpeg (video codecs). Natively from Debian; for Windows from the media prefix, which may not
# be there yet: the codec half of the video pipeline is then left out of that build.
if(WIN32)
  # Static archives only, as for everything the self-contained .exe links: find_library would
  # otherwise take the import library of winpthread or libstdc++ for FFmpeg's -lpthread, -lstdc++.
  set(cv_find_suffixes ${CMAKE_FIND_LIBRARY_SUFFIXES})
  set(CMAKE_FIND_LIBRARY_SUFFIXES .a)
  pkg_check_modules(FFMPEG IMPORTED_TARGET libavcodec libavutil libswscale)
  set(CMAKE_FIND_LIBRARY_SUFFIXES ${cv_find_suffixes})
else()
  pkg_check_modules(FFMPEG REQUIRED IMPORTED_TARGET libavcodec libavutil libswscale)
endif()
