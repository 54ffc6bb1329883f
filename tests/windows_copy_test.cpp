// SPDX-License-Identifier: MIT
// The Windows copy by handles (Main/windows/copy.h), its chain of steps under
// Wine: Wine answers the clone, the server-side copy and the offload as not
// supported, as a volume without them does, so the real steps show the
// fallback order; a table of steps of the test's own refuses, shortens, fails
// or misreports one step at a time, and answers allocated ranges for holes,
// which Wine's volumes do not keep.
#define BRACKWATER_COPY_STEPS
#include "copy.h"

#include "driver_host.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <string>
#include <vector>

namespace {

using namespace copysteps;

// ---- A table that records each step and does what the test planned --------------------

struct Recorded {
    // For a transfer this is "transfer:" plus the name from Name(); the other steps are noted
    // under their bare names. Tests compare these strings, so the spelling matters.
    std::string step;
    // What length holds depends on the step: the bytes asked for in a transfer, the size in
    // inspect and setSize, and to minus from in allocatedRanges. Only transfers fill in done; Note
    // leaves it at 0.
    ULONGLONG offset = 0, length = 0, done = 0;
    DWORD result = 0;
};

// What a step does instead of, or besides, the system's.
struct Plan {
    // A kind works only where a recorded step looks for it: inspect heeds SPARSE, setSize and
    // makeSparse heed REFUSE, and allocatedRanges heeds REFUSE and RANGES. With another kind those
    // steps run the system's step as if the plan were REAL.
    enum Kind {
        REAL,      // the system's step
        REFUSE,    // says it cannot (ERROR_NOT_SUPPORTED) having done nothing
        SHORTEN,   // copies the first `by` bytes (through the system's loop), then says it cannot
        FAIL,      // fails with `error`, having done nothing
        OVERCLAIM, // the system's step, then says it did one byte more than it was asked
        LIE,       // says it did all, having done only the first `by` bytes
        SPARSE,    // inspect: the source's attributes with FILE_ATTRIBUTE_SPARSE_FILE
        RANGES,    // allocatedRanges: the ranges given, one a call
    } kind = REAL;
    // SHORTEN returns this too, once its partial copy has succeeded. Setting it to ERROR_SUCCESS
    // turns a shortened step into one that says it finished early.
    DWORD error = ERROR_NOT_SUPPORTED;
    // Counted from the offset the step is handed, not from the start of the file, and capped at
    // the length asked for.
    ULONGLONG by = 0;
    // Must be in ascending order, because RecordedRanges hands out the first entry that ends after
    // the position asked from.
    std::vector<Range> ranges;
};

struct Recorder;
// The step table holds plain function pointers with no context argument, so the recording
// functions find their recorder here. Only one Recorder may be alive at a time: a second would
// take the calls of the first, and its destructor would leave the pointer null.
Recorder* current = nullptr;

struct Recorder {
    std::vector<Recorded> calls;
    // Indexed by the step's own constant, CLONE to LOOP, the same index that
    // SYSTEM_STEPS.transfers takes.
    Plan transfers[TRANSFER_COUNT];
    Plan inspect, setSize, makeSparse, ranges;
    // Starts as a copy of the system's table, and the constructor then swaps in the recording
    // functions. The members it leaves alone, such as reopenUnbuffered and unbufferedLeast, stay
    // the system's until a test sets them.
    Steps steps = SYSTEM_STEPS;

    Recorder();
    ~Recorder() { current = nullptr; }

    // Picks out the transfers by their name prefix and keeps their order, so a test can index them
    // without counting the inspect, size and range calls between them.
    std::vector<Recorded> Transfers() const {
        std::vector<Recorded> only;
        for (const Recorded& call : calls)
            if (call.step.rfind("transfer:", 0) == 0)
                only.push_back(call);
        return only;
    }
    int CountOf(const std::string& step) const {
        int count = 0;
        for (const Recorded& call : calls)
            count += call.step == step ? 1 : 0;
        return count;
    }

