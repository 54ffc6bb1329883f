// SPDX-License-Identifier: MIT
// The walk of the folders on the way ends at the very file that was opened. The source is
// named through a junction of the host's own; the check holds an oplock on the file the
// junction leads to, so the driver's open of the source waits on its break. While it waits,
// the junction is swapped for one to another folder, with a file of the same name there; then
// the oplock goes and the open completes on the first file. The walk by name now reaches the
// other file, and the request must be refused (5) rather than copy a file no walk judged.
// The race is staged deterministically: the open is held until the swap is made. Under Wine,
// which has no junctions (nor oplocks), the check skips with that limit's reason.
#include "check.h"

#include <winioctl.h>

namespace check {

namespace {

const char OPENED_CONTENT[] = "the file the driver's open reached\r\n";
const char WALKED_CONTENT[] = "the file the walk reaches after the swap\r\n";

// An oplock of the check's own that caches reads, writes and the handle. Any other open that
// asks for more than the attributes breaks it and waits until its handle goes.
class Oplock {
  public:
    explicit Oplock(const std::string& path) {
        event_ = CreateEventA(NULL, TRUE, FALSE, NULL);
        file_ = CreateFileA(path.c_str(), GENERIC_READ,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, NULL,
                            OPEN_EXISTING, FILE_FLAG_OVERLAPPED, NULL);
        if (event_ == NULL || file_ == INVALID_HANDLE_VALUE) {
            problem_ = LastErrorText("CreateFileA");
            return;
        }
        REQUEST_OPLOCK_INPUT_BUFFER input = {};
        input.StructureVersion = REQUEST_OPLOCK_CURRENT_VERSION;
        input.StructureLength = sizeof input;
        input.RequestedOplockLevel =
            OPLOCK_LEVEL_CACHE_READ | OPLOCK_LEVEL_CACHE_WRITE | OPLOCK_LEVEL_CACHE_HANDLE;
        input.Flags = REQUEST_OPLOCK_INPUT_FLAG_REQUEST;
        output_.StructureVersion = REQUEST_OPLOCK_CURRENT_VERSION;
        output_.StructureLength = sizeof output_;
        overlapped_.hEvent = event_;
        // Granted, the request stays pending until the oplock breaks.
        if (DeviceIoControl(file_, FSCTL_REQUEST_OPLOCK, &input, sizeof input, &output_,
                            sizeof output_, NULL, &overlapped_))
            problem_ = "FSCTL_REQUEST_OPLOCK: completed at once, no oplock held";
        else if (GetLastError() != ERROR_IO_PENDING)
            problem_ = LastErrorText("FSCTL_REQUEST_OPLOCK");
        else
            pending_ = true;
    }
    ~Oplock() {
        Release();
        if (event_ != NULL)
            CloseHandle(event_);
    }
    Oplock(const Oplock&) = delete;
    Oplock& operator=(const Oplock&) = delete;

    bool held() const { return pending_; }
    const std::string& problem() const { return problem_; }
    HANDLE broken() const { return event_; } // signalled at the break
    // The handle goes, and with it the oplock: the open that broke it completes.
    void Release() {
        if (pending_) {
            DWORD transferred = 0;
            CancelIoEx(file_, &overlapped_);
            GetOverlappedResult(file_, &overlapped_, &transferred, TRUE);
            pending_ = false;
        }
        if (file_ != INVALID_HANDLE_VALUE)
            CloseHandle(file_);
        file_ = INVALID_HANDLE_VALUE;
    }

