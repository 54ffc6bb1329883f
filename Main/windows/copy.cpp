// SPDX-License-Identifier: MIT
/*
 * The Windows copy by handles (copy.h): the chain of steps, each on the two
 * handles that the request's checks judged. A step that the volume or the
 * server cannot do answers so at once, and the next one goes on from where it
 * stopped; a step that said so once is not asked again in the same copy.
 *
 * The control codes and structures that MinGW-w64's headers lack are written
 * here from Microsoft's documentation (winioctl.h, ntifs.h, [MS-FSCC],
 * [MS-SMB2]), under names of this file's own.
 */
#define BRACKWATER_COPY_STEPS
#include "copy.h"
#include "rules.h"

#include <winioctl.h>

#include <stddef.h>
#include <string.h>

// ---- What MinGW-w64 lacks ---------------------------------------------------------

#ifndef FILE_SUPPORTS_BLOCK_REFCOUNTING
#define FILE_SUPPORTS_BLOCK_REFCOUNTING 0x08000000
#endif
#ifndef FSCTL_DUPLICATE_EXTENTS_TO_FILE
#define FSCTL_DUPLICATE_EXTENTS_TO_FILE                                                            \
    CTL_CODE(FILE_DEVICE_FILE_SYSTEM, 209, METHOD_BUFFERED, FILE_WRITE_ACCESS)
#endif
#ifndef FSCTL_GET_INTEGRITY_INFORMATION
#define FSCTL_GET_INTEGRITY_INFORMATION                                                            \
    CTL_CODE(FILE_DEVICE_FILE_SYSTEM, 159, METHOD_BUFFERED, FILE_ANY_ACCESS)
#endif
#ifndef FSCTL_OFFLOAD_READ
#define FSCTL_OFFLOAD_READ CTL_CODE(FILE_DEVICE_FILE_SYSTEM, 153, METHOD_BUFFERED, FILE_READ_ACCESS)
#endif
#ifndef FSCTL_OFFLOAD_WRITE
#define FSCTL_OFFLOAD_WRITE                                                                        \
    CTL_CODE(FILE_DEVICE_FILE_SYSTEM, 154, METHOD_BUFFERED, FILE_WRITE_ACCESS)
#endif
#ifndef FSCTL_SRV_REQUEST_RESUME_KEY
#define FSCTL_SRV_REQUEST_RESUME_KEY                                                               \
    CTL_CODE(FILE_DEVICE_NETWORK_FILE_SYSTEM, 30, METHOD_BUFFERED, FILE_ANY_ACCESS)
#endif
#ifndef FSCTL_SRV_COPYCHUNK_WRITE
#define FSCTL_SRV_COPYCHUNK_WRITE                                                                  \
    CTL_CODE(FILE_DEVICE_NETWORK_FILE_SYSTEM, 60, METHOD_OUT_DIRECT, FILE_WRITE_ACCESS)
#endif
#ifndef ERROR_OFFLOAD_READ_FLT_NOT_SUPPORTED
#define ERROR_OFFLOAD_READ_FLT_NOT_SUPPORTED 4440L
#endif
#ifndef ERROR_OFFLOAD_WRITE_FLT_NOT_SUPPORTED
#define ERROR_OFFLOAD_WRITE_FLT_NOT_SUPPORTED 4441L
#endif
#ifndef ERROR_OFFLOAD_READ_FILE_NOT_SUPPORTED
#define ERROR_OFFLOAD_READ_FILE_NOT_SUPPORTED 4442L
#endif
#ifndef ERROR_OFFLOAD_WRITE_FILE_NOT_SUPPORTED
#define ERROR_OFFLOAD_WRITE_FILE_NOT_SUPPORTED 4443L
#endif