    // Carries out the plan for one transfer step and records the outcome. The refusing and failing
    // plans leave failedCall untouched, so a call name that a test then sees was supplied by the
    // chain and not by this table.
    DWORD Transfer(int which, Copy& copy, ULONGLONG offset, ULONGLONG length, ULONGLONG* done,
                   const char** failedCall) {
        const Plan& plan = transfers[which];
        // Taken from SYSTEM_STEPS and not from steps, whose entries lead back into this method and
        // would recurse without end.
        const TransferStep real = SYSTEM_STEPS.transfers[which];
        DWORD result = ERROR_SUCCESS;
        *done = 0;
        switch (plan.kind) {
        // REFUSE and FAIL do the same thing here. What sets them apart is the error code, which
        // the chain judges with SaysItCannot.
        case Plan::REFUSE: result = plan.error; break;
        case Plan::FAIL: result = plan.error; break;
        case Plan::SHORTEN: {
            // The system's loop does the partial copy whichever step is being played, so the bytes
            // really land in the target even on a volume that cannot clone or offload. With by =
            // 300001 and a longer length, exactly 300001 bytes are asked for.
            result = SYSTEM_STEPS.transfers[LOOP](copy, offset, plan.by < length ? plan.by : length,
                                                  done, failedCall);
            // A genuine failure of the loop is kept, so that it shows up in the test instead of
            // being hidden behind the planned error.
            if (result == ERROR_SUCCESS)
                result = plan.error;
            break;
        }
        case Plan::OVERCLAIM:
            // The real step runs first because it writes done itself; the false count has to
            // overwrite it afterwards.
            result = real(copy, offset, length, done, failedCall);
            *done = length + 1;
            break;
        case Plan::LIE:
            // The loop's own result is returned, normally success, while done claims the full
            // length. Only a look at the target itself can reveal the missing bytes.
            result = SYSTEM_STEPS.transfers[LOOP](copy, offset, plan.by < length ? plan.by : length,
                                                  done, failedCall);
            *done = length;
            break;
        default: result = real(copy, offset, length, done, failedCall); break;
        }
        // Recorded after the step has run, so done and result are what the chain is about to see,
        // false claims included.
        calls.push_back({std::string("transfer:") + Name(which), offset, length, *done, result});
        return result;
    }

    static const char* Name(int which) {
        // The order must match the values of CLONE, SERVER_COPY, OFFLOAD and LOOP, since the
        // step's constant is the index. The tests' expected strings are built from these names.
        static const char* const names[] = {"clone", "server copy", "offload", "loop"};
        return names[which];
    }

    void Note(const char* step, ULONGLONG offset, ULONGLONG length, DWORD result) {
        calls.push_back({step, offset, length, 0, result});
    }
};

// One instance per step, because the function pointer has no room for an argument that says which
// step was called. The template argument carries the index instead.
template <int WHICH>
DWORD TransferOf(Copy& copy, ULONGLONG offset, ULONGLONG length, ULONGLONG* done,
                 const char** failedCall) {
    return current->Transfer(WHICH, copy, offset, length, done, failedCall);
}

DWORD RecordedInspect(HANDLE source, ULONGLONG* size, DWORD* attributes) {
    // The real inspection runs first, so size and the other attributes are the file's own and the
    // plan only adds the sparse bit.
    DWORD result = SYSTEM_STEPS.inspect(source, size, attributes);
    if (current->inspect.kind == Plan::SPARSE)
        *attributes |= FILE_ATTRIBUTE_SPARSE_FILE;
    current->Note("inspect", 0, *size, result);
    return result;
}

DWORD RecordedSetSize(HANDLE target, ULONGLONG size) {
    // A refusal leaves the target at its old size, so the file then grows only as transfers write
    // to it.
    const DWORD result = current->setSize.kind == Plan::REFUSE ? current->setSize.error
                                                               : SYSTEM_STEPS.setSize(target, size);
    current->Note("setSize", 0, size, result);
    return result;
}

DWORD RecordedMakeSparse(HANDLE target) {
    // When refused, the target stays an ordinary file, which is what sends the chain down its
    // whole-file path.
    const DWORD result = current->makeSparse.kind == Plan::REFUSE ? current->makeSparse.error
                                                                  : SYSTEM_STEPS.makeSparse(target);
    current->Note("makeSparse", 0, 0, result);
    return result;
}

// Answers from the planned list, refuses, or asks the system. Every outcome is noted, so tests can
// count how often the chain asked.
DWORD RecordedRanges(HANDLE source, ULONGLONG from, ULONGLONG to, Range* ranges, DWORD capacity,
                     DWORD* count, bool* more) {
    const Plan& plan = current->ranges;
    DWORD result = ERROR_SUCCESS;
    if (plan.kind == Plan::REFUSE) {
        result = plan.error;
    } else if (plan.kind == Plan::RANGES) {
        // One range a call, the first that ends after from, as a volume with a small buffer.
        *count = 0;
        *more = false;
        for (size_t i = 0; i < plan.ranges.size(); ++i) {
            // The comparison passes over a range that ends exactly at from. Asked from 64 KiB with
            // ranges {0, 64 KiB} and {1 MiB, 64 KiB}, it skips the first, whose end is 64 KiB, and
            // returns the second.
            if (plan.ranges[i].offset + plan.ranges[i].length <= from || capacity == 0)
                continue;
            // The range is handed over unclipped, even if it begins before from, so the chain has
            // to cut off an overlap itself. The more flag is true as long as the list has entries
            // after this one, which makes the chain ask again.
            ranges[0] = plan.ranges[i];
            *count = 1;
            *more = i + 1 < plan.ranges.size();
            break;
        }
    } else {
        result = SYSTEM_STEPS.allocatedRanges(source, from, to, ranges, capacity, count, more);
    }
    current->Note("allocatedRanges", from, to - from, result);
    return result;
}

Recorder::Recorder() {
    // The recording functions read this pointer on each call, so it has to be set before the table
    // is used.
    current = this;
    steps.inspect = RecordedInspect;
    steps.setSize = RecordedSetSize;
    steps.makeSparse = RecordedMakeSparse;
    steps.allocatedRanges = RecordedRanges;
    steps.transfers[CLONE] = TransferOf<CLONE>;
    steps.transfers[SERVER_COPY] = TransferOf<SERVER_COPY>;
    steps.transfers[OFFLOAD] = TransferOf<OFFLOAD>;
    steps.transfers[LOOP] = TransferOf<LOOP>;
}

// ---- Files as the driver holds them ------------------------------------------------------

std::string Content(size_t size, unsigned seed = 7) {
    std::string content(size, '\0');
    unsigned value = seed;
    for (char& c : content) {
        value = value * 1103515245u + 12345u;
        // Takes bits 16 to 23, since the low bits of such a generator repeat after very few steps
        // and would give a short pattern in which misplaced blocks could go unnoticed.
        c = static_cast<char>(value >> 16);
    }
    return content;
}

// The source as the driver reads it, and the temporary file as it writes it: open handles.
class Handles {
  public:
    // Writes the source file first, then opens both handles. In the tests the scratch folder is
    // declared before this object, so the handles are closed before the folder is destroyed.
    Handles(const host::ScratchFolder& scratch, const std::string& content)
        : sourcePath_(scratch / "source.bin"), targetPath_(scratch / "target.bin") {
        host::WriteFile(sourcePath_, content);
        source_ = CreateFileW(sourcePath_.c_str(), GENERIC_READ,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, NULL,
                              OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, NULL);
        // CREATE_NEW fails if the file is already there, so each case needs a folder of its own.
        // The share mode of 0 keeps others from opening the target while this handle is open,
        // which is why Target() closes it before reading.
        target_ = CreateFileW(targetPath_.c_str(), GENERIC_WRITE | DELETE | FILE_READ_ATTRIBUTES, 0,
                              NULL, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, NULL);
        // EXPECT and not ASSERT, because ASSERT returns from the function and cannot be used in a
        // constructor.
        EXPECT_NE(source_, INVALID_HANDLE_VALUE);
        EXPECT_NE(target_, INVALID_HANDLE_VALUE);
    }
    ~Handles() {
        CloseSource();
        CloseTarget();
    }
    HANDLE source() const { return source_; }
    HANDLE target() const { return target_; }
    // What the target holds, read once it is closed.
    std::string Target() {
        // After this target() gives INVALID_HANDLE_VALUE, so the contents are read only when the
        // copy is over.
        CloseTarget();
        return host::ReadFile(targetPath_);
    }

