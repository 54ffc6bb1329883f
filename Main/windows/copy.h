/* SPDX-License-Identifier: MIT */
/* The Windows copy engine: one open file into another, by their handles. */
#ifndef BRACKWATER_MAIN_WINDOWS_COPY_H
#define BRACKWATER_MAIN_WINDOWS_COPY_H

#include <windows.h>

/* Copies everything readable from source into target, both open handles. */
DWORD CopyByHandles(HANDLE source, HANDLE target, const char** failedCall);

#endif
