#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Counts the calls that one module made in a Wine relay trace, by the callers' addresses.

    winecalls.py TRACE MODULE.dll > calls.json

TRACE is the standard error of a program run with WINEDEBUG=+relay,+loaddll: loaddll
says where the module was loaded, relay logs every call into Wine's own DLLs with the
address it returns to. A call whose return address lies in the module's image is the
module's. The image's size is read from MODULE.dll's PE header. Prints the counts as
JSON: the Win32 calls (kernel32, kernelbase, advapi32, ntdll), the C runtime's, and each
call by name.
"""
import collections
import json
import os
import re
import struct
import sys

WIN32 = ("kernel32", "kernelbase", "advapi32", "ntdll")
CRT = ("msvcrt", "ucrtbase")


def image_size(path):
    with open(path, "rb") as module:
        data = module.read(4096)
    header = struct.unpack_from("<I", data, 0x3C)[0]
    if data[header:header + 4] != b"PE\0\0":
        sys.exit(f"winecalls.py: {path} is no PE image")
    optional = header + 24
    return struct.unpack_from("<I", data, optional + 56)[0]  # SizeOfImage, PE32 and PE32+


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    trace, module = sys.argv[1], sys.argv[2]
    size = image_size(module)
    name = "\\" + os.path.basename(module).lower()
    base = None
    calls = collections.Counter()
    loaded = re.compile(r'loaddll.*Loaded L"([^"]*)" at ([0-9A-Fa-f]+)')
    call = re.compile(r"^[0-9a-f]+:Call ([A-Za-z0-9_]+)\.([A-Za-z0-9_]+)\(.*\) ret=([0-9a-f]+)$")
    with open(trace, errors="replace") as lines:
        for line in lines:
            found = loaded.search(line)
            if found and found.group(1).lower().replace("\\\\", "\\").endswith(name):
                base = int(found.group(2), 16)
                continue
            made = call.match(line.rstrip("\n"))
            if made and base is not None and base <= int(made.group(3), 16) < base + size:
                calls[made.group(1).lower() + "." + made.group(2)] += 1
    if base is None:
        sys.exit(f"winecalls.py: the trace never loads {module}")
    by_dll = lambda dlls: sum(n for call, n in calls.items() if call.split(".")[0] in dlls)
    print(json.dumps({"win32": by_dll(WIN32), "crt": by_dll(CRT),
                      "calls": dict(calls.most_common())}, indent=1))


if __name__ == "__main__":
    main()
