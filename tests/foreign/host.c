/* SPDX-License-Identifier: MIT */
/*
 * The other host: loads the driver by the path it is given, as a service
 * host does, and runs the same set of calls through its three entries. It
 * prints what each call gave in words that do not depend on the pointer
 * width or on where the files lie, so that a 32-bit host of the 32-bit
 * driver and a 64-bit host of the 64-bit one can be held to one transcript.
 *
 * Run as: host DRIVER WORK (WORK an empty folder of its own).
 */
#include "ForeignTavCommon.h"

#include <stdint.h>
#include <stdio.h>
#include <string.h>

typedef const char* (*GetNameEntry)(void);
typedef int (*UsageEntry)(char*, uint32_t);
typedef int (*GetOriginalEntry)(int, char**);

static GetNameEntry getName;
static UsageEntry usage;
static GetOriginalEntry getOriginal;
static char work[MAX_PATH];

static void (*Entry(HMODULE module, const char* name))(void) {
    return (void (*)(void))GetProcAddress(module, name);
}

static const char* YesNo(int condition) {
    return condition ? "yes" : "no";
}

static void PathIn(char* path, const char* name) {
    snprintf(path, MAX_PATH, "%s\\%s", work, name);
}

static int WriteWholeFile(const char* path, const char* text) {
    HANDLE file = CreateFileA(path, GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, 0, NULL);
    DWORD written = 0;
    if (file == INVALID_HANDLE_VALUE)
        return 0;
    WriteFile(file, text, (DWORD)strlen(text), &written, NULL);
    CloseHandle(file);
    return written == strlen(text);
}

/* The file's bytes, terminated; an empty text when it cannot be read. */
static void ReadWholeFile(const char* path, char* text, DWORD size) {
    HANDLE file = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING, 0, NULL);
    DWORD read = 0;
    if (file != INVALID_HANDLE_VALUE) {
        ReadFile(file, text, size - 1, &read, NULL);
        CloseHandle(file);
    }
    text[read] = '\0';
}

static int Exists(const char* path) {
    return GetFileAttributesA(path) != INVALID_FILE_ATTRIBUTES;
}

/* One request: prints the result and the thread's last-error value after it. */
static void Run(const char* what, int count, char** vector) {
    ForeignReset(0);
    SetLastError(0);
    const int result = getOriginal(count, vector);
    const DWORD error = GetLastError();
    if (result)
        printf("%s: 1\n", what);
    else
        printf("%s: 0, error %lu\n", what, (unsigned long)error);
}

static void ShowTokenTraffic(char** vector) {
    ForeignState state;
    ForeignGetState(&state);
    const ForeignTokenRequest* request = &state.lastRequest;
    printf("  token requests %d, releases %d, held after %d, log records %d\n", state.tokenRequests,
           state.releases, state.tokensHeld, state.logRecords);
    if (state.tokenRequests == 0)
        return;
    printf("  record: user %s, domain %s, password %s (each the host's own text: %s)\n",
           request->user ? request->user : "absent", request->domain ? request->domain : "absent",
           request->password ? "given" : "absent",
           YesNo((request->user == NULL || request->user == vector[6]) &&
                 (request->domain == NULL || request->domain == vector[7]) &&
                 (request->password == NULL || request->password == vector[8])));
    printf("  record: logon type %d, provider %d, requester is the driver's name: %s, flag %d\n",
           request->logonType, request->logonProvider, YesNo(request->requester == getName()),
           request->flag);
}

static void NameAndUsage(void) {
    const char* name = getName();
    printf("name: %s, the same text at each call: %s\n", name, YesNo(getName() == name));
    char buffer[2048];
    memset(buffer, '#', sizeof buffer);
    const int small = usage(buffer, 1023);
    printf("usage into 1023 bytes: %d, buffer untouched: %s\n", small,
           YesNo(buffer[0] == '#' && buffer[1022] == '#'));
    printf("usage into a null buffer: %d\n", usage(NULL, 4096));
    const int fits = usage(buffer, 1024);
    printf("usage into 1024 bytes: %d, %u bytes:\n%s", fits, (unsigned)strlen(buffer), buffer);
}

