/* SPDX-License-Identifier: MIT */
/*
 * TavCommon, the service's common library: the part of it that resource
 * drivers call. The library itself is the service's own; a driver links
 * against this declaration and imports the functions by name, so that a
 * host can load the driver beside whichever TavCommon it runs with.
 */
#ifndef TAVCOMMON_H
#define TAVCOMMON_H

#ifdef _WIN32
#include <windows.h> /* the system's own types: on Windows the header stands alone */
#else
#include "win32layer.h" /* the same names from the platform layer */
#endif

#include <stddef.h>
#include <stdint.h>

#if defined(_WIN32) && defined(TAVCOMMON_BUILD)
#define TAVCOMMON_API __declspec(dllexport)
#elif defined(_WIN32)
#define TAVCOMMON_API __declspec(dllimport)
#else
#define TAVCOMMON_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* What a driver asks a user token for: the account and who is asking. */
typedef struct UserTokenRequest {
    const char* accountText1;  /* user name, or NULL for the host's own account */
    const char* accountText2;  /* domain */
    const char* accountText3;  /* password; never logged or kept */
    int32_t accountNumber1;    /* logon type */
    int32_t accountNumber2;    /* logon provider */
    const char* requesterName; /* the asking driver's resource name */
    int32_t flag;
} UserTokenRequest;

/* The record crosses into a closed library: its layout is fixed, for each
 * pointer width its natural one (the 64-bit one pads after accountNumber2
 * and after flag to keep pointers on 8-byte boundaries). */
#ifdef __cplusplus
#define TAVCOMMON_LAYOUT_ASSERT static_assert
#else
#define TAVCOMMON_LAYOUT_ASSERT _Static_assert
#endif
#if UINTPTR_MAX == 0xFFFFFFFFu
TAVCOMMON_LAYOUT_ASSERT(sizeof(UserTokenRequest) == 28, "UserTokenRequest is 28 bytes");
TAVCOMMON_LAYOUT_ASSERT(offsetof(UserTokenRequest, accountText2) == 4, "accountText2 at 4");
TAVCOMMON_LAYOUT_ASSERT(offsetof(UserTokenRequest, accountText3) == 8, "accountText3 at 8");
TAVCOMMON_LAYOUT_ASSERT(offsetof(UserTokenRequest, accountNumber1) == 12, "accountNumber1 at 12");
TAVCOMMON_LAYOUT_ASSERT(offsetof(UserTokenRequest, accountNumber2) == 16, "accountNumber2 at 16");
TAVCOMMON_LAYOUT_ASSERT(offsetof(UserTokenRequest, requesterName) == 20, "requesterName at 20");
TAVCOMMON_LAYOUT_ASSERT(offsetof(UserTokenRequest, flag) == 24, "flag at 24");
#elif UINTPTR_MAX == 0xFFFFFFFFFFFFFFFFu
TAVCOMMON_LAYOUT_ASSERT(sizeof(UserTokenRequest) == 48, "UserTokenRequest is 48 bytes");
TAVCOMMON_LAYOUT_ASSERT(offsetof(UserTokenRequest, accountText2) == 8, "accountText2 at 8");
TAVCOMMON_LAYOUT_ASSERT(offsetof(UserTokenRequest, accountText3) == 16, "accountText3 at 16");
TAVCOMMON_LAYOUT_ASSERT(offsetof(UserTokenRequest, accountNumber1) == 24, "accountNumber1 at 24");
TAVCOMMON_LAYOUT_ASSERT(offsetof(UserTokenRequest, accountNumber2) == 28, "accountNumber2 at 28");
TAVCOMMON_LAYOUT_ASSERT(offsetof(UserTokenRequest, requesterName) == 32, "requesterName at 32");
TAVCOMMON_LAYOUT_ASSERT(offsetof(UserTokenRequest, flag) == 40, "flag at 40");
#else
#error "UserTokenRequest has a fixed layout for 32-bit and 64-bit pointers only"
#endif
#undef TAVCOMMON_LAYOUT_ASSERT

/* Nonzero with the token in *token; zero with the reason in the last-error value. */
TAVCOMMON_API int TavGetImpersonateUserToken(UserTokenRequest* request, HANDLE* token);

/* Closes the token and sets *token to NULL. */
TAVCOMMON_API int TavCloseAndClearHandle(HANDLE* token);

/* One record of the service's log: where, which error, and a printf-style message. */
TAVCOMMON_API int TavLog(const char* sourceFile, int line, DWORD error, const char* format, ...);

#ifdef __cplusplus
}
#endif

#endif /* TAVCOMMON_H */
