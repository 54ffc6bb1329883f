/* SPDX-License-Identifier: MIT */
/*
 * Counts the heap allocations that a thread makes while it asks for it, and
 * remembers who asked: this program's malloc, calloc and realloc take the
 * place of the C library's for every module in the process (the library is
 * built to be replaced so) and pass each call on to it.
 */
#include "heap_count.h"

#include <stddef.h>

extern void* __libc_malloc(size_t size);
extern void* __libc_calloc(size_t count, size_t size);
extern void* __libc_realloc(void* block, size_t size);

static _Thread_local int counting;
static _Thread_local const void* callers[HEAPCOUNT_MAX_CALLERS];
static _Thread_local size_t callerCount;
static _Thread_local size_t allocationCount;

static void Note(const void* caller) {
    if (!counting)
        return;
    if (callerCount < HEAPCOUNT_MAX_CALLERS)
        callers[callerCount++] = caller;
    ++allocationCount;
}

void* malloc(size_t size) {
    Note(__builtin_return_address(0));
    return __libc_malloc(size);
}

void* calloc(size_t count, size_t size) {
    Note(__builtin_return_address(0));
    return __libc_calloc(count, size);
}

void* realloc(void* block, size_t size) {
    Note(__builtin_return_address(0));
    return __libc_realloc(block, size);
}

void HeapCountStart(void) {
    callerCount = 0;
    allocationCount = 0;
    counting = 1;
}

size_t HeapCountStop(const void*** firstCallers, size_t* callersKept) {
    counting = 0;
    *firstCallers = callers;
    *callersKept = callerCount;
    return allocationCount;
}