  private:
    void CloseSource() {
        if (source_ != INVALID_HANDLE_VALUE)
            CloseHandle(source_);
        // Resetting the handle makes a second close do nothing. The target needs the same, as both
        // Target() and the destructor close it.
        source_ = INVALID_HANDLE_VALUE;
    }
    void CloseTarget() {
        if (target_ != INVALID_HANDLE_VALUE)
            CloseHandle(target_);
        target_ = INVALID_HANDLE_VALUE;
    }
    std::filesystem::path sourcePath_, targetPath_;
    HANDLE source_ = INVALID_HANDLE_VALUE, target_ = INVALID_HANDLE_VALUE;
};

const ULONGLONG KIB = 1024, MIB = 1024 * KIB;

// Lists the calls one to a line, for failure messages.
std::string Shown(const std::vector<Recorded>& calls) {
    std::string text;
    for (const Recorded& call : calls)
        text += call.step + "(" + std::to_string(call.offset) + ", " + std::to_string(call.length) +
                ") = " + std::to_string(call.result) + " done " + std::to_string(call.done) + "\n";
    return text;
}

// ---- The fallback order ----------------------------------------------------------------------

TEST(WindowsCopyTest, UnderWineEveryStepButTheLoopSaysItCannotInTheChainsOrder) {
    if (!host::UnderWine())
        GTEST_SKIP() << "what a Windows volume answers depends on the volume";
    host::ScratchFolder scratch;
    // Well above the 64 KiB below which only the loop runs, and not a round size, so the tail is
    // exercised too.
    const std::string content = Content(MIB + 123);
    Handles files(scratch, content);
    Recorder recorder;
    const char* call = "";
    ASSERT_EQ(CopyWithSteps(files.source(), files.target(), recorder.steps, &call),
              static_cast<DWORD>(ERROR_SUCCESS))
        << call;
    const std::vector<Recorded> transfers = recorder.Transfers();
    // An ASSERT, because the loop below indexes four entries.
    ASSERT_EQ(transfers.size(), 4u) << Shown(recorder.calls);
    const char* order[] = {"transfer:clone", "transfer:server copy", "transfer:offload",
                           "transfer:loop"};
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(transfers[i].step, order[i]) << Shown(recorder.calls);
        // The refusing steps copied nothing, so each one after them is offered the whole file from
        // the start.
        EXPECT_EQ(transfers[i].offset, 0u);
        EXPECT_EQ(transfers[i].length, content.size());
        EXPECT_EQ(transfers[i].result, i < 3 ? static_cast<DWORD>(ERROR_NOT_SUPPORTED)
                                             : static_cast<DWORD>(ERROR_SUCCESS))
            << transfers[i].step;
    }
    // The size first, before any transfer; no sparse step for a file that is not sparse.
    ASSERT_GE(recorder.calls.size(), 2u);
    // Entry 0 is the inspection, which has to come first to supply the size.
    EXPECT_EQ(recorder.calls[1].step, "setSize");
    EXPECT_EQ(recorder.calls[1].length, content.size());
    EXPECT_EQ(recorder.CountOf("makeSparse"), 0);
    EXPECT_TRUE(files.Target() == content);
}

