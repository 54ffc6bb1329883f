#!/bin/sh
# SPDX-License-Identifier: MIT
# The files that the memcheck requests work on: a temporary folder, a shared
# folder that everyone may write, a readable source and an empty file.
#
#   memcheck-files.sh WORK
set -eu
work=$1

rm -rf "$work"
mkdir -p "$work/temp" "$work/shared"
chmod 777 "$work/shared"
echo content >"$work/source"
chmod 644 "$work/source"
: >"$work/existing"
