/* SPDX-License-Identifier: MIT */
/* Heap allocations of the calling thread between start and stop, with their callers. */
#ifndef BRACKWATER_BENCH_HEAPCOUNT_H
#define BRACKWATER_BENCH_HEAPCOUNT_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

#define HEAPCOUNT_MAX_CALLERS 256

void HeapCountStart(void);
/* The number of allocations; the return addresses of the first HEAPCOUNT_MAX_CALLERS. */
size_t HeapCountStop(const void*** firstCallers, size_t* callersKept);

#ifdef __cplusplus
}
#endif

#endif