  private:
    HANDLE event_ = NULL;
    HANDLE file_ = INVALID_HANDLE_VALUE;
    OVERLAPPED overlapped_ = {};
    REQUEST_OPLOCK_OUTPUT_BUFFER output_ = {};
    bool pending_ = false;
    std::string problem_;
};

// What the swapping thread does at the break: the junction moved aside, the other put in its
// place, then the oplock released. Ended early when the request returns without a break.
struct Swap {
    Oplock* oplock = nullptr;
    std::string link, aside, replacement;
    HANDLE requestDone = NULL;
    bool broken = false;
    std::string problem;
};

DWORD WINAPI SwapAtBreak(void* parameter) {
    Swap* swap = static_cast<Swap*>(parameter);
    const HANDLE events[] = {swap->oplock->broken(), swap->requestDone};
    swap->broken = WaitForMultipleObjects(2, events, FALSE, REQUEST_TIME) == WAIT_OBJECT_0;
    if (swap->broken && (!MoveFileExA(swap->link.c_str(), swap->aside.c_str(), 0) ||
                         !MoveFileExA(swap->replacement.c_str(), swap->link.c_str(), 0)))
        swap->problem = LastErrorText("MoveFileExA");
    swap->oplock->Release();
    return 0;
}

// Runs the request while the swap waits for the oplock's break; the problem with the staging
// (the race was not run as meant), or empty.
std::string RunWithSwap(Context& context, const Request& request, Swap* swap, Answer* answer) {
    swap->requestDone = CreateEventA(NULL, TRUE, FALSE, NULL);
    HANDLE thread =
        swap->requestDone != NULL ? CreateThread(NULL, 0, SwapAtBreak, swap, 0, NULL) : NULL;
    if (thread == NULL) {
        const std::string problem = LastErrorText("CreateThread");
        if (swap->requestDone != NULL)
            CloseHandle(swap->requestDone);
        return problem;
    }
    *answer = Run(context, request);
    SetEvent(swap->requestDone);
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
    CloseHandle(swap->requestDone);
    if (!swap->problem.empty())
        return swap->problem;
    return swap->broken ? "" : "the driver's open did not break the oplock";
}

} // namespace

void CheckSwappedJunction(Context& context) {
    const std::string name =
        "walk: a junction swapped while the open is held refused (5), no other file copied";
    const std::string base = context.scratch.priv + "\\walk";
    const std::string opened = base + "-opened", walked = base + "-walked";
    const std::string link = base + "-link", replacement = base + "-next";
    if (!CreateDirectoryA(opened.c_str(), NULL) || !CreateDirectoryA(walked.c_str(), NULL) ||
        !WriteWholeFile(opened + "\\source.txt", OPENED_CONTENT) ||
        !WriteWholeFile(walked + "\\source.txt", WALKED_CONTENT)) {
        context.report->Fail(name, LastErrorText("the folders behind the junctions"));
        return;
    }
    if (!MakeMountPoint(link, opened) || !MakeMountPoint(replacement, walked)) {
        context.report->Skip(name, Limit::NoJunctions, LastErrorText("FSCTL_SET_REPARSE_POINT"));
        return;
    }
    Request request;
    request.source = link + "\\source.txt";
    // Without the swap the host's own junction is followed: the refusal below is the swap's.
    const Answer plain = Run(context, request);
    std::string copied;
    if (!plain.finished || !plain.result ||
        !ReadWholeFile(ResponseTempName(context.scratch.priv + "\\response.txt"), &copied) ||
        copied != OPENED_CONTENT) {
        context.report->Fail(name, "without the swap: " + Shown(plain) + ", the copy not made");
        return;
    }
    DeleteFileA(ResponseTempName(context.scratch.priv + "\\response.txt").c_str());
    Oplock oplock(opened + "\\source.txt");
    if (!oplock.held()) {
        context.report->Skip(name, Limit::NoOplocks, oplock.problem());
        return;
    }
    Swap swap;
    swap.oplock = &oplock;
    swap.link = link;
    swap.aside = base + "-aside";
    swap.replacement = replacement;
    Answer answer;
    const std::string staging = RunWithSwap(context, request, &swap, &answer);
    if (!staging.empty()) {
        context.report->SkipFor(name, "the race could not be staged: " + staging);
        return;
    }
    std::string problem = ExpectFailure(answer, ERROR_ACCESS_DENIED);
    if (answer.finished && answer.result) {
        const std::string temp = ResponseTempName(context.scratch.priv + "\\response.txt");
        copied.clear();
        ReadWholeFile(temp, &copied);
        problem += copied == OPENED_CONTENT ? " (it copied the file the open reached)" : "";
        DeleteFileA(temp.c_str());
    }
    context.report->Judge(name, problem);
}

} // namespace check