TEST(WindowsCopyTest, ASourceUnder64KiBGoesToTheLoopAlone) {
    // The threshold is inclusive: 65535 bytes go straight to the loop, while 65536 bytes are
    // offered to all four steps.
    const struct {
        size_t size;
        size_t transfers; // the loop alone, or every step in turn
    } cases[] = {
        {4 * KIB,      1},
        {64 * KIB - 1, 1},
        {64 * KIB,     4},
    };
    for (const auto& c : cases) {
        host::ScratchFolder scratch;
        const std::string content = Content(c.size);
        Handles files(scratch, content);
        Recorder recorder;
        for (int step = CLONE; step < LOOP; ++step)
            recorder.transfers[step].kind = Plan::REFUSE;
        const char* call = "";
        ASSERT_EQ(CopyWithSteps(files.source(), files.target(), recorder.steps, &call),
                  static_cast<DWORD>(ERROR_SUCCESS));
        const std::vector<Recorded> transfers = recorder.Transfers();
        ASSERT_EQ(transfers.size(), c.transfers) << c.size << "\n" << Shown(recorder.calls);
        EXPECT_EQ(transfers.back().step, "transfer:loop");
        EXPECT_TRUE(files.Target() == content) << c.size;
    }
}

TEST(WindowsCopyTest, AnEmptySourceIsNeitherSizedNorCopied) {
    host::ScratchFolder scratch;
    Handles files(scratch, "");
    Recorder recorder;
    const char* call = "";
    ASSERT_EQ(CopyWithSteps(files.source(), files.target(), recorder.steps, &call),
              static_cast<DWORD>(ERROR_SUCCESS));
    // One call in total means that neither setSize nor a transfer was made.
    EXPECT_EQ(recorder.calls.size(), 1u) << Shown(recorder.calls); // inspect alone
    EXPECT_EQ(files.Target(), "");
}

TEST(WindowsCopyTest, TheReleaseTableCopiesAFileOfSeveralLoops) {
    host::ScratchFolder scratch;
    // Goes through CopyByHandles with no recorder, so it covers the real table on whatever volume
    // the test runs on.
    const std::string content = Content(5 * MIB + 4321, 3);
    Handles files(scratch, content);
    const char* call = "";
    ASSERT_EQ(CopyByHandles(files.source(), files.target(), &call),
              static_cast<DWORD>(ERROR_SUCCESS))
        << call;
    EXPECT_TRUE(files.Target() == content);
}

// ---- A step that stops part way, and the next that takes over ---------------------------------

TEST(WindowsCopyTest, EachStepThatStopsPartWayHandsTheRestToTheNextFromWhereItStopped) {
    // Each round lets one step copy 300001 bytes and refuses the others before the loop. With the
    // server copy shortened, the clone is refused at 0, and the offload and the loop are both
    // offered offset 300001 with 2098151 - 300001 = 1798150 bytes left.
    for (int shortened = CLONE; shortened < LOOP; ++shortened) {
        host::ScratchFolder scratch;
        const std::string content = Content(2 * MIB + 999, static_cast<unsigned>(shortened));
        Handles files(scratch, content);
        Recorder recorder;
        for (int earlier = CLONE; earlier < shortened; ++earlier)
            recorder.transfers[earlier].kind = Plan::REFUSE;
        recorder.transfers[shortened].kind = Plan::SHORTEN;
        recorder.transfers[shortened].by = 300001; // on no sector or cluster
        for (int later = shortened + 1; later < LOOP; ++later)
            recorder.transfers[later].kind = Plan::REFUSE;
        const char* call = "";
        ASSERT_EQ(CopyWithSteps(files.source(), files.target(), recorder.steps, &call),
                  static_cast<DWORD>(ERROR_SUCCESS))
            << Recorder::Name(shortened);
        const std::vector<Recorded> transfers = recorder.Transfers();
        ASSERT_EQ(transfers.size(), 4u) << Shown(recorder.calls);
        // The step's constant serves as index into the records because each step was called once,
        // in the order of the constants.
        for (int step = shortened + 1; step <= LOOP; ++step) {
            EXPECT_EQ(transfers[static_cast<size_t>(step)].offset, 300001u)
                << Recorder::Name(shortened) << "\n"
                << Shown(recorder.calls);
            EXPECT_EQ(transfers[static_cast<size_t>(step)].length, content.size() - 300001u);
        }
        EXPECT_TRUE(files.Target() == content) << Recorder::Name(shortened);
    }
}

