# Cross build for Windows x86-64 with Debian's MinGW-w64 compilers, the posix-threads flavour
# (std::thread, std::mutex and the C++20 coroutines the network code needs).
# Used by scripts/build-windows.sh; the libraries it links are set up by cmake/windows.cmake.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(PELLORAND_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${PELLORAND_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${PELLORAND_MINGW_TRIPLE}-g++-posix)
set(CMAKE_ASM_COMPILER ${PELLORAND_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_RC_COMPILER ${PELLORAND_MINGW_TRIPLE}-windres)

# Headers and libraries come from the MinGW sysroot only, never from the build machine's /usr.
set(CMAKE_FIND_ROOT_PATH /usr/${PELLORAND_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# -O2 as Debian builds its packages: quicker to compile than CMake's -O3, and the Windows stage of
# the test command builds every time.
set(CMAKE_C_FLAGS_RELEASE_INIT "-O2 -DNDEBUG")
set(CMAKE_CXX_FLAGS_RELEASE_INIT "-O2 -DNDEBUG")
