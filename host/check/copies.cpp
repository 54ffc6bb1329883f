// SPDX-License-Identifier: MIT
// What a copy gets from the volume it is made on: a clone on ReFS or a Dev Drive
// (--refs-folder) that takes as long for 1 GiB as for 1 MiB, give or take twice; the holes
// of a sparse source kept on a volume with sparse files; a server-side copy between two
// folders of one share (--share-folder), against a client-side copy of the same file.
#include "check.h"

#include <winioctl.h>

#include <stdio.h>

#ifndef FILE_SUPPORTS_BLOCK_REFCOUNTING
#define FILE_SUPPORTS_BLOCK_REFCOUNTING 0x08000000 /* the volume clones (MinGW-w64 lacks it) */
#endif

namespace check {
namespace {

const ULONGLONG MIB = 1024 * 1024;

// The flags and the file system's name of the volume that holds a folder.
bool VolumeOf(const std::string& folder, DWORD* flags, std::string* system) {
    char full[MAX_PATH], root[MAX_PATH], name[MAX_PATH + 1] = "";
    *flags = 0;
    if (GetFullPathNameA(folder.c_str(), MAX_PATH, full, NULL) == 0 ||
        !GetVolumePathNameA(full, root, MAX_PATH) ||
        !GetVolumeInformationA(root, NULL, 0, NULL, NULL, flags, name, sizeof name))
        return false;
    *system = name;
    return true;
}

// A file of the size given, each MiB of it numbered so that a copy out of place shows.
bool WriteNumberedFile(const std::string& path, ULONGLONG size) {
    HANDLE file = CreateFileA(path.c_str(), GENERIC_WRITE, 0, NULL, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, NULL);
    if (file == INVALID_HANDLE_VALUE)
        return false;
    std::string block(MIB, 'b');
    bool ok = true;
    for (ULONGLONG at = 0; ok && at < size; at += MIB) {
        snprintf(&block[0], 32, "MiB %llu", static_cast<unsigned long long>(at / MIB));
        const DWORD count = static_cast<DWORD>(size - at < MIB ? size - at : MIB);
        DWORD written = 0;
        ok = WriteFile(file, block.data(), count, &written, NULL) && written == count;
    }
    return CloseHandle(file) && ok;
}

// Bytes of a file at an offset.
std::string ReadAt(const std::string& path, ULONGLONG offset, DWORD count) {
    HANDLE file = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, NULL);
    if (file == INVALID_HANDLE_VALUE)
        return "";
    std::string bytes(count, '\0');
    OVERLAPPED at = {};
    at.Offset = static_cast<DWORD>(offset);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    DWORD got = 0;
    if (!ReadFile(file, &bytes[0], count, &got, &at))
        got = 0;
    CloseHandle(file);
    bytes.resize(got);
    return bytes;
}

// The same bytes at each offset of both files.
std::string SameAt(const std::string& source, const std::string& copy,
                   const std::vector<ULONGLONG>& offsets) {
    for (const ULONGLONG offset : offsets)
        if (ReadAt(source, offset, 4096) != ReadAt(copy, offset, 4096))
            return "the copy differs from the source at " + std::to_string(offset);
    return "";
}

double Seconds(const LARGE_INTEGER& from, const LARGE_INTEGER& to) {
    LARGE_INTEGER frequency;
    QueryPerformanceFrequency(&frequency);
    return static_cast<double>(to.QuadPart - from.QuadPart) /
           static_cast<double>(frequency.QuadPart);
}

std::string Milliseconds(double seconds) {
    char text[32];
    snprintf(text, sizeof text, "%.1f ms", seconds * 1e3);
    return text;
}

// One copy request into a folder: how long it took, and the temporary file it made.
struct TimedCopy {
    std::string problem, temp;
    double seconds = 0;
};

TimedCopy CopyInto(const Context& context, const std::string& source, const std::string& folder) {
    Request request;
    request.source = source;
    request.temp = folder;
    request.response = folder + "\\response.txt";
    LARGE_INTEGER from, to;
    QueryPerformanceCounter(&from);
    const Answer answer = Run(context, request);
    QueryPerformanceCounter(&to);
    TimedCopy copy;
    copy.seconds = Seconds(from, to);
    if (!answer.finished || !answer.result)
        copy.problem = Shown(answer);
    else
        copy.temp = ResponseTempName(request.response);
    return copy;
}

// The fastest of two requests, each into a temporary file of its own, removed again.
TimedCopy FasterOfTwo(const Context& context, const std::string& source,
                      const std::string& folder) {
    TimedCopy best;
    for (int round = 0; round < 2; ++round) {
        TimedCopy copy = CopyInto(context, source, folder);
        if (!copy.problem.empty())
            return copy;
        if (round == 0 || copy.seconds < best.seconds) {
            if (!best.temp.empty())
                DeleteFileA(best.temp.c_str());
            best = copy;
        } else {
            DeleteFileA(copy.temp.c_str());
        }
    }
    return best;
}

// ---- A clone on ReFS -------------------------------------------------------------------------

void CheckClone(Context& context) {
    const std::string name = "copies: a 1 GiB clone on ReFS at most twice a 1 MiB one";
    if (context.refsFolder.empty())
        return context.report->Skip(name, Limit::NoRefsVolume);
    DWORD flags = 0;
    std::string system;
    if (!VolumeOf(context.refsFolder, &flags, &system))
        return context.report->Fail(name, LastErrorText("GetVolumeInformationA"));
    if (system != "ReFS")
        return context.report->Fail(name, context.refsFolder + " is on " + system);
    if ((flags & FILE_SUPPORTS_BLOCK_REFCOUNTING) == 0)
        return context.report->SkipFor(name, context.refsFolder +
                                                 " is on a ReFS that does not clone (version 1)");
    const std::string folder = FolderOn(context.refsFolder, "clone");
    const std::string large = folder + "\\source-1GiB.bin", small = folder + "\\source-1MiB.bin";
    if (folder.empty() || !WriteNumberedFile(large, 1024 * MIB) || !WriteNumberedFile(small, MIB))
        return context.report->Fail(name, LastErrorText("WriteFile"));
    const TimedCopy one = FasterOfTwo(context, small, folder);
    const TimedCopy all = FasterOfTwo(context, large, folder);
    std::string problem = !one.problem.empty() ? one.problem : all.problem;
    if (problem.empty())
        problem = SameAt(large, all.temp, {0, 512 * MIB, 1024 * MIB - 4096});
    const std::string times =
        "1 GiB in " + Milliseconds(all.seconds) + ", 1 MiB in " + Milliseconds(one.seconds);
    if (problem.empty() && all.seconds > 2 * one.seconds)
        problem = times;
    context.report->Judge(name, problem, times);
}

// ---- Holes -------------------------------------------------------------------------------------

// A sparse file of 64 MiB with 64 KiB of data at its start and in its middle.
bool WriteSparseFile(const std::string& path) {
    HANDLE file = CreateFileA(path.c_str(), GENERIC_WRITE, 0, NULL, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, NULL);
    if (file == INVALID_HANDLE_VALUE)
        return false;
    FILE_SET_SPARSE_BUFFER sparse = {TRUE};
    DWORD returned = 0;
    FILE_END_OF_FILE_INFO end;
    end.EndOfFile.QuadPart = static_cast<LONGLONG>(64 * MIB);
    bool ok =
        DeviceIoControl(file, FSCTL_SET_SPARSE, &sparse, sizeof sparse, NULL, 0, &returned, NULL) &&
        SetFileInformationByHandle(file, FileEndOfFileInfo, &end, sizeof end);
    const std::string data(64 * 1024, 'd');
    for (const ULONGLONG offset : {0ull, 32 * MIB}) {
        OVERLAPPED at = {};
        at.Offset = static_cast<DWORD>(offset);
        DWORD written = 0;
        ok = ok && WriteFile(file, data.data(), static_cast<DWORD>(data.size()), &written, &at) &&
             written == data.size();
    }
    return CloseHandle(file) && ok;
}

ULONGLONG DiskUse(const std::string& path) {
    DWORD high = 0;
    const DWORD low = GetCompressedFileSizeA(path.c_str(), &high);
    return low == INVALID_FILE_SIZE && GetLastError() != NO_ERROR
               ? 0
               : (static_cast<ULONGLONG>(high) << 32) | low;
}

void CheckHoles(Context& context) {
    const std::string name = "copies: a sparse source's copy keeps its holes";
    DWORD flags = 0;
    std::string system;
    if (!VolumeOf(context.scratch.priv, &flags, &system) ||
        (flags & FILE_SUPPORTS_SPARSE_FILES) == 0)
        return context.report->Skip(name, Limit::NoSparseFiles, system);
    const std::string source = context.scratch.priv + "\\sparse-source.bin";
    if (!WriteSparseFile(source))
        return context.report->Fail(name, LastErrorText("FSCTL_SET_SPARSE"));
    const TimedCopy copy = CopyInto(context, source, context.scratch.priv);
    std::string problem = copy.problem;
    if (problem.empty())
        problem = SameAt(source, copy.temp, {0, 16 * MIB, 32 * MIB, 64 * MIB - 4096});
    const ULONGLONG sourceUse = DiskUse(source),
                    copyUse = copy.temp.empty() ? 0 : DiskUse(copy.temp);
    const DWORD attributes = copy.temp.empty() ? 0 : GetFileAttributesA(copy.temp.c_str());
    const std::string uses = "64 MiB on " + system + ": the source uses " +
                             std::to_string(sourceUse / 1024) + " KiB, the copy " +
                             std::to_string(copyUse / 1024) + " KiB";
    if (problem.empty() &&
        (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_SPARSE_FILE) == 0))
        problem = "the copy is not sparse; " + uses;
    if (problem.empty() && (copyUse == 0 || copyUse > 2 * sourceUse))
        problem = uses;
    context.report->Judge(name, problem, uses);
}