TEST(WindowsCopyTest, AStepThatSaidItCannotIsNotAskedAgainForTheNextRange) {
    host::ScratchFolder scratch;
    std::string content(3 * MIB, '\0');
    const std::vector<Range> ranges = {
        {0,       64 * KIB },
        {MIB,     128 * KIB},
        {2 * MIB, MIB      }
    };
    // Data goes only inside the listed ranges and the rest stays zero, because what is skipped as
    // a hole must read back as zeros for the comparison to hold.
    for (const Range& range : ranges)
        content.replace(range.offset, range.length, Content(range.length, 11));
    Handles files(scratch, content);
    Recorder recorder;
    recorder.inspect.kind = Plan::SPARSE;
    recorder.ranges.kind = Plan::RANGES;
    recorder.ranges.ranges = ranges;
    recorder.transfers[CLONE].kind = Plan::REFUSE;
    const char* call = "";
    ASSERT_EQ(CopyWithSteps(files.source(), files.target(), recorder.steps, &call),
              static_cast<DWORD>(ERROR_SUCCESS))
        << call;
    // The refusal at the first range is remembered for the whole copy: three ranges give one clone
    // call but three loop calls.
    EXPECT_EQ(recorder.CountOf("transfer:clone"), 1) << Shown(recorder.calls);
    EXPECT_EQ(recorder.CountOf("transfer:loop"), 3) << Shown(recorder.calls);
    EXPECT_TRUE(files.Target() == content);
}

TEST(WindowsCopyTest, AStepThatFailsForAnotherReasonFailsTheCopyWithItsCall) {
    host::ScratchFolder scratch;
    Handles files(scratch, Content(MIB));
    Recorder recorder;
    recorder.transfers[CLONE].kind = Plan::FAIL;
    // Not one of the codes that SaysItCannot accepts, so the chain must stop here instead of
    // falling back.
    recorder.transfers[CLONE].error = ERROR_DISK_FULL;
    const char* call = "";
    EXPECT_EQ(CopyWithSteps(files.source(), files.target(), recorder.steps, &call),
              static_cast<DWORD>(ERROR_DISK_FULL));
    // The planned failure sets no call name, so this shows that the chain names the call belonging
    // to the step that failed.
    EXPECT_STREQ(call, "FSCTL_DUPLICATE_EXTENTS_TO_FILE");
    EXPECT_EQ(recorder.Transfers().size(), 1u) << Shown(recorder.calls);
}

TEST(WindowsCopyTest, TheLoopHasNoStepAfterItSoItsCannotIsTheCopysFailure) {
    host::ScratchFolder scratch;
    Handles files(scratch, Content(MIB));
    Recorder recorder;
    // Includes LOOP, unlike the other tests that refuse steps, so nothing is left to fall back on
    // and the last refusal becomes the result.
    for (int step = CLONE; step <= LOOP; ++step)
        recorder.transfers[step].kind = Plan::REFUSE;
    const char* call = "";
    EXPECT_EQ(CopyWithSteps(files.source(), files.target(), recorder.steps, &call),
              static_cast<DWORD>(ERROR_NOT_SUPPORTED));
    EXPECT_STREQ(call, "WriteFile");
}

TEST(WindowsCopyTest, WhatTheVolumesAndServersSayWhenTheyCannot) {
    for (DWORD error : std::vector<DWORD>{
             ERROR_INVALID_FUNCTION, ERROR_NOT_SUPPORTED, ERROR_INVALID_PARAMETER,
             ERROR_NOT_SAME_DEVICE, ERROR_CALL_NOT_IMPLEMENTED, 4440ul, 4441ul, 4442ul, 4443ul})
        EXPECT_TRUE(SaysItCannot(error)) << error;
    // These must end the copy with their own code. Counting one of them as a refusal would send
    // the chain on to the next step and hide the real cause, such as a full disk.
    for (DWORD error :
         std::vector<DWORD>{ERROR_SUCCESS, ERROR_ACCESS_DENIED, ERROR_DISK_FULL, ERROR_HANDLE_EOF,
                            ERROR_WRITE_FAULT, ERROR_FILE_NOT_FOUND, ERROR_LOCK_VIOLATION})
        EXPECT_FALSE(SaysItCannot(error)) << error;
}

