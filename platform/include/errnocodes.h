/* SPDX-License-Identifier: MIT */
/*
 * The Windows code of an errno value, by the errno list of win32errors.h.
 * The Linux layer and the Windows C runtime's wrappers both look codes up
 * here. Include it after win32layer.h, which gives the codes their values.
 */
#ifndef ERRNOCODES_H
#define ERRNOCODES_H

#include "win32errors.h"

namespace errnocodes {

/* ERROR_UNIDENTIFIED_ERROR for an errno value that the list lacks, and for 0. */
inline DWORD ErrorOfErrno(int err) {
    // A switch also fails to build when the list names one errno value twice.
    switch (err) {
#define ERRNOCODES_CASE(err, error)                                                                \
    case err: return error;
        WIN32LAYER_ERRNO_CODES(ERRNOCODES_CASE)
#undef ERRNOCODES_CASE
    }
    return ERROR_UNIDENTIFIED_ERROR;
}

} // namespace errnocodes

#endif /* ERRNOCODES_H */
