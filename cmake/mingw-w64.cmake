# Toolchain of the windows build: Debian's mingw-w64 for 64-bit Windows, against the static
# prefix that scripts/build-mingw-deps makes from Debian's source packages.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(CV_MINGW_HOST x86_64-w64-mingw32)
# The posix thread model: the win32 one of GCC 12 has no std::thread, std::mutex or
# std::condition_variable.
set(CMAKE_C_COMPILER ${CV_MINGW_HOST}-gcc-posix)
set(CMAKE_CXX_COMPILER ${CV_MINGW_HOST}-g++-posix)
set(CMAKE_RC_COMPILER ${CV_MINGW_HOST}-windres)

set(CV_MINGW_PREFIX /var/cache/corvane/mingw-prefix-current CACHE PATH
    "Prefix with the Windows builds of the dependencies (made by scripts/build-mingw-deps)")
# try_compile projects read this file again and need the same prefix.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES CV_MINGW_PREFIX)
if(NOT EXISTS ${CV_MINGW_PREFIX}/lib/pkgconfig)
  message(FATAL_ERROR "No mingw prefix at ${CV_MINGW_PREFIX}: run scripts/build-mingw-deps")
endif()

# The media libraries (FFmpeg, libspng) in a second prefix of their own, made by
# scripts/build-mingw-extra on top of the first, so that adding one does not rebuild the rest.
set(CV_MINGW_EXTRA_PREFIX /var/cache/corvane/mingw-extra-current CACHE PATH
    "Prefix with the Windows builds of the media libraries (made by scripts/build-mingw-extra)")
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES CV_MINGW_EXTRA_PREFIX)
set(cv_mingw_prefixes ${CV_MINGW_PREFIX})
set(cv_pkg_dirs ${CV_MINGW_PREFIX}/lib/pkgconfig:${CV_MINGW_PREFIX}/share/pkgconfig)
if(EXISTS ${CV_MINGW_EXTRA_PREFIX}/lib/pkgconfig)
  list(APPEND cv_mingw_prefixes ${CV_MINGW_EXTRA_PREFIX})
  set(cv_pkg_dirs ${cv_pkg_dirs}:${CV_MINGW_EXTRA_PREFIX}/lib/pkgconfig)
endif()

# Headers, libraries and CMake packages come from the prefixes and mingw's own folder only;
# programs (protoc, the host pkg-config) from the build machine.
set(CMAKE_FIND_ROOT_PATH ${cv_mingw_prefixes} /usr/${CV_MINGW_HOST})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(ENV{PKG_CONFIG_LIBDIR} ${cv_pkg_dirs})
set(ENV{PKG_CONFIG_PATH} "")

# One self-contained .exe: libstdc++, libgcc and winpthread linked in, so neither wine nor a
# Windows machine has to find MinGW's DLLs.
set(CMAKE_EXE_LINKER_FLAGS_INIT -static)
set(CMAKE_SHARED_LINKER_FLAGS_INIT -static)
set(CMAKE_MODULE_LINKER_FLAGS_INIT -static)

# asio and generated protobuf code overflow the 2^15 sections of a plain COFF object.
set(CMAKE_CXX_FLAGS_INIT -Wa,-mbig-obj)

# Programs built here run under wine: the tests, and the listing of their cases.
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/../tests/wine/wine-run ${CMAKE_BINARY_DIR}/wine)