// ---- The size check ---------------------------------------------------------------------------

TEST(WindowsCopyTest, AStepThatSaysItCopiedMoreThanItWasAskedFailsTheCopy) {
    host::ScratchFolder scratch;
    Handles files(scratch, Content(MIB));
    Recorder recorder;
    // The loop copies all 1048576 bytes and then claims 1048577. Accepting that count would put
    // the chain's position past the end of the source.
    recorder.transfers[LOOP].kind = Plan::OVERCLAIM;
    const char* call = "";
    EXPECT_EQ(CopyWithSteps(files.source(), files.target(), recorder.steps, &call),
              static_cast<DWORD>(ERROR_WRITE_FAULT));
    EXPECT_STREQ(call, "WriteFile");
}

TEST(WindowsCopyTest, AStepThatSaysItIsDoneShortOfTheEndFailsTheCopy) {
    host::ScratchFolder scratch;
    Handles files(scratch, Content(MIB));
    Recorder recorder;
    recorder.transfers[LOOP].kind = Plan::SHORTEN;
    recorder.transfers[LOOP].by = 1000;
    // With success as the planned error, the loop copies 1000 of 1048576 bytes and reports no
    // failure. The chain has to notice the short count by itself.
    recorder.transfers[LOOP].error = ERROR_SUCCESS;
    const char* call = "";
    EXPECT_EQ(CopyWithSteps(files.source(), files.target(), recorder.steps, &call),
              static_cast<DWORD>(ERROR_WRITE_FAULT));
}

TEST(WindowsCopyTest, ATargetThatEndsShortOfTheSourceFailsTheSizeCheck) {
    host::ScratchFolder scratch;
    Handles files(scratch, Content(MIB));
    Recorder recorder;
    // Needed for the check to bite: a target sized beforehand would already have the full length,
    // and the missing half would not show in its size.
    recorder.setSize.kind = Plan::REFUSE; // a volume that cannot size the file first
    recorder.transfers[LOOP].kind = Plan::LIE;
    // 524288 bytes are written and 1048576 claimed, so the counts agree and only the target's
    // size, read at the end, gives the step away.
    recorder.transfers[LOOP].by = MIB / 2;
    const char* call = "";
    EXPECT_EQ(CopyWithSteps(files.source(), files.target(), recorder.steps, &call),
              static_cast<DWORD>(ERROR_WRITE_FAULT));
    EXPECT_STREQ(call, "GetFileInformationByHandleEx");
}

TEST(WindowsCopyTest, AVolumeThatCannotSizeTheFileFirstStillGetsTheWholeCopy) {
    host::ScratchFolder scratch;
    const std::string content = Content(MIB + 1);
    Handles files(scratch, content);
    Recorder recorder;
    // Sizing the target beforehand is optional: its refusal must not fail the copy, and the writes
    // extend the file instead.
    recorder.setSize.kind = Plan::REFUSE;
    const char* call = "";
    ASSERT_EQ(CopyWithSteps(files.source(), files.target(), recorder.steps, &call),
              static_cast<DWORD>(ERROR_SUCCESS));
    EXPECT_TRUE(files.Target() == content);
}

TEST(WindowsCopyTest, ASourceThatGotShorterFailsWithTheEndOfFile) {
    host::ScratchFolder scratch;
    const std::string content = Content(2 * MIB);
    Handles files(scratch, content);
    Recorder recorder;
    // The clone covers the first MiB, so the end of file is met by the loop part way through a
    // copy and not on its first range.
    recorder.transfers[CLONE].kind = Plan::SHORTEN; // as far as the first MiB, then shrink
    recorder.transfers[CLONE].by = MIB;
    const char* call = "";
    // A local struct gives a plain static function that fits the table's pointer. It replaces the
    // recorder's inspect, so no "inspect" entry appears among the calls.
    struct Shrink {
        static DWORD Inspect(HANDLE source, ULONGLONG* size, DWORD* attributes) {
            // The reported size becomes 2097152 + 4096 = 2101248, so the loop runs out of source
            // with 4096 bytes still to come. That has to surface as an error and not as a target
            // padded with zeros.
            const DWORD error = SYSTEM_STEPS.inspect(source, size, attributes);
            *size += 4096; // a size that the source no longer has
            return error;
        }
    };
    recorder.steps.inspect = Shrink::Inspect;
    EXPECT_EQ(CopyWithSteps(files.source(), files.target(), recorder.steps, &call),
              static_cast<DWORD>(ERROR_HANDLE_EOF));
    EXPECT_STREQ(call, "ReadFile");
}

// ---- Holes -------------------------------------------------------------------------------------

