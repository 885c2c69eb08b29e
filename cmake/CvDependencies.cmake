# Every outside library comes from a Debian package (or, for the windows build, from the
# prefix that scripts/build-mingw-deps makes from Debian's source packages).
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(fmt REQUIRED)
find_package(spdlog REQUIRED)

# asio: header-only standalone asio, compiled once in base (ASIO_SEPARATE_COMPILATION).
find_path(ASIO_INCLUDE_DIR asio.hpp REQUIRED)
add_library(cv_asio_headers INTERFACE)
target_include_directories(cv_asio_headers SYSTEM INTERFACE ${ASIO_INCLUDE_DIR})
target_compile_definitions(cv_asio_headers INTERFACE ASIO_STANDALONE ASIO_SEPARATE_COMPILATION ASIO_NO_DEPRECATED)
target_link_libraries(cv_asio_headers INTERFACE Threads::Threads)
if(WIN32)
  target_link_libraries(cv_asio_headers INTERFACE ws2_32 mswsock bcrypt)
endif()

find_package(nlohmann_json 3.11 REQUIRED)
pkg_check_modules(TOMLPP REQUIRED IMPORTED_TARGET tomlplusplus)
pkg_check_modules(GNUTLS REQUIRED IMPORTED_TARGET gnutls)
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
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
