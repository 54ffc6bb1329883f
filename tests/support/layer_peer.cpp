// SPDX-License-Identifier: MIT
// Another module of the test process that uses the platform layer, as the
// driver and the common library do: through it a test sees whether a
// last-error value set in one module is the one that another reads.
#include "win32layer.h"

#define PEER_API extern "C" __attribute__((visibility("default")))

PEER_API DWORD PeerGetLastError(void) {
    return GetLastError();
}

PEER_API void PeerSetLastError(DWORD error) {
    SetLastError(error);
}
