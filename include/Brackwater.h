/* SPDX-License-Identifier: MIT */
/*
 * Brackwater.h: what a host needs to load the FILECOPY resource driver and
 * run requests through it. The host loads the module (Brackwater.dll on
 * Windows, Brackwater.so on Linux) at run time and looks its three entries
 * up by name; nothing is linked. The header needs only <stdint.h>, in C and
 * in C++. brackwater(3) and docs/protocol.md describe the protocol whole.
 */
#ifndef BRACKWATER_H
#define BRACKWATER_H

#include <stdint.h>

/* The entries' calling convention: cdecl on 32-bit Windows (the one convention elsewhere). */
#if defined(_WIN32)
#define BRACKWATER_CALL __cdecl
#else
#define BRACKWATER_CALL
#endif

/* The module's file name, as a host loads it and as entry 0 of a request names it. */
#if defined(_WIN32)
#define BRACKWATER_MODULE_NAME "Brackwater.dll"
#else
#define BRACKWATER_MODULE_NAME "Brackwater.so"
#endif

/* The resource name that TavResGetName returns. */
#define BRACKWATER_RESOURCE_NAME "FILECOPY"

/* The second line of a copy's response: the resource file name. */
#define BRACKWATER_RESPONSE_NAME "FileCopy.txt"

/* An entry from 4 to 8 that holds exactly this text stands for an absent value. */
#define BRACKWATER_NO_VALUE "_tav_NULL_"

/* The smallest buffer that TavResUsage writes into, in bytes. */
#define BRACKWATER_USAGE_BUFFER_SIZE 1024

/*
 * The entries of a request's argument vector, by index. A request has at least
 * BRACKWATER_REQUEST_ENTRIES entries; later ones are ignored. Every entry is a
 * narrow, null-terminated string that the driver only reads and keeps none of
 * after the call. In C a host may pass string literals. In C++ a literal is a
 * const char array, which char* does not take: keep the entries in a
 * `const char* request[]` and pass `const_cast<char**>(request)`, which is
 * sound since the driver writes none of them. Any entry but 2 may be a null
 * pointer; a null mode or number reads as 0.
 */
enum BrackwaterRequestEntry {
    BRACKWATER_ENTRY_MODULE_NAME = 0,      /* the driver's file name; not read */
    BRACKWATER_ENTRY_RESPONSE_FILE = 1,    /* response file; null: standard output */
    BRACKWATER_ENTRY_TEMP_FOLDER = 2,      /* temporary folder; must not be null */
    BRACKWATER_ENTRY_MODE = 3,             /* mode, decimal text: "0" probes, others copy */
    BRACKWATER_ENTRY_SOURCE_PATH = 4,      /* sourcePath: the file to copy (copy) */
    BRACKWATER_ENTRY_PROBE_PATH = 5,       /* probePath: the file to probe (probe) */
    BRACKWATER_ENTRY_ACCOUNT_TEXT1 = 6,    /* accountText1: user name; null: the host's own */
    BRACKWATER_ENTRY_ACCOUNT_TEXT2 = 7,    /* accountText2: domain */
    BRACKWATER_ENTRY_ACCOUNT_TEXT3 = 8,    /* accountText3: password; never logged */
    BRACKWATER_ENTRY_ACCOUNT_NUMBER1 = 9,  /* accountNumber1, decimal text: logon type */
    BRACKWATER_ENTRY_ACCOUNT_NUMBER2 = 10, /* accountNumber2, decimal text: logon provider */
    BRACKWATER_REQUEST_ENTRIES = 11        /* the count a request needs at least */
};

#ifdef __cplusplus
extern "C" {
#endif

/*
 * The three entries, exported by these plain names (C linkage, no decoration).
 * A host finds them with GetProcAddress or dlsym; the pointer types follow.
 */

/* The resource name, BRACKWATER_RESOURCE_NAME: static text, never freed. */
const char* BRACKWATER_CALL TavResGetName(void);

/*
 * Writes the usage text, terminated, into buffer. Returns 1, or 0 when buffer
 * is null or size is below BRACKWATER_USAGE_BUFFER_SIZE (nothing written).
 */
int BRACKWATER_CALL TavResUsage(char* buffer, uint32_t size);

/*
 * Runs one request on the calling thread. Returns 1 for success, or 0 for
 * failure with a Windows error code as the thread's last-error value (read
 * it at once, before another call on the thread). After a success the
 * last-error value means nothing. Requests may run on many threads at once.
 */
int BRACKWATER_CALL TavResGetOriginal(int argc, char** argv);

typedef const char*(BRACKWATER_CALL* TavResGetNameFunction)(void);
typedef int(BRACKWATER_CALL* TavResUsageFunction)(char* buffer, uint32_t size);
typedef int(BRACKWATER_CALL* TavResGetOriginalFunction)(int argc, char** argv);

#if !defined(_WIN32)
/*
 * The reason of a failure. On Windows: the system's GetLastError and
 * FormatMessageA (<windows.h>). On Linux the driver's layer, libwin32layer.so
 * in the driver's folder, keeps the last-error value and exports these two;
 * a host looks them up with dlsym through the driver's own handle (which
 * reaches the libraries the driver loaded), or links that library.
 */
uint32_t GetLastError(void);

/*
 * The message text of an error code, ending in CR LF as Windows' does,
 * terminated, into buffer: flags is BRACKWATER_MESSAGE_FLAGS, source,
 * languageId and arguments are 0. Returns its length, or 0 for a code
 * without a message or a buffer too small (and then sets the last-error value).
 */
uint32_t FormatMessageA(uint32_t flags, const void* source, uint32_t messageId, uint32_t languageId,
                        char* buffer, uint32_t size, void* arguments);

typedef uint32_t (*BrackwaterGetLastErrorFunction)(void);
typedef uint32_t (*BrackwaterFormatMessageFunction)(uint32_t flags, const void* source,
                                                    uint32_t messageId, uint32_t languageId,
                                                    char* buffer, uint32_t size, void* arguments);
#endif

/* FormatMessageA's flags for a system message without inserts, on either platform. */
#define BRACKWATER_MESSAGE_FLAGS (0x00001000u | 0x00000200u)

#ifdef __cplusplus
}
#endif

#endif /* BRACKWATER_H */
