# Cross-compiles for 64-bit Windows with Debian's mingw-w64 and runs what it
# builds (tests, try_run) under Wine through cmake/wine-run.
#
#   cmake -S . -B build-windows -G Ninja \
#     -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake \
#     -DYOLVARA_WINDOWS_DEPS="$(scripts/windows-deps | tail -n 1)"
#
# YOLVARA_WINDOWS_DEPS is the dependency prefix that scripts/windows-deps
# builds; the environment variable of the same name is the fallback. Libraries,
# headers, CMake packages and pkg-config files come from that prefix only;
# programs come from the host.

set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

# The posix thread model: std::thread, std::mutex and std::condition_variable
# need it (the win32 model of this GCC has none of them).
set(YOLVARA_MINGW_TRIPLET x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${YOLVARA_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${YOLVARA_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${YOLVARA_MINGW_TRIPLET}-windres)

if(NOT YOLVARA_WINDOWS_DEPS AND DEFINED ENV{YOLVARA_WINDOWS_DEPS})
  set(YOLVARA_WINDOWS_DEPS "$ENV{YOLVARA_WINDOWS_DEPS}")
endif()
if(NOT YOLVARA_WINDOWS_DEPS)
  message(FATAL_ERROR "The Windows build needs its dependency prefix: run scripts/windows-deps "
                      "and pass the path it prints last as -DYOLVARA_WINDOWS_DEPS=<path> "
                      "(or in the environment variable YOLVARA_WINDOWS_DEPS).")
endif()
set(YOLVARA_WINDOWS_DEPS "${YOLVARA_WINDOWS_DEPS}"
    CACHE PATH "Dependency prefix of the Windows build (printed by scripts/windows-deps)")

# Wine keeps its state in a prefix of its own under the build folder, made on
# first use; try_compile projects reuse the outer build's.
if(NOT YOLVARA_WINEPREFIX)
  set(YOLVARA_WINEPREFIX "${CMAKE_BINARY_DIR}/wine")
endif()
set(YOLVARA_WINEPREFIX "${YOLVARA_WINEPREFIX}" CACHE PATH "Wine prefix that runs the built programs")
set(CMAKE_CROSSCOMPILING_EMULATOR "${CMAKE_CURRENT_LIST_DIR}/wine-run;${YOLVARA_WINEPREFIX}")
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES YOLVARA_WINDOWS_DEPS YOLVARA_WINEPREFIX)

set(CMAKE_FIND_ROOT_PATH "${YOLVARA_WINDOWS_DEPS}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config reads the prefix's .pc files and nothing of the host's. Every
# library there is static, so their private dependencies are linked too.
set(ENV{PKG_CONFIG_LIBDIR} "${YOLVARA_WINDOWS_DEPS}/lib/pkgconfig:${YOLVARA_WINDOWS_DEPS}/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")
set(PKG_CONFIG_ARGN "--static" CACHE STRING "Arguments given to pkg-config")

# OpenSSL is static too: FindOpenSSL then adds the system libraries that
# libcrypto needs (ws2_32, crypt32) to OpenSSL::Crypto.
set(OPENSSL_USE_STATIC_LIBS TRUE CACHE BOOL "Link OpenSSL's static libraries")

# The C and C++ runtimes and winpthreads are linked in, so a program needs no
# DLL but the system's.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static")

# -O2, as the Linux builds: at -O3 this GCC reports false overlaps and
# overflows inside std::string's own code (-Wrestrict, -Warray-bounds).
set(CMAKE_C_FLAGS_RELEASE "-O2 -DNDEBUG" CACHE STRING "Flags of a Release build")
set(CMAKE_CXX_FLAGS_RELEASE "-O2 -DNDEBUG" CACHE STRING "Flags of a Release build")
