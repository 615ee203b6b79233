// The signing plug-in's installer hook.
#include <windows.h>

extern "C" HRESULT WINAPI NP_Install(void) { return S_OK; }
