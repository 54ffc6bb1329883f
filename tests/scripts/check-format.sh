#!/bin/sh
# SPDX-License-Identifier: MIT
# The project's C and C++ sources keep the repository's .clang-format.
#
#   check-format.sh CLANG_FORMAT SOURCE_DIR
set -eu
cd "$2"
find Main common platform standins host tests bench \
    \( -name '*.c' -o -name '*.cpp' -o -name '*.h' \) -print | xargs "$1" --dry-run --Werror
