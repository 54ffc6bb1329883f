/* SPDX-License-Identifier: MIT */
/*
 * The Windows copy by handles: what the system's own copy would give, on the
 * two handles that the request's checks judged, no path opened again.
 *
 * The driver sees one function. A build that defines BRACKWATER_COPY_STEPS
 * (copy.cpp itself, and the tests) sees the engine's steps as well: the table
 * that the engine calls, which a test passes in its own form to refuse or
 * shorten a step. The release build's table is constant data; no state of
 * the driver changes it at run time.
 */
#ifndef BRACKWATER_MAIN_WINDOWS_COPY_H
#define BRACKWATER_MAIN_WINDOWS_COPY_H

#include <windows.h>

/*
 * Copies the source, open for reading, into the target, open for writing (the
 * temporary file, which shares nothing and need not be readable). The chain,
 * each step falling back to the next where the volume or the server says that
 * it cannot, from the offset where it stopped:
 *
 *  1. a sparse source gets a sparse target (FSCTL_SET_SPARSE), before the target
 *     gets the source's size, which is set first of all that is copied;
 *  2. of a sparse source only its allocated ranges are copied
 *     (FSCTL_QUERY_ALLOCATED_RANGES);
 *  3. each range, for a source of 64 KiB or more: a clone on a volume with
 *     FILE_SUPPORTS_BLOCK_REFCOUNTING (FSCTL_DUPLICATE_EXTENTS_TO_FILE, in
 *     cluster-aligned pieces of 1 GiB); a server-side copy when both files lie
 *     on one SMB server (FSCTL_SRV_REQUEST_RESUME_KEY, then
 *     FSCTL_SRV_COPYCHUNK_WRITE); an offloaded transfer (FSCTL_OFFLOAD_READ,
 *     FSCTL_OFFLOAD_WRITE);
 *  4. whatever is left: a loop of 1 MiB reads and writes, each handle moved once a range, the
 *     source read unbuffered from 256 MiB on (a handle that ReOpenFile makes
 *     of the source's own, with FILE_FLAG_NO_BUFFERING).
 *
 * At the end the bytes that the steps say they copied are the ranges' sum, and
 * the target's size is the source's. ERROR_SUCCESS, or the reason with the
 * call that failed in *failedCall.
 */
DWORD CopyByHandles(HANDLE source, HANDLE target, const char** failedCall);

#ifdef BRACKWATER_COPY_STEPS
namespace copysteps {

/* A range of the source, copied to the same offset of the target. */
struct Range {
    ULONGLONG offset;
    ULONGLONG length;
};

/* The transfer steps, in the order that the chain asks them. */
enum Transfer { CLONE, SERVER_COPY, OFFLOAD, LOOP, TRANSFER_COUNT };

const char* TransferName(int transfer);

/* What one copy knows while it runs: its handles, and what its steps found out. */
struct Copy {
    HANDLE source;
    HANDLE target;
    ULONGLONG size;               /* the source's size when the copy began: the target's */
    DWORD attributes;             /* the source's attributes then */
    bool refused[TRANSFER_COUNT]; /* said that it cannot: not asked again in this copy */
    /* The steps' own, made when first needed and released at the end. */
    BYTE* buffer;      /* the loop's 1 MiB, sector-aligned */
    HANDLE unbuffered; /* the source reopened with FILE_FLAG_NO_BUFFERING, or none */
    bool unbufferedTried;
    DWORD sector;                              /* the unbuffered reads' alignment */
    ULONGLONG unbufferedLeast;                 /* the table's, for the loop */
    HANDLE (*reopenUnbuffered)(HANDLE source); /* the table's, for the loop */
    DWORD cluster;      /* the clone's alignment, once the volume said it clones; else 0 */
    BYTE resumeKey[24]; /* the server's key of the source */
    bool resumeKeyKnown;
};

/*
 * One transfer: [offset, offset + length) of the source to the same place of
 * the target. ERROR_SUCCESS when all of it is done. A code for which
 * SaysItCannot holds when the volume or the server cannot (the next step takes
 * over from where *done says that this one stopped); any other code is the
 * copy's failure, with the call in *failedCall.
 */
typedef DWORD (*TransferStep)(Copy& copy, ULONGLONG offset, ULONGLONG length, ULONGLONG* done,
                              const char** failedCall);

/*
 * The engine's steps. Each answers ERROR_SUCCESS or the system's reason; for
 * setSize, makeSparse and allocatedRanges a reason for which SaysItCannot
 * holds means: go on without (no pre-sizing, a dense target, the whole file
 * as one range).
 */
struct Steps {
    /* The source's size and attributes (GetFileInformationByHandleEx, two classes). */
    DWORD (*inspect)(HANDLE source, ULONGLONG* size, DWORD* attributes);
    /* The target's end of file (SetFileInformationByHandle, FileEndOfFileInfo). */
    DWORD (*setSize)(HANDLE target, ULONGLONG size);
    /* The target made sparse (FSCTL_SET_SPARSE). */
    DWORD (*makeSparse)(HANDLE target);
    /*
     * The source's allocated ranges in [from, to), at most capacity of them
     * (FSCTL_QUERY_ALLOCATED_RANGES); *more when others follow the last.
     */
    DWORD(*allocatedRanges)
    (HANDLE source, ULONGLONG from, ULONGLONG to, Range* ranges, DWORD capacity, DWORD* count,
     bool* more);
    TransferStep transfers[TRANSFER_COUNT];
    /* The target's end of file at the end (GetFileInformationByHandleEx, FileStandardInfo). */
    DWORD (*targetSize)(HANDLE target, ULONGLONG* size);
    /*
     * The source's own handle opened again, with FILE_FLAG_NO_BUFFERING
     * (ReOpenFile); INVALID_HANDLE_VALUE where it cannot be, and the loop reads
     * through the source's handle as it is.
     */
    HANDLE (*reopenUnbuffered)(HANDLE source);
    /* A source smaller than this goes to the loop alone. */
    ULONGLONG chainLeast;
    /* The loop reads a source of this size or more unbuffered. */
    ULONGLONG unbufferedLeast;
};

/* The system's steps: the table that CopyByHandles uses. */
extern const Steps SYSTEM_STEPS;

/* The answers of a volume or a server that cannot do a step (not supported, invalid parameter). */
bool SaysItCannot(DWORD error);

/* CopyByHandles with the steps given. */
DWORD CopyWithSteps(HANDLE source, HANDLE target, const Steps& steps, const char** failedCall);

} // namespace copysteps
#endif

#endif
