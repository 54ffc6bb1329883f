// SPDX-License-Identifier: MIT
// What keeps a check from being made on this host, in Windows' words or in the one fixed
// list of Wine's: the one place where each limit's reason is written.
#include "check.h"

#include <stdio.h>
#include <string.h>

namespace check {

namespace {

// A limit in Windows' words and in Wine's. Under Wine a SKIP gives the Wine reason alone, so
// that CI's list of allowed reasons (--wine-limits prints it) can name it; what Wine does is
// that list's comment line, and what docs/windows.md points to.
struct LimitText {
    Limit limit;
    const char* windows;  // what a Windows host lacks, in its own words
    const char* wine;     // the same limit as Wine has it
    const char* wineDoes; // what Wine does there
};

const LimitText LIMITS[] = {
    {Limit::NoFileSecurity, "the volume keeps no security descriptor set on a file",
     "Wine: no ACL enforcement",                                                                                         "a DACL set on a file reads back as the Unix mode's"                          },
    {Limit::LogonStub,      "the system's logon accepts a wrong password",                 "Wine: LogonUserA is a stub",
     "a wrong password logs on"                                                                                                                                                                        },
    {Limit::NoTempAccount,  "no temporary account",                                        "Wine: no local accounts",
     "NetUserAdd keeps the account in memory only: it has no SID"                                                                                                                                      },
    {Limit::NoPipeLevels,   "a pipe's server sees no impersonation level",
     "Wine: no impersonation levels on pipes",                                                                           "a client that asks for identification is impersonated at impersonation level"},
    {Limit::NoJunctions,    "no junction or mount point can be made here",                 "Wine: no junctions",
     "FSCTL_SET_REPARSE_POINT makes nothing"                                                                                                                                                           },
    {Limit::NoOplocks,      "the volume grants no oplock on a file",                       "Wine: no oplocks",
     "FSCTL_REQUEST_OPLOCK fails with 50"                                                                                                                                                              },
    {Limit::NoSymlinks,     "no symbolic link can be made here",                           "Wine: no symbolic links",
     "CreateSymbolicLinkA reports success and makes nothing"                                                                                                                                           },
    {Limit::NoFatVolume,    "no FAT or exFAT volume here (--fat-folder DIR names one)",
     "Wine: no FAT or exFAT volumes",                                                                                    "its drives are Unix folders"                                                 },
    {Limit::NoRefsVolume,   "no ReFS volume here (--refs-folder DIR names one)",
     "Wine: no ReFS volumes",                                                                                            "its drives are Unix folders"                                                 },
    {Limit::NoAdminShare,   "the administrative share \\\\localhost\\C$ cannot be opened",
     "Wine: no SMB shares",                                                                                              "\\\\localhost\\C$ does not exist"                                            },
    {Limit::NoShortNames,   "the volume makes no 8.3 short names",                         "Wine: no short names",
     "the drive makes no 8.3 names (Wine 8.0 makes them: this reason is not seen there)"                                                                                                               },
    {Limit::NoConsole,      "this process has no console",                                 "Wine: no console",
     "a program under CTest has no console: CONIN$ cannot be opened"                                                                                                                                   },
    {Limit::TempNameLength, "the system's GetTempFileNameA checks no length",
     "Wine: GetTempFileNameA checks no length",                                                                          "it makes a name in a folder longer than MAX_PATH - 14"                       },
};

typedef const char*(__cdecl* WineGetVersion)(void);

WineGetVersion WineVersionEntry() {
    HMODULE ntdll = GetModuleHandleA("ntdll.dll");
    if (ntdll == NULL)
        return nullptr;
    return reinterpret_cast<WineGetVersion>(
        reinterpret_cast<void*>(GetProcAddress(ntdll, "wine_get_version")));
}

} // namespace

bool UnderWine() {
    return WineVersionEntry() != nullptr;
}

std::string WineVersion() {
    const WineGetVersion entry = WineVersionEntry();
    return entry != nullptr ? entry() : "";
}

// Under Wine the reason is the fixed text alone, so that a list of allowed reasons can name it.
std::string ReasonFor(Limit limit, const std::string& detail) {
    for (const LimitText& text : LIMITS) {
        if (text.limit != limit)
            continue;
        if (UnderWine())
            return text.wine;
        return detail.empty() ? text.windows : std::string(text.windows) + " (" + detail + ")";
    }
    return "unknown limit";
}

// Each reason once, after a comment line with what Wine does: a list that --allowed-skips
// reads as it is.
void PrintWineLimits() {
    for (const LimitText& text : LIMITS) {
        bool seen = false;
        for (const LimitText& earlier : LIMITS)
            seen = seen || (&earlier < &text && strcmp(earlier.wine, text.wine) == 0);
        if (!seen)
            printf("# %s\n%s\n", text.wineDoes, text.wine);
    }
}

} // namespace check
