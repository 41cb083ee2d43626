// Both DLLs pin themselves when they are loaded: the worker threads, once
// started, run until the process ends, so the code they run must never be
// unmapped. FreeLibrary on a pinned module is a no-op, as dlclose is on the
// Linux libraries (linked with -z nodelete).
#include <windows.h>

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
    if (reason == DLL_PROCESS_ATTACH) {
        HMODULE pinned = nullptr;
        GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                           reinterpret_cast<LPCWSTR>(instance), &pinned);
    }
    return TRUE;
}
