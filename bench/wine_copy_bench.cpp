// SPDX-License-Identifier: MIT
// The Windows copy by handles under Wine against Wine's own CopyFileA of the same file, in
// the same folder, round by round: a 4 KiB and a 256 MiB file. Wine answers the clone, the
// server-side copy and the offload as not supported, so what is compared is the chain's loop
// (1 MiB, with its steps' questions first) against Wine's 64 KiB loop: what the chain adds on
// a volume that has none of them, never what Windows' own copy does.
//
//   wine64 wine_copy_bench.exe FOLDER REPETITIONS OUT.json
//
// Writes the medians in the form of Google Benchmark's JSON, which bench/report.py reads.
#include "copy.h"

#include <windows.h>

#include <algorithm>
#include <stdio.h>
#include <stdlib.h>
#include <string>
#include <vector>

namespace {

double Now() {
    LARGE_INTEGER counter, frequency;
    QueryPerformanceCounter(&counter);
    QueryPerformanceFrequency(&frequency);
    return static_cast<double>(counter.QuadPart) / static_cast<double>(frequency.QuadPart);
}

double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const size_t middle = values.size() / 2;
    return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

bool MakeFile(const std::string& path, ULONGLONG size) {
    HANDLE file = CreateFileA(path.c_str(), GENERIC_WRITE, 0, NULL, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, NULL);
    if (file == INVALID_HANDLE_VALUE)
        return false;
    std::string block(1 << 20, '\0');
    for (size_t i = 0; i < block.size(); ++i)
        block[i] = static_cast<char>(i * 7 + 3);
    bool ok = true;
    for (ULONGLONG at = 0; ok && at < size; at += block.size()) {
        const DWORD count = static_cast<DWORD>(std::min<ULONGLONG>(block.size(), size - at));
        DWORD written = 0;
        ok = WriteFile(file, block.data(), count, &written, NULL) && written == count;
    }
    return CloseHandle(file) && ok;
}

// The driver's copy: the source opened for reading, the target as the temporary file is
// opened (write, delete, attributes; no sharing), the copy between the two handles.
bool ByHandles(const std::string& source, const std::string& target) {
    HANDLE in = CreateFileA(source.c_str(), GENERIC_READ,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, NULL,
                            OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, NULL);
    HANDLE out = CreateFileA(target.c_str(), GENERIC_WRITE | DELETE | FILE_READ_ATTRIBUTES, 0, NULL,
                             CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
    const char* call = "";
    const bool ok = in != INVALID_HANDLE_VALUE && out != INVALID_HANDLE_VALUE &&
                    CopyByHandles(in, out, &call) == ERROR_SUCCESS;
    if (in != INVALID_HANDLE_VALUE)
        CloseHandle(in);
    if (out != INVALID_HANDLE_VALUE)
        CloseHandle(out);
    return ok;
}

bool ByCopyFile(const std::string& source, const std::string& target) {
    return CopyFileA(source.c_str(), target.c_str(), FALSE) != FALSE;
}

struct Result {
    std::string name;
    double ours = 0, reference = 0, ratio = 0;
};

// Rounds of both ways in turn, each round starting with the other; medians of the rounds.
bool Measure(const std::string& folder, ULONGLONG size, int rounds, int copiesPerRound,
             Result* result) {
    const std::string source = folder + "\\wine-source-" + std::to_string(size);
    const std::string target = folder + "\\wine-target";
    if (!MakeFile(source, size))
        return false;
    std::vector<double> ours, theirs, ratios;
    for (int round = 0; round < rounds; ++round) {
        double seconds[2] = {0, 0};
        for (int turn = 0; turn < 2; ++turn) {
            const int way = (round + turn) % 2;
            const double from = Now();
            for (int copy = 0; copy < copiesPerRound; ++copy)
                if (!(way == 0 ? ByHandles(source, target) : ByCopyFile(source, target)))
                    return false;
            seconds[way] = (Now() - from) / copiesPerRound;
            DeleteFileA(target.c_str());
        }
        ours.push_back(seconds[0]);
        theirs.push_back(seconds[1]);
        ratios.push_back(seconds[0] / seconds[1]);
    }
    DeleteFileA(source.c_str());
    result->ours = Median(ours);
    result->reference = Median(theirs);
    result->ratio = Median(ratios);
    return true;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        fprintf(stderr, "usage: wine_copy_bench FOLDER REPETITIONS OUT.json\n");
        return 2;
    }
    const std::string folder = argv[1];
    const int repetitions = atoi(argv[2]) > 0 ? atoi(argv[2]) : 7;
    const struct {
        const char* name;
        ULONGLONG size;
        int copiesPerRound;
    } cases[] = {
        {"wine_copy/4KiB",   4096,         200},
        {"wine_copy/256MiB", 256ull << 20, 1  },
    };
    FILE* out = fopen(argv[3], "w");
    if (out == NULL)
        return 1;
    fprintf(out, "{\n  \"context\": {\"wine_copy_repetitions\": %d},\n  \"benchmarks\": [\n",
            repetitions);
    bool first = true;
    for (const auto& c : cases) {
        Result result;
        if (!Measure(folder, c.size, repetitions, c.copiesPerRound, &result)) {
            fprintf(stderr, "wine_copy_bench: %s failed: error %lu\n", c.name, GetLastError());
            fclose(out);
            return 1;
        }
        fprintf(out,
                "%s    {\"run_name\": \"%s\", \"run_type\": \"aggregate\", "
                "\"aggregate_name\": \"median\", \"repetitions\": %d, \"real_time\": %.9f, "
                "\"time_unit\": \"s\", \"copy_by_handles_ms\": %.6f, \"copyfile_ms\": %.6f, "
                "\"ratio_vs_copyfile\": %.6f}",
                first ? "" : ",\n", c.name, repetitions, result.ours, result.ours * 1e3,
                result.reference * 1e3, result.ratio);
        first = false;
    }
    fprintf(out, "\n  ]\n}\n");
    return fclose(out) == 0 ? 0 : 1;
}