TEST(WindowsCopyTest, ASparseSourceGetsASparseTargetAndOnlyItsAllocatedRangesAreCopied) {
    host::ScratchFolder scratch;
    std::string content(3 * MIB, '\0');
    // Covers a range at the start, one in the middle and one that ends exactly at the end of the
    // file.
    const std::vector<Range> ranges = {
        {0,              64 * KIB},
        {MIB,            64 * KIB},
        {3 * MIB - 4096, 4096    }
    };
    for (const Range& range : ranges)
        content.replace(range.offset, range.length, Content(range.length, 5));
    Handles files(scratch, content);
    Recorder recorder;
    recorder.inspect.kind = Plan::SPARSE;
    recorder.ranges.kind = Plan::RANGES;
    recorder.ranges.ranges = ranges;
    const char* call = "";
    ASSERT_EQ(CopyWithSteps(files.source(), files.target(), recorder.steps, &call),
              static_cast<DWORD>(ERROR_SUCCESS))
        << call;
    EXPECT_EQ(recorder.CountOf("makeSparse"), 1);
    // Sparse before it is sized, so that the size allocates nothing.
    ASSERT_GE(recorder.calls.size(), 3u);
    EXPECT_EQ(recorder.calls[1].step, "makeSparse") << Shown(recorder.calls);
    EXPECT_EQ(recorder.calls[2].step, "setSize");
    // The ranges are asked for a batch at a time, each from where the last ended.
    EXPECT_EQ(recorder.CountOf("allocatedRanges"), 3) << Shown(recorder.calls);
    // Refused steps leave records of their own, so only the loop's entries are matched one to one
    // with the ranges.
    std::vector<Recorded> loops;
    for (const Recorded& transfer : recorder.Transfers())
        if (transfer.step == "transfer:loop")
            loops.push_back(transfer);
    ASSERT_EQ(loops.size(), ranges.size()) << Shown(recorder.calls);
    for (size_t i = 0; i < ranges.size(); ++i) {
        EXPECT_EQ(loops[i].offset, ranges[i].offset);
        EXPECT_EQ(loops[i].length, ranges[i].length);
    }
    EXPECT_TRUE(files.Target() == content); // the holes read as zeros, at the source's size
}

TEST(WindowsCopyTest, EmptyAndOverlappingRangesArePassedOverAndTheRestIsStillAsked) {
    host::ScratchFolder scratch;
    std::string content(2 * MIB, '\0');
    // Bytes from 128 to 192 KiB stay zero although the second range claims them: a range may be
    // allocated and still hold zeros.
    content.replace(0, 128 * KIB, Content(128 * KIB, 3));
    content.replace(MIB, 64 * KIB, Content(64 * KIB, 4));
    Handles files(scratch, content);
    Recorder recorder;
    recorder.inspect.kind = Plan::SPARSE;
    recorder.ranges.kind = Plan::RANGES;
    // One that overlaps the first, then an empty one: a batch that copies nothing goes on.
    recorder.ranges.ranges = {
        {0,         128 * KIB},
        {64 * KIB,  128 * KIB},
        {200 * KIB, 0        },
        {MIB,       64 * KIB }
    };
    const char* call = "";
    ASSERT_EQ(CopyWithSteps(files.source(), files.target(), recorder.steps, &call),
              static_cast<DWORD>(ERROR_SUCCESS))
        << call;
    std::vector<Recorded> loops;
    for (const Recorded& transfer : recorder.Transfers())
        if (transfer.step == "transfer:loop")
            loops.push_back(transfer);
    // The first range is copied whole. The second ends at 192 KiB, so only 128 to 192 KiB is left
    // of it. The empty one at 200 KiB copies nothing but still reports more to come, which leads
    // to the third copy at 1 MiB.
    ASSERT_EQ(loops.size(), 3u) << Shown(recorder.calls);
    EXPECT_EQ(loops[1].offset, 128 * KIB); // the overlap's part beyond the first range
    EXPECT_EQ(loops[1].length, 64 * KIB);
    EXPECT_EQ(loops[2].offset, MIB);
    EXPECT_TRUE(files.Target() == content);
}

TEST(WindowsCopyTest, ATargetThatCannotBeSparseGetsTheWholeFileHolesWrittenOut) {
    host::ScratchFolder scratch;
    // Filled with data throughout, although the plan below lists only the first 4096 bytes. If the
    // chain used that list after makeSparse was refused, the comparison at the end would fail.
    const std::string content = Content(MIB + 77);
    Handles files(scratch, content);
    Recorder recorder;
    recorder.inspect.kind = Plan::SPARSE;
    recorder.makeSparse.kind = Plan::REFUSE;
    recorder.ranges.kind = Plan::RANGES;
    recorder.ranges.ranges = {
        {0, 4096}
    };
    const char* call = "";
    ASSERT_EQ(CopyWithSteps(files.source(), files.target(), recorder.steps, &call),
              static_cast<DWORD>(ERROR_SUCCESS));
    // Without a sparse target there is nothing to gain from skipping holes, so the ranges are not
    // even asked for.
    EXPECT_EQ(recorder.CountOf("allocatedRanges"), 0);
    const std::vector<Recorded> transfers = recorder.Transfers();
    ASSERT_FALSE(transfers.empty());
    // The last transfer is the one that did the work; it starts at 0 and spans the file, holes
    // included.
    EXPECT_EQ(transfers.back().offset, 0u);
    EXPECT_EQ(transfers.back().length, content.size());
    EXPECT_TRUE(files.Target() == content);
}

