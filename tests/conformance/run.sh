#!/bin/sh
# SPDX-License-Identifier: MIT
# Runs the conformance table: asks the program which files each row needs,
# makes them in a fresh scratch folder with this machine's own tools (the
# same kinds of file for the layer's build and for a Windows build under
# Wine), then runs the table there.
#   run.sh SCRATCH PROGRAM-COMMAND...
# A Windows program sees SCRATCH through Wine's drive Z:.
set -eu
scratch=$1
shift
rm -rf "$scratch"
mkdir -p "$scratch"
"$@" --plan >"$scratch/plan.txt"
tr -d '\r' <"$scratch/plan.txt" >"$scratch/plan"
while read -r kind path; do
    at=$scratch/$path
    case $kind in
    row) mkdir -p "$at" ;;
    file) printf old >"$at" ;;
    source) printf new >"$at" ;;
    readonly) printf old >"$at" && chmod 0444 "$at" ;;
    folder) mkdir "$at" ;;
    readonlyfolder) mkdir "$at" && chmod 0555 "$at" ;;
    link) printf linked >"$at.linked" && ln -s "$(basename "$at").linked" "$at" ;;
    fifo) mkfifo "$at" ;;
    device) mknod "$at" c 1 3 2>/dev/null || true ;; # a twin of /dev/null; only root may make one
    *) echo "unknown kind $kind in the plan" >&2 && exit 2 ;;
    esac
done <"$scratch/plan"
as_root=0
[ "$(id -u)" -ne 0 ] || as_root=1
status=0
BRACKWATER_CONFORMANCE_AS_ROOT=$as_root "$@" "$scratch" || status=$?
chmod -R u+w "$scratch" 2>/dev/null || true
exit $status
