// SPDX-License-Identifier: MIT
// The module's entry callback: loading and unloading do no work of the driver's own.
#include <windows.h>

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
    (void)instance;
    (void)reason;
    (void)reserved;
    return TRUE;
}