TEST(WindowsCopyTest, ASourceWhoseRangesCannotBeAskedIsCopiedWhole) {
    // Wine's answer to FSCTL_QUERY_ALLOCATED_RANGES is the system's here.
    host::ScratchFolder scratch;
    const std::string content = Content(MIB + 77);
    Handles files(scratch, content);
    Recorder recorder;
    recorder.inspect.kind = Plan::SPARSE;
    // Elsewhere the system may well answer the query, so the refusal is planned to reach the same
    // path.
    if (!host::UnderWine())
        recorder.ranges.kind = Plan::REFUSE;
    const char* call = "";
    ASSERT_EQ(CopyWithSteps(files.source(), files.target(), recorder.steps, &call),
              static_cast<DWORD>(ERROR_SUCCESS))
        << call;
    // One refusal is enough: the chain turns to the whole file and does not ask again.
    EXPECT_EQ(recorder.CountOf("allocatedRanges"), 1);
    const std::vector<Recorded> transfers = recorder.Transfers();
    ASSERT_FALSE(transfers.empty());
    EXPECT_EQ(transfers.back().offset, 0u);
    EXPECT_EQ(transfers.back().length, content.size());
    EXPECT_TRUE(files.Target() == content);
}

// ---- The unbuffered loop ---------------------------------------------------------------------

int reopened = 0;
bool refuseReopen = false;

HANDLE CountedReopen(HANDLE source) {
    // Counted before the refusal, so failed attempts are included.
    ++reopened;
    if (refuseReopen) {
        // The last error is set by hand because a function that returns a handle reports its
        // reason that way.
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    return SYSTEM_STEPS.reopenUnbuffered(source);
}

TEST(WindowsCopyTest, TheUnbufferedLoopTakesOverOffSectorAndEndsOffSector) {
    host::ScratchFolder scratch;
    const std::string content = Content(3 * MIB + 777, 9);
    Handles files(scratch, content);
    Recorder recorder;
    recorder.steps.unbufferedLeast = MIB; // this source is read unbuffered
    reopened = 0;
    refuseReopen = false;
    recorder.steps.reopenUnbuffered = CountedReopen;
    recorder.transfers[CLONE].kind = Plan::SHORTEN;
    // Unbuffered reads on Windows need sector-aligned offsets and lengths. With 512-byte sectors
    // 12345 is 24 sectors and 57 bytes, and the file's end lies 265 bytes into a sector, so both
    // ends need special handling.
    recorder.transfers[CLONE].by = 12345;
    const char* call = "";
    ASSERT_EQ(CopyWithSteps(files.source(), files.target(), recorder.steps, &call),
              static_cast<DWORD>(ERROR_SUCCESS))
        << call;
    const std::vector<Recorded> transfers = recorder.Transfers();
    ASSERT_FALSE(transfers.empty());
    EXPECT_EQ(transfers.back().offset, 12345u) << Shown(recorder.calls);
    EXPECT_EQ(reopened, 1); // once a copy, however many loops
    EXPECT_TRUE(files.Target() == content);
}

TEST(WindowsCopyTest, ALargeSourceThatCannotBeReopenedUnbufferedIsReadThroughItsOwnHandle) {
    host::ScratchFolder scratch;
    const std::string content = Content(2 * MIB + 5, 13);
    Handles files(scratch, content);
    Recorder recorder;
    recorder.steps.unbufferedLeast = MIB;
    reopened = 0;
    refuseReopen = true;
    recorder.steps.reopenUnbuffered = CountedReopen;
    const char* call = "";
    ASSERT_EQ(CopyWithSteps(files.source(), files.target(), recorder.steps, &call),
              static_cast<DWORD>(ERROR_SUCCESS))
        << call;
    // The attempt was made once, and its failure neither ends the copy nor is repeated.
    EXPECT_EQ(reopened, 1);
    EXPECT_TRUE(files.Target() == content);
}

TEST(WindowsCopyTest, ASmallSourceIsNotReopened) {
    host::ScratchFolder scratch;
    // unbufferedLeast keeps the system's value here, and a source of 1 MiB has to fall below it.
    Handles files(scratch, Content(MIB));
    Recorder recorder;
    reopened = 0;
    refuseReopen = false;
    recorder.steps.reopenUnbuffered = CountedReopen;
    const char* call = "";
    ASSERT_EQ(CopyWithSteps(files.source(), files.target(), recorder.steps, &call),
              static_cast<DWORD>(ERROR_SUCCESS));
    EXPECT_EQ(reopened, 0);
}

} // namespace
