// SPDX-License-Identifier: MIT
// The check's scratch folder, and its plain file helpers.
#define _CRT_RAND_S
#include "check.h"

#include <stdio.h>
#include <stdlib.h>

namespace check {

std::string LastErrorText(const char* call) {
    return std::string(call) + ": error " + std::to_string(GetLastError());
}

bool WriteWholeFile(const std::string& path, const std::string& content) {
    HANDLE file = CreateFileA(path.c_str(), GENERIC_WRITE, 0, NULL, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, NULL);
    if (file == INVALID_HANDLE_VALUE)
        return false;
    DWORD written = 0;
    const BOOL ok =
        WriteFile(file, content.data(), static_cast<DWORD>(content.size()), &written, NULL) &&
        written == content.size();
    CloseHandle(file);
    return ok;
}

bool ReadWholeFile(const std::string& path, std::string* content) {
    HANDLE file = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL,
                              OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, NULL);
    if (file == INVALID_HANDLE_VALUE)
        return false;
    content->clear();
    char buffer[4096];
    DWORD got = 0;
    bool ok = true;
    while ((ok = ReadFile(file, buffer, sizeof buffer, &got, NULL) != FALSE) && got > 0)
        content->append(buffer, got);
    CloseHandle(file);
    return ok;
}

bool Exists(const std::string& path) {
    return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

std::string RandomHex(int digits) {
    std::string text;
    while (static_cast<int>(text.size()) < digits) {
        unsigned int value = 0;
        rand_s(&value);
        char part[16];
        snprintf(part, sizeof part, "%08x", value);
        text += part;
    }
    return text.substr(0, static_cast<size_t>(digits));
}

std::wstring Wide(const std::string& text) {
    const int size = MultiByteToWideChar(CP_ACP, 0, text.c_str(), -1, NULL, 0);
    std::wstring wide(static_cast<size_t>(size > 0 ? size : 1), L'\0');
    MultiByteToWideChar(CP_ACP, 0, text.c_str(), -1, &wide[0], size);
    wide.resize(wcslen(wide.c_str()));
    return wide;
}

namespace {

// Removes a folder and all it holds; a link is removed itself, never what it leads to.
void RemoveTreeW(const std::wstring& path) {
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW((path + L"\\*").c_str(), &found);
    if (search != INVALID_HANDLE_VALUE) {
        do {
            const std::wstring name = found.cFileName;
            if (name == L"." || name == L"..")
                continue;
            const std::wstring entry = path + L"\\" + name;
            const DWORD attributes = found.dwFileAttributes;
            SetFileAttributesW(entry.c_str(), attributes & FILE_ATTRIBUTE_DIRECTORY
                                                  ? FILE_ATTRIBUTE_DIRECTORY
                                                  : FILE_ATTRIBUTE_NORMAL);
            if ((attributes & FILE_ATTRIBUTE_DIRECTORY) &&
                !(attributes & FILE_ATTRIBUTE_REPARSE_POINT))
                RemoveTreeW(entry);
            if (attributes & FILE_ATTRIBUTE_DIRECTORY)
                RemoveDirectoryW(entry.c_str());
            else
                DeleteFileW(entry.c_str());
        } while (FindNextFileW(search, &found));
        FindClose(search);
    }
    RemoveDirectoryW(path.c_str());
}

} // namespace

void RemoveTree(const std::string& path) {
    RemoveTreeW(Wide(path));
}

namespace {

const DWORD PASS_THROUGH = FILE_TRAVERSE | FILE_READ_ATTRIBUTES | SYNCHRONIZE;
const DWORD ADD_ENTRIES = FILE_ADD_FILE | FILE_ADD_SUBDIRECTORY | FILE_LIST_DIRECTORY |
                          FILE_TRAVERSE | FILE_READ_ATTRIBUTES | FILE_READ_EA | READ_CONTROL |
                          SYNCHRONIZE;

std::string DefaultParent() {
    char path[MAX_PATH + 1];
    const DWORD length = GetTempPathA(sizeof path, path);
    if (length == 0 || length > MAX_PATH)
        return ".";
    char longPath[MAX_PATH + 1];
    const DWORD longLength = GetLongPathNameA(path, longPath, sizeof longPath);
    std::string parent = longLength > 0 && longLength <= MAX_PATH ? longPath : path;
    while (!parent.empty() && parent.back() == '\\')
        parent.pop_back();
    return parent;
}

} // namespace

// The root is the host's (with Administrators and SYSTEM); others may only pass through to
// shared\, which everyone may write and where each owns what it adds: Windows' form of a
// sticky world-writable folder (as C:\Users\Public).
bool MakeScratch(const std::string& parent, Scratch* scratch, std::string* problem) {
    Sid host, system, administrators, everyone, creatorOwner;
    if (!ProcessSid(&host) || !WellKnown(WinLocalSystemSid, &system) ||
        !WellKnown(WinBuiltinAdministratorsSid, &administrators) ||
        !WellKnown(WinWorldSid, &everyone) || !WellKnown(WinCreatorOwnerSid, &creatorOwner)) {
        *problem = LastErrorText("the accounts of the scratch folder");
        return false;
    }
    const std::vector<Grant> owners = {
        {host.get(),           FILE_ALL_ACCESS, INHERITED},
        {administrators.get(), FILE_ALL_ACCESS, INHERITED},
        {system.get(),         FILE_ALL_ACCESS, INHERITED},
    };
    std::vector<Grant> root = owners, shared = owners;
    root.push_back({everyone.get(), PASS_THROUGH, 0});
    shared.push_back({everyone.get(), ADD_ENTRIES, 0});
    shared.push_back({creatorOwner.get(), FILE_ALL_ACCESS, INHERITED | INHERIT_ONLY_ACE});

    char full[MAX_PATH];
    const std::string base = parent.empty() ? DefaultParent() : parent;
    const DWORD length = GetFullPathNameA(base.c_str(), MAX_PATH, full, NULL);
    if (length == 0 || length >= MAX_PATH) {
        *problem = "the scratch folder's parent: " + base;
        return false;
    }
    scratch->root = std::string(full) + "\\brackwater-check-" + RandomHex(12);
    if (!MakeFolder(scratch->root, root)) {
        *problem = scratch->root + ": " + LastErrorText("CreateDirectoryA");
        return false;
    }
    const std::string root_path = scratch->root;
    AtCleanup([root_path] { RemoveTree(root_path); });
    scratch->priv = scratch->root + "\\private";
    scratch->shared = scratch->root + "\\shared";
    scratch->victims = scratch->priv + "\\victims";
    if (!CreateDirectoryA(scratch->priv.c_str(), NULL) ||
        !CreateDirectoryA(scratch->victims.c_str(), NULL) || !MakeFolder(scratch->shared, shared)) {
        *problem = LastErrorText("CreateDirectoryA");
        return false;
    }
    return true;
}

std::string FolderOn(const std::string& parent, const char* what) {
    const std::string folder =
        parent + "\\brackwater-check-" + what + "-" + std::to_string(GetCurrentProcessId());
    if (!CreateDirectoryA(folder.c_str(), NULL))
        return "";
    AtCleanup([folder] { RemoveTree(folder); });
    return folder;
}

} // namespace check
