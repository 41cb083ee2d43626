# Cross build for 64-bit Windows with Debian's mingw-w64, posix thread
# variant: the win32 variant of its GCC has no std::thread or std::mutex.
# Programs built here run under Wine (CMAKE_CROSSCOMPILING_EMULATOR), in a
# prefix of the build tree; scripts/ci/windows prepares it before ctest.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(QIR_MINGW_TRIPLE x86_64-w64-mingw32)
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

set(CMAKE_CROSSCOMPILING_EMULATOR env WINEPREFIX=${CMAKE_BINARY_DIR}/wineprefix WINEDEBUG=-all
    WINEDLLOVERRIDES=mscoree,mshtml= wine)

# pkg-config looks in the target's tree only, never at the machine's own
# libraries.
set(ENV{PKG_CONFIG_LIBDIR} /usr/${QIR_MINGW_TRIPLE}/lib/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")