/* A copy as another account: the response's two lines, the copy and the token record. */
static void Copy(void) {
    char response[MAX_PATH], temp[MAX_PATH], source[MAX_PATH], lines[1024], copied[1024];
    PathIn(response, "response.txt");
    PathIn(temp, "temp");
    PathIn(source, "source.txt");
    CreateDirectoryA(temp, NULL);
    WriteWholeFile(source, "first line\r\nsecond, with no line end");
    char user[] = "alice", domain[] = "CORP", password[] = "not a password";
    char type[] = "2", provider[] = "3", mode[] = "1", marker[] = "_tav_NULL_";
    char entry0[] = "Brackwater.dll";
    char* vector[] = {entry0, response, temp,     mode, source,   marker,
                      user,   domain,   password, type, provider, NULL};
    Run("copy as alice", 11, vector);
    ShowTokenTraffic(vector);

    ReadWholeFile(response, lines, sizeof lines);
    char* second = strstr(lines, "\r\n");
    char expectedStart[MAX_PATH];
    snprintf(expectedStart, sizeof expectedStart, "%s\\QRX", temp);
    const int named = second != NULL && strncmp(lines, expectedStart, strlen(expectedStart)) == 0;
    printf("  response: first line a QRX file in the temporary folder: %s, then: %s", YesNo(named),
           second ? second + 2 : "(nothing)\n");
    if (named) {
        *second = '\0';
        ReadWholeFile(lines, copied, sizeof copied);
        printf("  the temporary file holds the source: %s\n",
               YesNo(strcmp(copied, "first line\r\nsecond, with no line end") == 0));
    }
}

/* A probe as the host's own account: every account text absent. */
static void Probe(void) {
    char probe[MAX_PATH], temp[MAX_PATH];
    PathIn(probe, "probe.txt");
    PathIn(temp, "temp");
    char mode[] = "0", zero[] = "0", marker[] = "_tav_NULL_", entry0[] = "Brackwater.dll";
    char* vector[] = {entry0, marker, temp,   mode, marker, probe,
                      marker, marker, marker, zero, zero,   NULL};
    Run("probe as the host's account", 11, vector);
    vector[6] = vector[7] = vector[8] = NULL; /* the record holds null for each marker */
    ShowTokenTraffic(vector);
    printf("  the probe left its file: %s\n", YesNo(Exists(probe)));
}

/* The log record of a failed GetTempFileName: the folder's path and the buffer's address. */
static void ShowLogRecord(const char* folder) {
    ForeignState state;
    ForeignGetState(&state);
    char expected[MAX_PATH + 64];
    snprintf(expected, sizeof expected, " error=267 GetTempFileName(\"%s\", \"QRX\", ", folder);
    const char* colon = strchr(state.lastLog, ':');
    const char* call = colon ? strstr(colon, expected) : NULL;
    /* The unique number the driver chose, then the buffer's address. */
    const char* unique = call ? call + strlen(expected) : "";
    const char* digits = unique + strspn(unique, "0123456789");
    digits = strncmp(digits, ", 0x", 4) == 0 ? digits + 4 : "";
    const size_t width = strspn(digits, "0123456789ABCDEF");
    printf("  log: from Brackwater.cpp: %s, the call with the folder: %s, the buffer's whole "
           "address (two hex digits a byte): %s\n",
           YesNo(strncmp(state.lastLog, "Brackwater.cpp:", 15) == 0), YesNo(call != NULL),
           YesNo(width == 2 * sizeof(void*) && strcmp(digits + width, ")") == 0));
}

static void Failures(void) {
    char response[MAX_PATH], missing[MAX_PATH], source[MAX_PATH];
    PathIn(response, "response.txt");
    PathIn(missing, "no-such-folder");
    PathIn(source, "source.txt");
    char mode[] = "1", zero[] = "0", marker[] = "_tav_NULL_", entry0[] = "Brackwater.dll";
    char* vector[] = {entry0, response, missing, mode, source, marker,
                      marker, marker,   marker,  zero, zero,   NULL};
    Run("copy into a missing folder", 11, vector);
    ShowTokenTraffic(vector);
    ShowLogRecord(missing);

    ForeignReset(ERROR_LOGON_FAILURE);
    SetLastError(0);
    const int refused = getOriginal(11, vector);
    const DWORD error = GetLastError();
    ForeignState state;
    ForeignGetState(&state);
    printf("a refused token: %d, error %lu, releases %d, log records %d\n", refused,
           (unsigned long)error, state.releases, state.logRecords);

    Run("ten entries", 10, vector);
    ShowTokenTraffic(vector);
}

int main(int argc, char** argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: host DRIVER WORK\n");
        return 2;
    }
    snprintf(work, sizeof work, "%s", argv[2]);
    HMODULE driver = LoadLibraryA(argv[1]);
    if (driver == NULL) {
        printf("cannot load %s: error %lu\n", argv[1], (unsigned long)GetLastError());
        return 1;
    }
    getName = (GetNameEntry)Entry(driver, "TavResGetName");
    usage = (UsageEntry)Entry(driver, "TavResUsage");
    getOriginal = (GetOriginalEntry)Entry(driver, "TavResGetOriginal");
    if (getName == NULL || usage == NULL || getOriginal == NULL) {
        printf("the driver lacks an entry\n");
        return 1;
    }
    fprintf(stderr, "a %u-bit host of %s\n", (unsigned)(8 * sizeof(void*)), argv[1]);
    NameAndUsage();
    Copy();
    Probe();
    Failures();
    return 0;
}
