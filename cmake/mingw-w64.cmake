# What the cross builds for Windows share, included by the toolchain file of
# each (mingw-w64-x86_64.cmake, mingw-w64-i686.cmake), which sets
# CMAKE_SYSTEM_PROCESSOR, QIR_MINGW_TRIPLE and, for a 32-bit build,
# QIR_WINEARCH. Debian's mingw-w64 in its posix thread variant: the win32
# variant of its GCC has no std::thread or std::mutex. Programs built here
# run under Wine (CMAKE_CROSSCOMPILING_EMULATOR), in a prefix of the build
# tree; scripts/ci/windows prepares it before ctest.
set(CMAKE_SYSTEM_NAME Windows)

set(CMAKE_C_COMPILER ${QIR_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${QIR_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${QIR_MINGW_TRIPLE}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${QIR_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The C++ runtime, libgcc and winpthread linked in: the DLLs and programs
# import only system DLLs.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

set(QIR_WINE_ENV WINEPREFIX=${CMAKE_BINARY_DIR}/wineprefix)
if(DEFINED QIR_WINEARCH)
  list(APPEND QIR_WINE_ENV WINEARCH=${QIR_WINEARCH})
endif()
set(CMAKE_CROSSCOMPILING_EMULATOR env ${QIR_WINE_ENV} WINEDEBUG=-all
    WINEDLLOVERRIDES=mscoree,mshtml= wine)

# pkg-config looks in the target's tree only, never at the machine's own
# libraries.
set(ENV{PKG_CONFIG_LIBDIR} /usr/${QIR_MINGW_TRIPLE}/lib/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")