// ---- A server-side copy ----------------------------------------------------------------------

// A client-side copy: every byte read from the share and written back to it by this host.
bool CopyThroughClient(const std::string& source, const std::string& target, double* seconds) {
    LARGE_INTEGER from, to;
    QueryPerformanceCounter(&from);
    HANDLE in = CreateFileA(source.c_str(), GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING,
                            FILE_FLAG_SEQUENTIAL_SCAN, NULL);
    HANDLE out = CreateFileA(target.c_str(), GENERIC_WRITE, 0, NULL, CREATE_ALWAYS,
                             FILE_ATTRIBUTE_NORMAL, NULL);
    bool ok = in != INVALID_HANDLE_VALUE && out != INVALID_HANDLE_VALUE;
    std::string buffer(MIB, '\0');
    for (DWORD got = 1; ok && got > 0;) {
        DWORD written = 0;
        ok = ReadFile(in, &buffer[0], static_cast<DWORD>(buffer.size()), &got, NULL) &&
             (got == 0 || (WriteFile(out, buffer.data(), got, &written, NULL) && written == got));
    }
    if (in != INVALID_HANDLE_VALUE)
        CloseHandle(in);
    if (out != INVALID_HANDLE_VALUE)
        ok = CloseHandle(out) && ok;
    QueryPerformanceCounter(&to);
    *seconds = Seconds(from, to);
    return ok;
}

