// SPDX-License-Identifier: MIT
// Share modes among the handles of this process.
//
// Windows judges every open of a file against the access and share mode of
// each handle already open on it (CreateFile, dwShareMode), and keeps that
// state in its kernel. Linux keeps none, so the layer keeps it for the
// handles it made: one record per descriptor, in a table indexed by the
// descriptor, and the records of one file chained in the shard that the
// file's identity (device and inode) falls into. This is the process-wide
// state of the Win32 stand-in, where Windows has it; the driver itself keeps
// none.
//
// What it costs: no system call (the identity comes from the fstat that
// every open makes anyway), and one uncontended lock of a shard for a claim
// and one for a release: the files of different requests fall into
// different shards. A record of a descriptor closed behind the layer's back
// (close() on a descriptor of crt_open_osfhandle) is found stale when the
// kernel gives that descriptor out again, and dropped then.
#include "sharemodes.h"

#include <atomic>
#include <mutex>
#include <new>

namespace {

// What an open does to the file, as the share mode judges it.
const unsigned READS = 1, WRITES = 2, DELETES = 4;

const unsigned SHARDS = 64;
const int PAGE_RECORDS = 1024; // descriptors per page of the table
const int PAGES = 1024;        // descriptors beyond 1024 * 1024 are not judged
const int NONE = -1;

struct Record {
    dev_t device = 0;
    ino_t index = 0;
    unsigned does = 0;            // READS, WRITES, DELETES
    unsigned shares = 0;          // the same bits: what other handles may do
    int next = NONE;              // the next descriptor in the shard's chain
    std::atomic<int> shard{NONE}; // the chain that holds this record; NONE when unclaimed
};

struct Shard {
    std::mutex lock;
    int first = NONE;
};

Shard shards[SHARDS];

// The first page is static, so that a process with fewer than 1024
// descriptors never allocates; the others are made on first use and kept
// for the process's life.
Record firstPage[PAGE_RECORDS];
std::atomic<Record*> pages[PAGES] = {};

Record* RecordOf(int fd, bool make) {
    if (fd < 0 || fd >= PAGE_RECORDS * PAGES)
        return nullptr;
    if (fd < PAGE_RECORDS)
        return &firstPage[fd];
    std::atomic<Record*>& slot = pages[fd / PAGE_RECORDS];
    Record* page = slot.load(std::memory_order_acquire);
    if (page == nullptr && make) {
        Record* made = new (std::nothrow) Record[PAGE_RECORDS];
        if (made == nullptr)
            return nullptr;
        if (slot.compare_exchange_strong(page, made, std::memory_order_acq_rel))
            page = made;
        else
            delete[] made; // another thread made it first: page holds its page
    }
    return page == nullptr ? nullptr : &page[fd % PAGE_RECORDS];
}

unsigned ShardOf(dev_t device, ino_t index) {
    const unsigned long long mixed =
        (static_cast<unsigned long long>(index) ^ (static_cast<unsigned long long>(device) << 17)) *
        0x9E3779B97F4A7C15ull;
    return static_cast<unsigned>(mixed >> 58) % SHARDS;
}

unsigned DoesOf(DWORD access) {
    return ((access & GENERIC_READ) != 0 ? READS : 0) |
           ((access & GENERIC_WRITE) != 0 ? WRITES : 0) | ((access & DELETE) != 0 ? DELETES : 0);
}

unsigned SharesOf(DWORD shareMode) {
    return ((shareMode & FILE_SHARE_READ) != 0 ? READS : 0) |
           ((shareMode & FILE_SHARE_WRITE) != 0 ? WRITES : 0) |
           ((shareMode & FILE_SHARE_DELETE) != 0 ? DELETES : 0);
}

// Two opens of one file agree when each shares what the other does. An open
// that does nothing to the data takes no part (Windows counts it nowhere).
bool Conflict(const Record& held, unsigned does, unsigned shares) {
    if (held.does == 0 || does == 0)
        return false;
    return (does & ~held.shares) != 0 || (held.does & ~shares) != 0;
}

// Takes the record at fd out of its shard's chain, if it is on one.
void Unchain(int fd, Record& record) {
    const int shardNumber = record.shard.load(std::memory_order_acquire);
    if (shardNumber == NONE)
        return;
    Shard& shard = shards[shardNumber];
    std::lock_guard<std::mutex> held(shard.lock);
    for (int* link = &shard.first; *link != NONE; link = &RecordOf(*link, false)->next)
        if (*link == fd) {
            *link = record.next;
            break;
        }
    record.next = NONE;
    record.shard.store(NONE, std::memory_order_release);
}

} // namespace

namespace layer {

int ClaimShare(int fd, const struct stat& file, DWORD access, DWORD shareMode) {
    Record* record = RecordOf(fd, true);
    if (record == nullptr)
        return 0; // beyond the table (or no memory for its page): not judged
    // The kernel gave fd out again: a record still there is of a descriptor
    // closed behind the layer's back.
    Unchain(fd, *record);
    const unsigned does = DoesOf(access), shares = SharesOf(shareMode);
    const unsigned shardNumber = ShardOf(file.st_dev, file.st_ino);
    Shard& shard = shards[shardNumber];
    std::lock_guard<std::mutex> held(shard.lock);
    for (int other = shard.first; other != NONE;) {
        const Record& holder = *RecordOf(other, false);
        if (holder.device == file.st_dev && holder.index == file.st_ino &&
            Conflict(holder, does, shares))
            return ETXTBSY;
        other = holder.next;
    }
    record->device = file.st_dev;
    record->index = file.st_ino;
    record->does = does;
    record->shares = shares;
    record->next = shard.first;
    shard.first = fd;
    record->shard.store(static_cast<int>(shardNumber), std::memory_order_release);
    return 0;
}

void ReleaseShare(int fd) {
    if (Record* record = RecordOf(fd, false))
        Unchain(fd, *record);
}

bool ClaimedFile(int fd, struct stat* file) {
    Record* record = RecordOf(fd, false);
    if (record == nullptr)
        return false;
    const int shardNumber = record->shard.load(std::memory_order_acquire);
    if (shardNumber == NONE)
        return false;
    std::lock_guard<std::mutex> held(shards[shardNumber].lock);
    file->st_dev = record->device;
    file->st_ino = record->index;
    return true;
}

} // namespace layer
