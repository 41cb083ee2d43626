# Cross build for 32-bit Windows with Debian's mingw-w64 (cmake/mingw-w64.cmake):
# the DLLs that 32-bit applications load, tested under 32-bit Wine in a
# WINEARCH=win32 prefix. The instruction set stays GCC's i686 baseline, with
# no SSE: callers may hand the exports a stack aligned to 4 bytes only (SSE
# code would need -mstackrealign).
set(CMAKE_SYSTEM_PROCESSOR x86)
set(QIR_MINGW_TRIPLE i686-w64-mingw32)
set(QIR_WINEARCH win32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64.cmake)