void CheckServerSideCopy(Context& context) {
    const std::string name =
        "copies: between two folders of one share, server-side (at most half a client-side copy)";
    if (context.shareFolder.empty())
        return context.report->Skip(name, Limit::NoShareFolder);
    const std::string sources = FolderOn(context.shareFolder, "share-source");
    const std::string targets = FolderOn(context.shareFolder, "share-target");
    const std::string source = sources + "\\source-64MiB.bin";
    if (sources.empty() || targets.empty() || !WriteNumberedFile(source, 64 * MIB))
        return context.report->Fail(name, LastErrorText("CreateDirectoryA"));
    double client = 0;
    if (!CopyThroughClient(source, targets + "\\client-copy.bin", &client))
        return context.report->Fail(name, LastErrorText("the client-side copy"));
    const TimedCopy request = FasterOfTwo(context, source, targets);
    double again = 0;
    if (CopyThroughClient(source, targets + "\\client-copy.bin", &again) && again < client)
        client = again;
    std::string problem = request.problem;
    if (problem.empty())
        problem = SameAt(source, request.temp, {0, 32 * MIB, 64 * MIB - 4096});
    const std::string times = "64 MiB by request in " + Milliseconds(request.seconds) +
                              ", through this host in " + Milliseconds(client);
    if (problem.empty() && request.seconds > client / 2)
        problem = times;
    context.report->Judge(name, problem, times);
}

} // namespace

void CheckCopies(Context& context) {
    CheckClone(context);
    CheckHoles(context);
    CheckServerSideCopy(context);
}

} // namespace check