namespace copysteps {
namespace {

/* DUPLICATE_EXTENTS_DATA: the clone of a range of the source handle into the target. */
struct DuplicateExtents {
    HANDLE fileHandle;
    LARGE_INTEGER sourceFileOffset;
    LARGE_INTEGER targetFileOffset;
    LARGE_INTEGER byteCount;
};

/* FSCTL_GET_INTEGRITY_INFORMATION_BUFFER: of it, the volume's cluster size. */
struct IntegrityInformation {
    WORD checksumAlgorithm;
    WORD reserved;
    DWORD flags;
    DWORD checksumChunkSizeInBytes;
    DWORD clusterSizeInBytes;
};

/* SRV_REQUEST_RESUME_KEY: the server's opaque key of the open source, with room for a context. */
struct ResumeKey {
    BYTE key[24];
    DWORD contextLength;
    BYTE context[4];
};

/* SRV_COPYCHUNK and SRV_COPYCHUNK_COPY: the ranges that the server copies from the keyed source. */
struct Chunk {
    LARGE_INTEGER sourceOffset;
    LARGE_INTEGER targetOffset;
    DWORD length;
    DWORD reserved;
};

const DWORD CHUNKS_PER_REQUEST = 16; /* Windows servers take 256 of 1 MiB, at most 16 MiB */
const DWORD CHUNK_SIZE = 1024 * 1024;

struct ChunkCopy {
    BYTE sourceKey[24];
    DWORD chunkCount;
    DWORD reserved;
    Chunk chunks[CHUNKS_PER_REQUEST];
};

/* SRV_COPYCHUNK_RESPONSE: what was written; on STATUS_INVALID_PARAMETER, the server's limits. */
struct ChunkResponse {
    DWORD chunksWritten;
    DWORD chunkBytesWritten;
    DWORD totalBytesWritten;
};

/* FSCTL_OFFLOAD_READ_INPUT, FSCTL_OFFLOAD_READ_OUTPUT, FSCTL_OFFLOAD_WRITE_INPUT and _OUTPUT. */
struct OffloadReadInput {
    DWORD size;
    DWORD flags;
    DWORD tokenTimeToLive;
    DWORD reserved;
    ULONGLONG fileOffset;
    ULONGLONG copyLength;
};

struct OffloadReadOutput {
    DWORD size;
    DWORD flags;
    ULONGLONG transferLength;
    BYTE token[512];
};

struct OffloadWriteInput {
    DWORD size;
    DWORD flags;
    ULONGLONG fileOffset;
    ULONGLONG copyLength;
    ULONGLONG transferOffset;
    BYTE token[512];
};

struct OffloadWriteOutput {
    DWORD size;
    DWORD flags;
    ULONGLONG lengthWritten;
};

// ---- The limits of the chain ----------------------------------------------------------

const ULONGLONG KIB = 1024, MIB = 1024 * KIB, GIB = 1024 * MIB;
const DWORD LOOP_BUFFER_SIZE = static_cast<DWORD>(MIB);
/* Under the documented 4 GiB of one clone, and a multiple of any cluster size. */
const ULONGLONG CLONE_PIECE = GIB;
/* ReFS clusters are 4 KiB or 64 KiB: 64 KiB aligns for both where the volume does not say. */
const DWORD CLONE_ALIGNMENT_UNKNOWN = static_cast<DWORD>(64 * KIB);
/* Unbuffered reads are aligned to this at least, and to the volume's logical sector. */
const DWORD SECTOR_LEAST = static_cast<DWORD>(4 * KIB);

ULONGLONG AlignDown(ULONGLONG value, ULONGLONG unit) {
    return value - value % unit;
}

ULONGLONG AlignUp(ULONGLONG value, ULONGLONG unit) {
    return AlignDown(value + unit - 1, unit);
}

DWORD LastError() {
    const DWORD error = GetLastError();
    return error != ERROR_SUCCESS ? error : ERROR_GEN_FAILURE;
}

/* One control call that moves nothing back but a structure. */
DWORD Control(HANDLE handle, DWORD code, const void* in, DWORD inSize, void* out, DWORD outSize,
              DWORD* returned = NULL) {
    DWORD bytes = 0;
    const BOOL done =
        DeviceIoControl(handle, code, const_cast<void*>(in), inSize, out, outSize, &bytes, NULL);
    const DWORD error = done ? ERROR_SUCCESS : LastError();
    if (returned != NULL)
        *returned = bytes; /* with ERROR_MORE_DATA too: what fitted */
    return error;
}

/* Where the next read or write of a handle goes: the loop moves each handle once a range. */
DWORD MoveTo(HANDLE handle, ULONGLONG offset) {
    LARGE_INTEGER position;
    position.QuadPart = static_cast<LONGLONG>(offset);
    return SetFilePointerEx(handle, position, NULL, FILE_BEGIN) ? ERROR_SUCCESS : LastError();
}

// ---- The system's steps ----------------------------------------------------------------

DWORD Inspect(HANDLE source, ULONGLONG* size, DWORD* attributes) {
    FILE_STANDARD_INFO standard;
    FILE_BASIC_INFO basic;
    if (!GetFileInformationByHandleEx(source, FileStandardInfo, &standard, sizeof standard) ||
        !GetFileInformationByHandleEx(source, FileBasicInfo, &basic, sizeof basic))
        return LastError();
    *size = static_cast<ULONGLONG>(standard.EndOfFile.QuadPart);
    *attributes = basic.FileAttributes;
    return ERROR_SUCCESS;
}

DWORD SetSize(HANDLE target, ULONGLONG size) {
    FILE_END_OF_FILE_INFO end;
    end.EndOfFile.QuadPart = static_cast<LONGLONG>(size);
    if (!SetFileInformationByHandle(target, FileEndOfFileInfo, &end, sizeof end))
        return LastError();
    return ERROR_SUCCESS;
}

DWORD MakeSparse(HANDLE target) {
    FILE_SET_SPARSE_BUFFER sparse;
    sparse.SetSparse = TRUE;
    return Control(target, FSCTL_SET_SPARSE, &sparse, sizeof sparse, NULL, 0);
}

DWORD AllocatedRanges(HANDLE source, ULONGLONG from, ULONGLONG to, Range* ranges, DWORD capacity,
                      DWORD* count, bool* more) {
    FILE_ALLOCATED_RANGE_BUFFER asked;
    asked.FileOffset.QuadPart = static_cast<LONGLONG>(from);
    asked.Length.QuadPart = static_cast<LONGLONG>(to - from);
    FILE_ALLOCATED_RANGE_BUFFER found[64];
    if (capacity > sizeof found / sizeof found[0])
        capacity = sizeof found / sizeof found[0];
    DWORD returned = 0;
    DWORD error = Control(source, FSCTL_QUERY_ALLOCATED_RANGES, &asked, sizeof asked, found,
                          capacity * sizeof found[0], &returned);
    /* A full buffer: ERROR_MORE_DATA, with what fitted. */
    *more = error == ERROR_MORE_DATA;
    if (error == ERROR_MORE_DATA)
        error = ERROR_SUCCESS;
    if (error != ERROR_SUCCESS)
        return error;
    *count = returned / sizeof found[0];
    for (DWORD i = 0; i < *count; ++i) {
        ranges[i].offset = static_cast<ULONGLONG>(found[i].FileOffset.QuadPart);
        ranges[i].length = static_cast<ULONGLONG>(found[i].Length.QuadPart);
    }
    *more = *more || *count == capacity;
    return ERROR_SUCCESS;
}

DWORD TargetSize(HANDLE target, ULONGLONG* size) {
    FILE_STANDARD_INFO standard;
    if (!GetFileInformationByHandleEx(target, FileStandardInfo, &standard, sizeof standard))
        return LastError();
    *size = static_cast<ULONGLONG>(standard.EndOfFile.QuadPart);
    return ERROR_SUCCESS;
}

/* The volume's cluster as ReFS tells it; where it does not, an alignment that suits every ReFS. */
DWORD CloneAlignment(HANDLE source) {
    IntegrityInformation integrity;
    if (Control(source, FSCTL_GET_INTEGRITY_INFORMATION, NULL, 0, &integrity, sizeof integrity) ==
            ERROR_SUCCESS &&
        integrity.clusterSizeInBytes != 0 &&
        (integrity.clusterSizeInBytes & (integrity.clusterSizeInBytes - 1)) == 0)
        return integrity.clusterSizeInBytes;
    return CLONE_ALIGNMENT_UNKNOWN;
}

DWORD ClonePiece(const Copy& copy, ULONGLONG offset, ULONGLONG count) {
    DuplicateExtents extents;
    extents.fileHandle = copy.source;
    extents.sourceFileOffset.QuadPart = static_cast<LONGLONG>(offset);
    extents.targetFileOffset.QuadPart = static_cast<LONGLONG>(offset);
    extents.byteCount.QuadPart = static_cast<LONGLONG>(count);
    return Control(copy.target, FSCTL_DUPLICATE_EXTENTS_TO_FILE, &extents, sizeof extents, NULL, 0);
}

/*
 * The clone: the target's volume must say that it counts references to blocks,
 * and every piece begins and ends on a cluster, except that the file's last
 * cluster is cloned whole where the range ends at the end of the file.
 */
DWORD Clone(Copy& copy, ULONGLONG offset, ULONGLONG length, ULONGLONG* done,
            const char** failedCall) {
    *done = 0;
    if (copy.cluster == 0) {
        /* A volume that does not tell its flags is no volume known to clone. */
        DWORD flags = 0;
        if (!GetVolumeInformationByHandleW(copy.target, NULL, 0, NULL, NULL, &flags, NULL, 0) ||
            (flags & FILE_SUPPORTS_BLOCK_REFCOUNTING) == 0)
            return ERROR_NOT_SUPPORTED;
        copy.cluster = CloneAlignment(copy.source);
    }
    const ULONGLONG cluster = copy.cluster;
    if (offset % cluster != 0)
        return ERROR_INVALID_PARAMETER;
    const ULONGLONG end = offset + length;
    const ULONGLONG aligned = AlignDown(end, cluster);
    *failedCall = "FSCTL_DUPLICATE_EXTENTS_TO_FILE";
    for (ULONGLONG at = offset; at < aligned;) {
        const ULONGLONG count = aligned - at < CLONE_PIECE ? aligned - at : CLONE_PIECE;
        const DWORD error = ClonePiece(copy, at, count);
        if (error != ERROR_SUCCESS)
            return error;
        at += count;
        *done = at - offset;
    }
    if (aligned == end)
        return ERROR_SUCCESS;
    if (end != copy.size)
        return ERROR_INVALID_PARAMETER; /* a tail inside a cluster, not the file's end */
    const DWORD error = ClonePiece(copy, aligned, cluster);
    if (error == ERROR_SUCCESS)
        *done = length;
    return error;
}

/* The server of a file on a share, from its final path "\\?\UNC\server\share\...". */
bool ServerOf(HANDLE file, WCHAR* server, size_t size) {
    WCHAR path[2 * MAX_PATH];
    const DWORD length = GetFinalPathNameByHandleW(file, path, sizeof path / sizeof path[0],
                                                   FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (length == 0 || length >= sizeof path / sizeof path[0] ||
        wcsncmp(path, L"\\\\?\\UNC\\", 8) != 0)
        return false;
    const WCHAR* name = path + 8;
    const WCHAR* after = wcschr(name, L'\\');
    const size_t count = after != NULL ? static_cast<size_t>(after - name) : wcslen(name);
    if (count == 0 || count >= size)
        return false;
    wcsncpy(server, name, count);
    server[count] = L'\0';
    return true;
}

bool OnOneServer(const Copy& copy) {
    WCHAR source[MAX_PATH], target[MAX_PATH];
    return ServerOf(copy.source, source, MAX_PATH) && ServerOf(copy.target, target, MAX_PATH) &&
           CompareStringOrdinal(source, -1, target, -1, TRUE) == CSTR_EQUAL;
}

/*
 * The server-side copy: the server copies from the source that its key names
 * into the target, in requests of 16 chunks of 1 MiB; a server that answers
 * with smaller limits is asked again within them.
 */
DWORD ServerCopy(Copy& copy, ULONGLONG offset, ULONGLONG length, ULONGLONG* done,
                 const char** failedCall) {
    *done = 0;
    if (!OnOneServer(copy))
        return ERROR_NOT_SUPPORTED;
    if (!copy.resumeKeyKnown) {
        ResumeKey key;
        const DWORD error =
            Control(copy.source, FSCTL_SRV_REQUEST_RESUME_KEY, NULL, 0, &key, sizeof key);
        if (error != ERROR_SUCCESS) {
            *failedCall = "FSCTL_SRV_REQUEST_RESUME_KEY";
            return error;
        }
        memcpy(copy.resumeKey, key.key, sizeof copy.resumeKey);
        copy.resumeKeyKnown = true;
    }
    *failedCall = "FSCTL_SRV_COPYCHUNK_WRITE";
    DWORD chunks = CHUNKS_PER_REQUEST, chunkSize = CHUNK_SIZE;
    bool limited = false;
    for (ULONGLONG at = offset, end = offset + length; at < end;) {
        ChunkCopy request;
        memset(&request, 0, sizeof request);
        memcpy(request.sourceKey, copy.resumeKey, sizeof request.sourceKey);
        ULONGLONG asked = 0;
        while (request.chunkCount < chunks && at + asked < end) {
            Chunk& chunk = request.chunks[request.chunkCount++];
            const ULONGLONG left = end - at - asked;
            chunk.sourceOffset.QuadPart = static_cast<LONGLONG>(at + asked);
            chunk.targetOffset.QuadPart = static_cast<LONGLONG>(at + asked);
            chunk.length = static_cast<DWORD>(left < chunkSize ? left : chunkSize);
            asked += chunk.length;
        }
        ChunkResponse response;
        memset(&response, 0, sizeof response);
        DWORD returned = 0;
        const DWORD inSize =
            static_cast<DWORD>(offsetof(ChunkCopy, chunks) + request.chunkCount * sizeof(Chunk));
        const DWORD error = Control(copy.target, FSCTL_SRV_COPYCHUNK_WRITE, &request, inSize,
                                    &response, sizeof response, &returned);
        if (error == ERROR_INVALID_PARAMETER && !limited && response.chunksWritten > 0 &&
            response.chunkBytesWritten > 0 &&
            (response.chunksWritten < chunks || response.chunkBytesWritten < chunkSize)) {
            /* The server's limits: chunks to a request, bytes to a chunk. */
            limited = true;
            chunks = response.chunksWritten < chunks ? response.chunksWritten : chunks;
            chunkSize =
                response.chunkBytesWritten < chunkSize ? response.chunkBytesWritten : chunkSize;
            continue;
        }
        if (error != ERROR_SUCCESS)
            return error;
        if (response.totalBytesWritten == 0 || response.totalBytesWritten > asked)
            return ERROR_NOT_SUPPORTED; /* nothing done: no way on from here */
        at += response.totalBytesWritten;
        *done = at - offset;
    }
    return ERROR_SUCCESS;
}

/* The offloaded transfer: a token of the source's range, written into the target's. */
DWORD Offload(Copy& copy, ULONGLONG offset, ULONGLONG length, ULONGLONG* done,
              const char** failedCall) {
    *done = 0;
    for (ULONGLONG at = offset, end = offset + length; at < end;) {
        OffloadReadInput read;
        memset(&read, 0, sizeof read);
        read.size = sizeof read;
        read.fileOffset = at;
        read.copyLength = end - at;
        OffloadReadOutput token;
        memset(&token, 0, sizeof token);
        DWORD error =
            Control(copy.source, FSCTL_OFFLOAD_READ, &read, sizeof read, &token, sizeof token);
        if (error != ERROR_SUCCESS) {
            *failedCall = "FSCTL_OFFLOAD_READ";
            return error;
        }
        if (token.transferLength == 0 || token.transferLength > end - at)
            return ERROR_NOT_SUPPORTED;
        for (ULONGLONG written = 0; written < token.transferLength;) {
            OffloadWriteInput write;
            write.size = sizeof write;
            write.flags = 0;
            write.fileOffset = at + written;
            write.copyLength = token.transferLength - written;
            write.transferOffset = written;
            memcpy(write.token, token.token, sizeof write.token);
            OffloadWriteOutput result;
            memset(&result, 0, sizeof result);
            error = Control(copy.target, FSCTL_OFFLOAD_WRITE, &write, sizeof write, &result,
                            sizeof result);
            if (error != ERROR_SUCCESS) {
                *failedCall = "FSCTL_OFFLOAD_WRITE";
                return error;
            }
            if (result.lengthWritten == 0 || result.lengthWritten > write.copyLength)
                return ERROR_NOT_SUPPORTED;
            written += result.lengthWritten;
            *done = at + written - offset;
        }
        at += token.transferLength;
    }
    return ERROR_SUCCESS;
}

HANDLE ReopenUnbuffered(HANDLE source) {
    return ReOpenFile(source, GENERIC_READ, SHARE_ALL,
                      FILE_FLAG_NO_BUFFERING | FILE_FLAG_SEQUENTIAL_SCAN);
}

/* The source's handle that the loop reads: unbuffered for a large file, where it can be had. */
HANDLE LoopReader(Copy& copy) {
    if (copy.size < copy.unbufferedLeast)
        return copy.source;
    if (!copy.unbufferedTried) {
        copy.unbufferedTried = true;
        copy.unbuffered = copy.reopenUnbuffered(copy.source);
        FILE_STORAGE_INFO storage;
        copy.sector = SECTOR_LEAST;
        if (copy.unbuffered != INVALID_HANDLE_VALUE &&
            GetFileInformationByHandleEx(copy.source, FileStorageInfo, &storage, sizeof storage) &&
            storage.LogicalBytesPerSector > copy.sector &&
            storage.LogicalBytesPerSector <= LOOP_BUFFER_SIZE &&
            (storage.LogicalBytesPerSector & (storage.LogicalBytesPerSector - 1)) == 0)
            copy.sector = storage.LogicalBytesPerSector;
    }
    /* A source that cannot be reopened unbuffered is read through its own handle. */
    return copy.unbuffered != INVALID_HANDLE_VALUE ? copy.unbuffered : copy.source;
}

/* The loop: 1 MiB at a time, each read and write at its offset. */
DWORD Loop(Copy& copy, ULONGLONG offset, ULONGLONG length, ULONGLONG* done,
           const char** failedCall) {
    *done = 0;
    if (copy.buffer == NULL) {
        copy.buffer = static_cast<BYTE*>(
            VirtualAlloc(NULL, LOOP_BUFFER_SIZE, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
        if (copy.buffer == NULL) {
            *failedCall = "VirtualAlloc";
            return LastError();
        }
    }
    const HANDLE reader = LoopReader(copy);
    const ULONGLONG unit = reader != copy.source ? copy.sector : 1;
    /*
     * Each handle is moved once to where the range starts, then read and written in turn:
     * a read or write at an offset of its own costs a round trip of Wine's server each.
     * Unbuffered reads start on a sector and read whole sectors: the head is passed over.
     */
    const ULONGLONG end = offset + length;
    ULONGLONG at = offset, readFrom = AlignDown(at, unit);
    if (MoveTo(reader, readFrom) != ERROR_SUCCESS || MoveTo(copy.target, at) != ERROR_SUCCESS) {
        *failedCall = "SetFilePointerEx";
        return LastError();
    }
    while (at < end) {
        const ULONGLONG wanted = AlignUp(end, unit) - readFrom;
        const DWORD asked =
            static_cast<DWORD>(wanted < LOOP_BUFFER_SIZE ? wanted : LOOP_BUFFER_SIZE);
        DWORD got = 0;
        if (!ReadFile(reader, copy.buffer, asked, &got, NULL)) {
            *failedCall = "ReadFile";
            return LastError();
        }
        const ULONGLONG skip = at - readFrom;
        if (got <= skip) {
            *failedCall = "ReadFile"; /* the source ends before the size it had */
            return ERROR_HANDLE_EOF;
        }
        ULONGLONG usable = got - skip;
        if (usable > end - at)
            usable = end - at;
        DWORD written = 0;
        if (!WriteFile(copy.target, copy.buffer + skip, static_cast<DWORD>(usable), &written,
                       NULL)) {
            *failedCall = "WriteFile";
            return LastError();
        }
        if (written != usable) {
            *failedCall = "WriteFile";
            return ERROR_WRITE_FAULT;
        }
        at += usable;
        readFrom += got;
        *done = at - offset;
        /* A short read inside the file leaves the unbuffered handle off a sector: move it. */
        if (readFrom % unit != 0 && at < end) {
            readFrom = AlignDown(at, unit);
            if (MoveTo(reader, readFrom) != ERROR_SUCCESS) {
                *failedCall = "SetFilePointerEx";
                return LastError();
            }
        }
    }
    return ERROR_SUCCESS;
}

// ---- The chain -------------------------------------------------------------------------

/* The copy of one range: each transfer in turn takes over where the one before stopped. */
DWORD CopyRange(Copy& copy, const Steps& steps, ULONGLONG offset, ULONGLONG length,
                ULONGLONG* copied, const char** failedCall) {
    ULONGLONG at = offset;
    const ULONGLONG end = offset + length;
    for (int transfer = 0; transfer < TRANSFER_COUNT && at < end; ++transfer) {
        const bool last = transfer == LOOP;
        if (copy.refused[transfer] || (!last && copy.size < steps.chainLeast))
            continue;
        ULONGLONG done = 0;
        const char* call = TransferName(transfer);
        const DWORD error = steps.transfers[transfer](copy, at, end - at, &done, &call);
        if (done > end - at) {
            *failedCall = TransferName(transfer); /* more than it was asked: no copy to trust */
            return ERROR_WRITE_FAULT;
        }
        at += done;
        *copied += done;
        if (error == ERROR_SUCCESS && at != end) {
            *failedCall = TransferName(transfer);
            return ERROR_WRITE_FAULT;
        }
        if (error == ERROR_SUCCESS)
            return ERROR_SUCCESS;
        if (last || !SaysItCannot(error)) {
            *failedCall = call;
            return error;
        }
        copy.refused[transfer] = true;
    }
    return at == end ? ERROR_SUCCESS : ERROR_NOT_SUPPORTED;
}

/* The allocated ranges of a sparse source, a batch at a time; *whole where none can be had. */
DWORD CopyAllocatedRanges(Copy& copy, const Steps& steps, ULONGLONG* planned, ULONGLONG* copied,
                          bool* whole, const char** failedCall) {
    *whole = false;
    Range ranges[64];
    for (ULONGLONG from = 0; from < copy.size;) {
        DWORD count = 0;
        bool more = false;
        const DWORD error = steps.allocatedRanges(copy.source, from, copy.size, ranges,
                                                  sizeof ranges / sizeof ranges[0], &count, &more);
        if (error != ERROR_SUCCESS && from == 0 && SaysItCannot(error)) {
            *whole = true; /* no ranges to be had: the whole file, its holes written out */
            return ERROR_SUCCESS;
        }
        if (error != ERROR_SUCCESS) {
            *failedCall = "FSCTL_QUERY_ALLOCATED_RANGES";
            return error;
        }
        const ULONGLONG asked = from;
        for (DWORD i = 0; i < count; ++i) {
            /* Within what is left, and in order: what goes back or is empty is passed over. */
            ULONGLONG start = ranges[i].offset, stop = ranges[i].offset + ranges[i].length;
            if (start < from)
                start = from;
            if (stop > copy.size)
                stop = copy.size;
            if (stop <= start)
                continue;
            *planned += stop - start;
            const DWORD copyError = CopyRange(copy, steps, start, stop - start, copied, failedCall);
            if (copyError != ERROR_SUCCESS)
                return copyError;
            from = stop;
        }
        /* The next batch from the end of the last range of this one, which must move on. */
        const ULONGLONG last = count > 0 ? ranges[count - 1].offset + ranges[count - 1].length : 0;
        if (last > from)
            from = last < copy.size ? last : copy.size;
        if (!more || count == 0 || from <= asked)
            break;
    }
    return ERROR_SUCCESS;
}

void Release(Copy& copy) {
    if (copy.buffer != NULL)
        VirtualFree(copy.buffer, 0, MEM_RELEASE);
    if (copy.unbuffered != INVALID_HANDLE_VALUE)
        CloseHandle(copy.unbuffered);
    copy.buffer = NULL;
    copy.unbuffered = INVALID_HANDLE_VALUE;
}

DWORD RunChain(Copy& copy, const Steps& steps, const char** failedCall) {
    DWORD error = steps.inspect(copy.source, &copy.size, &copy.attributes);
    if (error != ERROR_SUCCESS) {
        *failedCall = "GetFileInformationByHandleEx";
        return error;
    }
    if (copy.size == 0)
        return ERROR_SUCCESS; /* the temporary file is new and empty already */
    /* Sparse before it is sized: a file that is not sparse gets its clusters with its size. */
    bool sparse = (copy.attributes & FILE_ATTRIBUTE_SPARSE_FILE) != 0;
    if (sparse) {
        error = steps.makeSparse(copy.target);
        if (error != ERROR_SUCCESS && !SaysItCannot(error)) {
            *failedCall = "FSCTL_SET_SPARSE";
            return error;
        }
        sparse = error == ERROR_SUCCESS;
    }
    error = steps.setSize(copy.target, copy.size);
    if (error != ERROR_SUCCESS && !SaysItCannot(error)) {
        *failedCall = "SetFileInformationByHandle";
        return error;
    }
    ULONGLONG planned = 0, copied = 0;
    bool whole = !sparse;
    if (sparse) {
        error = CopyAllocatedRanges(copy, steps, &planned, &copied, &whole, failedCall);
        if (error != ERROR_SUCCESS)
            return error;
    }
    if (whole) {
        planned = copy.size;
        error = CopyRange(copy, steps, 0, copy.size, &copied, failedCall);
        if (error != ERROR_SUCCESS)
            return error;
    }
    /* The size check: what the steps say they copied, and the target's end of file. */
    ULONGLONG targetSize = 0;
    error = steps.targetSize(copy.target, &targetSize);
    *failedCall = "GetFileInformationByHandleEx";
    if (error != ERROR_SUCCESS)
        return error;
    if (copied != planned || targetSize != copy.size)
        return ERROR_WRITE_FAULT;
    *failedCall = "";
    return ERROR_SUCCESS;
}

} // namespace

const char* TransferName(int transfer) {
    switch (transfer) {
    case CLONE: return "FSCTL_DUPLICATE_EXTENTS_TO_FILE";
    case SERVER_COPY: return "FSCTL_SRV_COPYCHUNK_WRITE";
    case OFFLOAD: return "FSCTL_OFFLOAD_WRITE";
    case LOOP: return "WriteFile";
    default: return "?";
    }
}

bool SaysItCannot(DWORD error) {
    switch (error) {
    case ERROR_INVALID_FUNCTION:     /* STATUS_INVALID_DEVICE_REQUEST: no such control here */
    case ERROR_NOT_SUPPORTED:        /* STATUS_NOT_SUPPORTED */
    case ERROR_INVALID_PARAMETER:    /* not aligned, too large, not this kind of file */
    case ERROR_NOT_SAME_DEVICE:      /* a clone across volumes */
    case ERROR_CALL_NOT_IMPLEMENTED: /* a system without the call */
    case ERROR_OFFLOAD_READ_FLT_NOT_SUPPORTED:
    case ERROR_OFFLOAD_WRITE_FLT_NOT_SUPPORTED:
    case ERROR_OFFLOAD_READ_FILE_NOT_SUPPORTED:
    case ERROR_OFFLOAD_WRITE_FILE_NOT_SUPPORTED: return true;
    default: return false;
    }
}

// clang-format off
const Steps SYSTEM_STEPS = {
    Inspect,
    SetSize,
    MakeSparse,
    AllocatedRanges,
    {Clone, ServerCopy, Offload, Loop},
    TargetSize,
    ReopenUnbuffered,
    64 * KIB,  /* chainLeast: as the Linux layer's clone, from 64 KiB */
    256 * MIB, /* unbufferedLeast */
};
// clang-format on

DWORD CopyWithSteps(HANDLE source, HANDLE target, const Steps& steps, const char** failedCall) {
    Copy copy;
    memset(&copy, 0, sizeof copy);
    copy.source = source;
    copy.target = target;
    copy.unbuffered = INVALID_HANDLE_VALUE;
    copy.unbufferedLeast = steps.unbufferedLeast;
    copy.reopenUnbuffered = steps.reopenUnbuffered;
    const DWORD error = RunChain(copy, steps, failedCall);
    Release(copy);
    return error;
}

} // namespace copysteps

DWORD CopyByHandles(HANDLE source, HANDLE target, const char** failedCall) {
    return copysteps::CopyWithSteps(source, target, copysteps::SYSTEM_STEPS, failedCall);
}
