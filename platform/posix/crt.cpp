// The C runtime's streams with Windows' reporting: a failed open, flush or
// close leaves its reason in the last-error value as well as in errno.
#include "layer.h"

#include <errno.h>

extern "C" FILE* crt_fopen(const char* path, const char* mode) {
    if (path == nullptr || mode == nullptr) {
        layer::FailForPath(ENOENT, path);
        errno = EINVAL;
        return nullptr;
    }
    FILE* stream = fopen(path, mode);
    if (stream == nullptr)
        layer::FailForPath(errno, path);
    return stream;
}

extern "C" int crt_fflush(FILE* stream) {
    const int result = fflush(stream);
    if (result != 0)
        layer::FailWithErrno(errno);
    return result;
}

extern "C" int crt_fclose(FILE* stream) {
    const int result = fclose(stream);
    if (result != 0)
        layer::FailWithErrno(errno);
    return result;
}
