// SPDX-License-Identifier: MIT
// The conformance table: the layer's Win32 calls, case by case, each row
// with what Microsoft's documentation says the call gives. The same source
// is built for Linux against the layer and for Windows, run there under Wine
// (an implementation of Windows that no one here wrote), on the same kinds
// of scratch file, which run.sh makes with this machine's tools. A row where
// the layer differs on purpose, or where Wine departs from the
// documentation, says so, with the value it gives instead; the run fails on
// any row whose value is neither the documented one nor the one its row
// states for that side.
//
//   conformance --plan       the files each row needs, for run.sh
//   conformance SCRATCH      runs the table in the folder run.sh made
#include "win32errors.h"
#include "win32layer.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

// Runs a table of file and message calls and compares what each gave with the outcome its row
// expects. Rows builds the table; main derives a row's folder from its index, puts the paths into
// a Place and runs the row's function, or Message for a row without one. The call comes back as an
// Outcome, DepartureOf picks the expectation for this side and account, and Matches judges it.
// PrintPlan numbers the folders by the same index, so the plan and the run must use the same row
// order.
const DWORD ANY = 0xFFFFFFFFu; // a code the documentation does not give: not judged
// Set just before the judged call, so that a code left by the preparation is not taken for the
// call's own. A success that must report 0 has to store that 0 itself: a call that leaves the
// value alone shows 1234 and fails such a row.
const DWORD STALE = 1234;      // the last-error value before each call
const char ANY_TEXT[] = "*";   // what is left, or a text, not judged
const DWORD SHARE_ALL = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
// The ignore-inserts flag keeps placeholders such as %1 in a system text as they are. Without it
// FormatMessageA would look for arguments, and Message passes none.
const DWORD FROM_SYSTEM = FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;

#ifdef _WIN32
const char SEPARATOR = '\\';
const char SIDE_NAME[] = "Wine";
#else
const char SEPARATOR = '/';
const char SIDE_NAME[] = "layer";
#endif

// What stands at a row's target before its call.
enum Kind { MISSING, FILE_, READ_ONLY, FOLDER, READ_ONLY_FOLDER, LINK, FIFO, DEVICE, NO_FOLDER };

// What a call gave: its result, its last-error value, and what it left (or its text).
struct Outcome {
    bool ok;
    DWORD error;
    // A word for the state (such as "-", "empty", "folder" or "fifo") or the content itself. Some
    // calls put other text here: a list of attributes, a temporary name's pattern or a message.
    std::string after;
};

enum Side { LAYER, WINE };
// DepartureOf takes ALWAYS for either account and compares the other two with the run's account.
enum When { ALWAYS, AS_ROOT, NOT_ROOT };

// A side that gives another value than the documentation, always or only
// as root (whose access Linux does not check), and why.
struct Departure {
    Side side;
    When when;
    Outcome outcome;
    // Printed beside the outcome for the reader; it plays no part in the judgement.
    const char* why;
};

// The paths of one row, as the program sees them.
struct Place {
    Kind kind;
    // The plan names files for source and target only. The copy path is where the calls that copy
    // from the target write, and linked is looked at only for a LINK row.
    std::string target, source, copy, linked;
};

using Call = Outcome (*)(const Place&);

struct Row {
    const char* what;
    Kind kind;
    // Null marks a message row: it has no files in the plan, and main calls Message for it with a
    // code found by position.
    Call call;
    Outcome documented;
    const char* documentation; // where Microsoft's documentation says so
    // Empty when both sides are held to the documented outcome. The first entry that fits the side
    // and the account is used, so at most one entry should fit any such pair.
    std::vector<Departure> departures;
};

// ---- What a path holds ---------------------------------------------------

#ifdef _WIN32
// Looked at through an open, which also sees what Wine's attributes do not (a FIFO, a device).
std::string StateOf(const std::string& path) {
    // Backup semantics let the open succeed on a folder, which it would otherwise refuse. Sharing
    // everything keeps this look from refusing access that another handle already has.
    const HANDLE file = CreateFileA(path.c_str(), GENERIC_READ, SHARE_ALL, nullptr, OPEN_EXISTING,
                                    FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    // Only the two "not found" codes mean that nothing stands at the path. Any other failure, such
    // as a refused access, gives "unreadable", so a file that is still there is never reported as
    // gone.
    if (file == INVALID_HANDLE_VALUE)
        return GetLastError() == ERROR_FILE_NOT_FOUND || GetLastError() == ERROR_PATH_NOT_FOUND
                   ? "-"
                   : "unreadable";
    // Pipes and character devices are told apart by the handle's type, and only a disk file is
    // asked for its attributes or read. Reading a FIFO here could wait for data that never comes.
    const DWORD type = GetFileType(file);
    BY_HANDLE_FILE_INFORMATION information;
    const bool folder = type == FILE_TYPE_DISK && GetFileInformationByHandle(file, &information) &&
                        (information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    // The contents that the table expects are single short words, so 64 bytes hold them whole; a
    // longer file would be shown by its first 64 bytes.
    char text[64];
    DWORD got = 0;
    const bool read =
        type == FILE_TYPE_DISK && !folder && ReadFile(file, text, sizeof text, &got, nullptr);
    CloseHandle(file);
    if (folder)
        return "folder";
    if (type != FILE_TYPE_DISK)
        return type == FILE_TYPE_CHAR ? "device" : "fifo";
    if (!read)
        return "unreadable";
    // An empty file is given a word of its own so that it stands out in the printout. A file
    // holding the text "empty" would look the same, so no scratch file may contain that.
    return got == 0 ? "empty" : std::string(text, got);
}
#else
std::string StateOf(const std::string& path) {
    struct stat status;
    // stat follows symlinks, so a link is described by the file it names, and a link whose file is
    // gone reads "-" like a missing name. Any failure of stat counts as nothing there.
    if (stat(path.c_str(), &status) != 0)
        return "-";
    // Folders, devices and FIFOs are answered from their mode before the open below. Opening a
    // FIFO for reading blocks until a writer comes, which would hang the run.
    if (S_ISDIR(status.st_mode))
        return "folder";
    if (S_ISCHR(status.st_mode))
        return "device";
    if (S_ISFIFO(status.st_mode))
        return "fifo";
    FILE* file = fopen(path.c_str(), "rb");
    if (file == nullptr)
        return "unreadable";
    char text[64];
    const size_t got = fread(text, 1, sizeof text, file);
    fclose(file);
    return got == 0 ? "empty" : std::string(text, got);
}
#endif

// The target's state; for a symlink, also that of the file it names.
std::string After(const Place& place) {
    const std::string state = StateOf(place.target);
    // For a link both paths are told, which separates deleting the link from deleting its file:
    // "-, linked linked" means that only the link went, "-, linked -" that the file is gone too.
    return place.kind == LINK ? state + ", linked " + StateOf(place.linked) : state;
}

// Takes the error as a value because After opens files itself and may change the last-error value.
// Callers therefore fetch the code first, and close their handles before coming here, so that the
// state is the one left after the call is over.
Outcome Finish(const Place& place, bool ok, DWORD error) {
    return {ok, error, After(place)};
}

// ---- The calls -----------------------------------------------------------

HANDLE OpenAt(const std::string& path, DWORD access, DWORD share, DWORD disposition,
              DWORD flags = 0) {
    return CreateFileA(path.c_str(), access, share, nullptr, disposition, flags, nullptr);
}

Outcome Open(const Place& place, DWORD access, DWORD share, DWORD disposition, DWORD flags = 0) {
    SetLastError(STALE);
    const HANDLE file = OpenAt(place.target, access, share, disposition, flags);
    // Read before CloseHandle, which may store a code of its own.
    const DWORD error = GetLastError();
    if (file != INVALID_HANDLE_VALUE)
        CloseHandle(file);
    // The handle is closed by now. With share 0 it would keep StateOf from reading the file, and a
    // delete-on-close file goes only once its handle is closed.
    return Finish(place, file != INVALID_HANDLE_VALUE, error);
}

// A second open while a first handle holds the file; the second's outcome.
Outcome OpenWhileHeld(const Place& place, DWORD heldAccess, DWORD heldShare, DWORD access,
                      DWORD share) {
    const HANDLE held = OpenAt(place.target, heldAccess, heldShare, OPEN_EXISTING);
    // The text matches no row's expected state, so a failed preparation cannot pass for the
    // refusal that the row is about, even if the error codes happen to agree.
    if (held == INVALID_HANDLE_VALUE)
        return {false, GetLastError(), "the first open failed"};
    // Set only after the first open, since that open is preparation and its own last-error value
    // must not show in the second's outcome.
    SetLastError(STALE);
    const HANDLE second = OpenAt(place.target, access, share, OPEN_EXISTING);
    const DWORD error = GetLastError();
    if (second != INVALID_HANDLE_VALUE)
        CloseHandle(second);
    // The first handle stays open across the whole second open, which is what makes the two share
    // modes meet. Both are closed before Finish reads the file, or a first handle with share 0
    // would make the file look unreadable.
    CloseHandle(held);
    return Finish(place, second != INVALID_HANDLE_VALUE, error);
}

// The call that WhileHeld makes on the held target: delete it, copy it to the copy path, or
// overwrite it with the source.
enum Held { DELETE_IT, COPY_FROM_IT, COPY_ONTO_IT };

Outcome WhileHeld(const Place& place, DWORD heldAccess, DWORD heldShare, Held what) {
    const HANDLE held = OpenAt(place.target, heldAccess, heldShare, OPEN_EXISTING);
    if (held == INVALID_HANDLE_VALUE)
        return {false, GetLastError(), "the first open failed"};
    SetLastError(STALE);
    // In all three cases the outcome tells the target's state, not the copy's. A refused copy from
    // the target is thus expected to leave "old", and a successful copy onto it "new".
    const BOOL ok = what == DELETE_IT ? DeleteFileA(place.target.c_str())
                    : what == COPY_FROM_IT
                        ? CopyFileA(place.target.c_str(), place.copy.c_str(), FALSE)
                        : CopyFileA(place.source.c_str(), place.target.c_str(), FALSE);
    const DWORD error = GetLastError();
    // Released before the state is read: on Windows a file deleted while a handle shares delete
    // goes only when the last handle closes, so "-" could not be relied on earlier.
    CloseHandle(held);
    return Finish(place, ok != FALSE, error);
}

// ReOpenFile of a handle without access, while another handle holds the file.
Outcome ReOpenWhileHeld(const Place& place, DWORD heldShare, DWORD access) {
    const HANDLE held = OpenAt(place.target, GENERIC_READ, heldShare, OPEN_EXISTING);
    // Asks for no access, so it conflicts with no share mode and opens whatever the held handle
    // allows. ReOpenFile then starts from this handle, and only the access it newly asks for is
    // weighed against the held one.
    const HANDLE looked = OpenAt(place.target, 0, SHARE_ALL, OPEN_EXISTING);
    if (held == INVALID_HANDLE_VALUE || looked == INVALID_HANDLE_VALUE)
        return {false, GetLastError(), "the first opens failed"};
    SetLastError(STALE);
    // Shares everything, so a refusal can come only from what the held handle shares. With a
    // holder that shares reading, asking to write must fail with a sharing violation and asking to
    // read must succeed.
    const HANDLE again = ReOpenFile(looked, access, SHARE_ALL, 0);
    const DWORD error = GetLastError();
    if (again != INVALID_HANDLE_VALUE)
        CloseHandle(again);
    CloseHandle(looked);
    CloseHandle(held);
    return Finish(place, again != INVALID_HANDLE_VALUE, error);
}

Outcome Delete(const Place& place) {
    SetLastError(STALE);
    const BOOL ok = DeleteFileA(place.target.c_str());
    // GetLastError is evaluated as an argument, before the body of Finish runs, so the file looks
    // made there cannot replace the code. The call itself has to be a statement of its own before
    // this one.
    return Finish(place, ok != FALSE, GetLastError());
}

// Overwrites or refuses according to failIfExists. The source holds other content than the target,
// so "new" or "old" afterwards tells whether the target was written.
Outcome CopyOnto(const Place& place, BOOL failIfExists) {
    SetLastError(STALE);
    const BOOL ok = CopyFileA(place.source.c_str(), place.target.c_str(), failIfExists);
    return Finish(place, ok != FALSE, GetLastError());
}

Outcome CopyFrom(const Place& place) {
    SetLastError(STALE);
    const BOOL ok = CopyFileA(place.target.c_str(), place.copy.c_str(), FALSE);
    const DWORD error = GetLastError();
    // Reports the copy rather than the target, as the question is what was read. For a link,
    // "linked" shows that the content of the file it names was copied, and "-" that a failed copy
    // left nothing behind.
    return {ok != FALSE, error, StateOf(place.copy)};
}

// A file opened to go with its handle, and a second open by name while that handle is open.
Outcome OpenWhileDeleteOnClose(const Place& place) {
    // Shares everything, delete included, so that the share mode gives no reason to refuse the
    // second open. What is judged is whether the name can still be opened while the file waits to
    // be removed.
    const HANDLE first =
        OpenAt(place.target, GENERIC_WRITE, SHARE_ALL, OPEN_EXISTING, FILE_FLAG_DELETE_ON_CLOSE);
    if (first == INVALID_HANDLE_VALUE)
        return {false, GetLastError(), "the first open failed"};
    SetLastError(STALE);
    const HANDLE second = OpenAt(place.target, GENERIC_READ, SHARE_ALL, OPEN_EXISTING);
    const DWORD error = GetLastError();
    if (second != INVALID_HANDLE_VALUE)
        CloseHandle(second);
    // Closed after the second handle, so that on either side the file is gone when Finish looks
    // and the expected state is "-" whether or not the second open succeeded.
    CloseHandle(first);
    return Finish(place, second != INVALID_HANDLE_VALUE, error);
}

// The attributes that the table judges: read-only and folder.
Outcome Attributes(const Place& place) {
    // Asks for no access, which is enough for reading attributes, and uses backup semantics so
    // that a folder can be opened by the same code as a file.
    const HANDLE file =
        OpenAt(place.target, 0, SHARE_ALL, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS);
    if (file == INVALID_HANDLE_VALUE)
        return {false, GetLastError(), "the open failed"};
    BY_HANDLE_FILE_INFORMATION information;
    SetLastError(STALE);
    const BOOL ok = GetFileInformationByHandle(file, &information);
    const DWORD error = GetLastError();
    CloseHandle(file);
    // Each word is added with a space after it, and the rows expect that space: "read-only " and
    // "folder ". With neither attribute set the answer is "none", so the outcome is never an empty
    // text.
    std::string attributes;
    if (ok && (information.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0)
        attributes += "read-only ";
    if (ok && (information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
        attributes += "folder ";
    return {ok != FALSE, error, attributes.empty() ? "none" : attributes};
}

// The C runtime's flush of a stream on a handle opened for reading only.
Outcome FlushWithoutWriteAccess(const Place& place) {
    const HANDLE file = OpenAt(place.target, GENERIC_READ, SHARE_ALL, OPEN_EXISTING);
    if (file == INVALID_HANDLE_VALUE)
        return {false, GetLastError(), "the open failed"};
    // The descriptor is made for writing although the handle may only read, so the mismatch is not
    // met until something is really written. The descriptor takes over the handle, as with the C
    // runtime's _open_osfhandle, and crt_fclose ends both; a CloseHandle as well would close it
    // twice.
    const int fd = crt_open_osfhandle(reinterpret_cast<intptr_t>(file), _O_WRONLY | _O_TEXT);
    FILE* stream = fd < 0 ? nullptr : crt_fdopen(fd, "w");
    if (stream == nullptr)
        return {false, GetLastError(), "no stream"};
    // These few bytes stay in the stream's buffer, so the refusal comes from the flush below. That
    // is why the last-error value is set only after this line. The file must still read "old" at
    // the end.
    crt_fprintf(stream, "lost");
    SetLastError(STALE);
    const bool ok = crt_fflush(stream) == 0;
    const DWORD error = GetLastError();
    crt_fclose(stream);
    return Finish(place, ok, error);
}

// A temporary name in the target, as a folder. What it left: the name after
// the folder's separator, whether a file stands there, and for a made name
// the size of its number and whether the number returned is the name's.
Outcome TempName(const Place& place, const char* prefix, UINT unique) {
    char name[MAX_PATH];
    SetLastError(STALE);
    const UINT number = GetTempFileNameA(place.target.c_str(), prefix, unique, name);
    const DWORD error = GetLastError();
    if (number == 0)
        return {false, error, After(place)};
    // The separator is part of the compared text, so a name in a sibling folder whose name merely
    // begins the same is not accepted. The check also makes it valid to skip folder.size()
    // characters of the name below.
    const std::string folder = place.target + SEPARATOR;
    if (strncmp(name, folder.c_str(), folder.size()) != 0)
        return {true, error, std::string("in another folder: ") + name};
    std::string rest = name + folder.size();
    // A made file is known by its being there and empty. It is looked at before it is removed, and
    // the answer kept, since the name no longer stands for anything afterwards.
    const bool made = StateOf(name) == "empty";
    if (made)
        DeleteFileA(name);
    // With a number given by the caller the whole name is predictable and is compared as it is:
    // prefix "qrs" and 0x12345 give "qrs2345.TMP, none", the lower 16 bits only and no file.
    if (unique != 0)
        return {true, error, rest + (made ? ", made" : ", none")};
    // The digits between the prefix and the suffix: 16 bits or 64, and the number they write.
    const size_t start = strnlen(prefix, 3), dot = rest.rfind('.');
    const std::string digits = dot == std::string::npos ? "" : rest.substr(start, dot - start);
    const unsigned long long written = strtoull(digits.c_str(), nullptr, 16);
    // Up to four digits count as 16 bits because digits may be written unpadded: "7F" is still a
    // 16-bit number. Sixteen digits give 16 * 4 = "64 bits".
    const std::string size =
        digits.size() <= 4 ? "16 bits" : std::to_string(digits.size() * 4) + " bits";
    // The random digits are replaced by their size, which turns a name that differs on each run
    // into a text the table can state. The returned number is compared with the lower 32 bits of
    // the digits, as a UINT holds no more: 0123456789ABCDEF has to come back as 0x89ABCDEF.
    return {true, error,
            rest.substr(0, start) + "<" + size + ">" + rest.substr(dot) +
                (made ? ", made" : ", none") +
                (static_cast<UINT>(written) == number ? ", its number" : ", another number")};
}

// CREATE_ALWAYS on the name that GetTempFileNameA has just made in the target, as a folder.
Outcome CreateOnTempName(const Place& place) {
    char name[MAX_PATH];
    // The number 0 asks for a name that is free and makes the file, so the CREATE_ALWAYS below
    // meets an existing empty file and has to report 183.
    if (GetTempFileNameA(place.target.c_str(), "qrs", 0, name) == 0)
        return {false, GetLastError(), "no temporary name"};
    SetLastError(STALE);
    const HANDLE file = OpenAt(name, GENERIC_WRITE, 0, CREATE_ALWAYS);
    const DWORD error = GetLastError();
    if (file != INVALID_HANDLE_VALUE)
        CloseHandle(file);
    // Read once the handle with share 0 is closed and before the file is deleted. The outcome is
    // built by hand because Finish would describe the target, which here is the folder and not the
    // file in it.
    const std::string state = StateOf(name);
    DeleteFileA(name);
    return {file != INVALID_HANDLE_VALUE, error, state};
}

Outcome Message(DWORD code) {
    char text[512];
    SetLastError(STALE);
    const DWORD length = FormatMessageA(FROM_SYSTEM, nullptr, code, 0, text, sizeof text, nullptr);
    const DWORD error = GetLastError();
    // After a success the last-error value is not judged and is replaced by ANY, while a failure
    // keeps its code. The text is taken by the returned length, so the closing CR LF is compared
    // too.
    return {length != 0, length != 0 ? ANY : error, length != 0 ? std::string(text, length) : ""};
}

// Turns an expression on the Place p into a plain function. The lambda captures nothing, which is
// what lets it convert to the pointer type Call, so a body may use p, literals and constants of
// this namespace, but no local variable of Rows.
#define CALL(body) [](const Place& p) -> Outcome { return body; }

Outcome Ok(DWORD error, const char* after) {
    return {true, error, after};
}
Outcome Fails(DWORD error, const char* after) {
    return {false, error, after};
}

// ---- The table -------------------------------------------------------------

const char CREATE_FILE[] = "CreateFile, dwCreationDisposition";
const char CREATE_FILE_ALWAYS[] =
    "CreateFile, CREATE_ALWAYS: if the file exists and is writable, truncated, 183";
const char CREATE_FILE_READ_ONLY[] =
    "Creating and Opening Files: CREATE_ALWAYS checks attributes for write access, failing if "
    "denied; File Attribute Constants: a read-only file cannot be written";
const char CREATE_FILE_FOLDER[] = "CreateFile, Directories: only with FILE_FLAG_BACKUP_SEMANTICS";
// As no code is documented for these failures, their rows expect ANY: the call must fail and leave
// the content, with whatever code it likes.
const char CREATE_FILE_TRUNCATE[] =
    "CreateFile, TRUNCATE_EXISTING: the caller must ask for GENERIC_WRITE (no code given)";
const char SHARE_MODE[] =
    "CreateFile, dwShareMode: a conflicting open fails, ERROR_SHARING_VIOLATION";
const char DELETE_FILE[] = "DeleteFile, Remarks";
const char COPY_FILE[] = "CopyFile, bFailIfExists and Remarks";
const char TEMP_FILE_NAME[] = "GetTempFileName, uUnique and Remarks: <path>\\<pre><uuuu>.TMP";
const char NOT_HONOURED_ON_FOLDERS[] =
    "File Attribute Constants: FILE_ATTRIBUTE_READONLY is not honored on directories";

// Stated with AS_ROOT only. Under any other account the same rows have no departure, and Wine must
// then give the documented refusal as well.
const char ROOT_WRITES[] = "Wine lets root write a file that has no write bit";
// Stated for both sides with NOT_ROOT: the folder's missing write bit is enforced by the kernel,
// so neither the layer nor Wine can make a file there.
const char NO_RESTRICTIONS[] =
    "Linux lets root write any file; as another account the kernel refuses";
const char NOT_REGULAR[] =
    "the layer copies regular files only: a FIFO could block, a device could be acted on";
const char TRUNCATES_ANYWAY[] = "Wine empties the file without GENERIC_WRITE";
const char NO_SYMLINK_TARGET[] =
    "the layer never writes through a symlink at a target's name (1921): in a shared folder "
    "another account could have put it there";
const char GONE_AT_ONCE[] =
    "the layer removes a delete-on-close file's name when it is opened, so nothing else can be "
    "opened or left at the name";
const char LOWER_CASE_TMP[] = "Wine writes its digits unpadded in lower case, and .tmp";
const char RANDOM_NAMES[] =
    "the layer's names carry 64 random bits, so that one exclusive create almost always succeeds";
const char CHECKS_FOLDER[] = "Wine looks for the folder even when it makes no file (267)";

const char NO_READER[] =
    "a FIFO without a reader: the layer never blocks on an open, and Linux refuses it (ENXIO, "
    "which has no Windows code)";
const char DELETES_WHAT_IT_NAMES[] =
    "Wine deletes the file that the symlink names, and keeps the link";
const char NO_FIFO_DELETE[] = "Wine cannot delete a FIFO or a device";

// Wine's texts are its own, and it has none for some codes.
Departure WineMessage(DWORD code) {
    // For these two codes the failure itself is expected, with its code and an empty text. For the
    // others the call must succeed, but the wording is left open, so a Wine message row proves
    // only that some text exists.
    if (code == ERROR_FILE_TOO_LARGE || code == ERROR_UNIDENTIFIED_ERROR)
        return {WINE, ALWAYS, Fails(ERROR_MR_MID_NOT_FOUND, ""), "Wine has no text for this code"};
    return {WINE, ALWAYS, Ok(ANY, ANY_TEXT), "Wine has texts of its own"};
}

const DWORD W = GENERIC_WRITE, R = GENERIC_READ;

// clang-format off
std::vector<Row> Rows() {
    // A row's position is its number, in the plan, in its folder's name and in the printout, so a
    // row put in the middle renumbers those after it and the scratch folder has to be made anew.
    // The calls change or delete their files, and for that reason no two rows share a folder. ANY
    // stands where no code is documented, while a stated 0 or 183 is judged exactly.
    std::vector<Row> rows = {
    // ---- CreateFileA: the dispositions on each kind of target; 183 or 0 after a success
    {"CreateFileA CREATE_NEW, write, missing", MISSING, CALL(Open(p, W, 0, CREATE_NEW)),
     Ok(0, "empty"), CREATE_FILE, {}},
    {"CreateFileA CREATE_NEW, write, existing", FILE_, CALL(Open(p, W, 0, CREATE_NEW)),
     Fails(ERROR_FILE_EXISTS, "old"), CREATE_FILE, {}},
    {"CreateFileA CREATE_ALWAYS, write, missing", MISSING, CALL(Open(p, W, 0, CREATE_ALWAYS)),
     Ok(0, "empty"), CREATE_FILE_ALWAYS, {}},
    {"CreateFileA CREATE_ALWAYS, write, existing", FILE_, CALL(Open(p, W, 0, CREATE_ALWAYS)),
     Ok(183, "empty"), CREATE_FILE_ALWAYS, {}},
    {"CreateFileA CREATE_ALWAYS, read, existing", FILE_, CALL(Open(p, R, 0, CREATE_ALWAYS)),
     Ok(183, "empty"), CREATE_FILE_ALWAYS, {}},
    {"CreateFileA CREATE_ALWAYS, no access, existing", FILE_, CALL(Open(p, 0, 0, CREATE_ALWAYS)),
     Ok(183, "empty"), CREATE_FILE_ALWAYS, {}},
    {"CreateFileA CREATE_ALWAYS, write, a name GetTempFileNameA made", FOLDER,
     CALL(CreateOnTempName(p)), Ok(183, "empty"), CREATE_FILE_ALWAYS, {}},
    {"CreateFileA CREATE_ALWAYS, write, read-only", READ_ONLY, CALL(Open(p, W, 0, CREATE_ALWAYS)),
     Fails(ERROR_ACCESS_DENIED, "old"), CREATE_FILE_READ_ONLY,
     {{WINE, AS_ROOT, Ok(183, "empty"), ROOT_WRITES}}},
    {"CreateFileA CREATE_ALWAYS, read, read-only", READ_ONLY, CALL(Open(p, R, 0, CREATE_ALWAYS)),
     Fails(ERROR_ACCESS_DENIED, "old"), CREATE_FILE_READ_ONLY,
     {{WINE, AS_ROOT, Ok(183, "empty"), ROOT_WRITES}}},
    {"CreateFileA CREATE_ALWAYS, write, folder", FOLDER, CALL(Open(p, W, 0, CREATE_ALWAYS)),
     Fails(ERROR_ACCESS_DENIED, "folder"), CREATE_FILE_FOLDER, {}},
    {"CreateFileA CREATE_ALWAYS, write, link", LINK, CALL(Open(p, W, 0, CREATE_ALWAYS)),
     Ok(183, "empty, linked empty"),
     "CreateFile, Symbolic Link Behavior: CREATE_ALWAYS affects the target", {}},
    {"CreateFileA CREATE_ALWAYS, write, FIFO", FIFO, CALL(Open(p, W, 0, CREATE_ALWAYS)),
     Ok(183, "fifo"), CREATE_FILE_ALWAYS,
     {{LAYER, ALWAYS, Fails(ERROR_UNIDENTIFIED_ERROR, "fifo"), NO_READER}}},
    {"CreateFileA CREATE_ALWAYS, write, device", DEVICE, CALL(Open(p, W, 0, CREATE_ALWAYS)),
     Ok(183, "device"), CREATE_FILE_ALWAYS, {}},
    {"CreateFileA CREATE_ALWAYS, write, missing folder", NO_FOLDER,
     CALL(Open(p, W, 0, CREATE_ALWAYS)), Fails(ERROR_PATH_NOT_FOUND, "-"),
     "System Error Codes: ERROR_PATH_NOT_FOUND", {}},
    {"CreateFileA OPEN_EXISTING, write, missing", MISSING, CALL(Open(p, W, 0, OPEN_EXISTING)),
     Fails(ERROR_FILE_NOT_FOUND, "-"), CREATE_FILE, {}},
    {"CreateFileA OPEN_EXISTING, write, existing", FILE_, CALL(Open(p, W, 0, OPEN_EXISTING)),
     Ok(ANY, "old"), CREATE_FILE, {}},
    {"CreateFileA OPEN_EXISTING, write, read-only", READ_ONLY, CALL(Open(p, W, 0, OPEN_EXISTING)),
     Fails(ERROR_ACCESS_DENIED, "old"), CREATE_FILE_READ_ONLY,
     {{WINE, AS_ROOT, Ok(0, "old"), ROOT_WRITES}}},
    {"CreateFileA OPEN_EXISTING, read, read-only", READ_ONLY, CALL(Open(p, R, 0, OPEN_EXISTING)),
     Ok(ANY, "old"), CREATE_FILE_READ_ONLY, {}},
    {"CreateFileA OPEN_EXISTING, read, folder", FOLDER, CALL(Open(p, R, 0, OPEN_EXISTING)),
     Fails(ERROR_ACCESS_DENIED, "folder"), CREATE_FILE_FOLDER, {}},
    {"CreateFileA OPEN_EXISTING, backup semantics, folder", FOLDER,
     CALL(Open(p, 0, SHARE_ALL, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS)), Ok(ANY, "folder"),
     CREATE_FILE_FOLDER, {}},
    {"CreateFileA OPEN_EXISTING, read, link", LINK, CALL(Open(p, R, 0, OPEN_EXISTING)),
     Ok(ANY, "linked, linked linked"), "CreateFile, Symbolic Link Behavior", {}},
    {"CreateFileA OPEN_EXISTING, read, FIFO", FIFO, CALL(Open(p, R, 0, OPEN_EXISTING)),
     Ok(ANY, "fifo"), CREATE_FILE, {}},
    {"CreateFileA OPEN_EXISTING, write, device", DEVICE, CALL(Open(p, W, 0, OPEN_EXISTING)),
     Ok(ANY, "device"), CREATE_FILE, {}},
    {"CreateFileA OPEN_ALWAYS, write, missing", MISSING, CALL(Open(p, W, 0, OPEN_ALWAYS)),
     Ok(0, "empty"), CREATE_FILE, {}},
    {"CreateFileA OPEN_ALWAYS, write, existing", FILE_, CALL(Open(p, W, 0, OPEN_ALWAYS)),
     Ok(183, "old"), CREATE_FILE, {}},
    {"CreateFileA OPEN_ALWAYS, no access, existing", FILE_, CALL(Open(p, 0, 0, OPEN_ALWAYS)),
     Ok(183, "old"), CREATE_FILE, {}},
    {"CreateFileA OPEN_ALWAYS, write, folder", FOLDER, CALL(Open(p, W, 0, OPEN_ALWAYS)),
     Fails(ERROR_ACCESS_DENIED, "folder"), CREATE_FILE_FOLDER, {}},
    {"CreateFileA OPEN_ALWAYS, write, FIFO", FIFO, CALL(Open(p, W, 0, OPEN_ALWAYS)),
     Ok(183, "fifo"), CREATE_FILE,
     {{LAYER, ALWAYS, Fails(ERROR_UNIDENTIFIED_ERROR, "fifo"), NO_READER}}},
    {"CreateFileA OPEN_ALWAYS, write, link", LINK, CALL(Open(p, W, 0, OPEN_ALWAYS)),
     Ok(183, "linked, linked linked"), CREATE_FILE, {}},
    {"CreateFileA TRUNCATE_EXISTING, write, existing", FILE_,
     CALL(Open(p, W, 0, TRUNCATE_EXISTING)), Ok(ANY, "empty"), CREATE_FILE, {}},
    {"CreateFileA TRUNCATE_EXISTING, read, existing", FILE_,
     CALL(Open(p, R, 0, TRUNCATE_EXISTING)), Fails(ANY, "old"), CREATE_FILE_TRUNCATE,
     {{WINE, ALWAYS, Ok(0, "empty"), TRUNCATES_ANYWAY}}},
    {"CreateFileA TRUNCATE_EXISTING, no access, existing", FILE_,
     CALL(Open(p, 0, 0, TRUNCATE_EXISTING)), Fails(ANY, "old"), CREATE_FILE_TRUNCATE,
     {{WINE, ALWAYS, Ok(0, "empty"), TRUNCATES_ANYWAY}}},
    {"CreateFileA TRUNCATE_EXISTING, write, missing", MISSING,
     CALL(Open(p, W, 0, TRUNCATE_EXISTING)), Fails(ERROR_FILE_NOT_FOUND, "-"), CREATE_FILE, {}},
    {"CreateFileA TRUNCATE_EXISTING, write, read-only", READ_ONLY,
     CALL(Open(p, W, 0, TRUNCATE_EXISTING)), Fails(ERROR_ACCESS_DENIED, "old"),
     CREATE_FILE_READ_ONLY, {{WINE, AS_ROOT, Ok(0, "empty"), ROOT_WRITES}}},
    {"CreateFileA disposition 0", MISSING, CALL(Open(p, W, 0, 0)),
     Fails(ERROR_INVALID_PARAMETER, "-"), "CreateFile: the disposition is one of five values", {}},

    // ---- Share modes: a second open, a delete or a copy while a first handle holds the file
    {"share: read after read with share 0", FILE_,
     CALL(OpenWhileHeld(p, R, 0, R, SHARE_ALL)), Fails(ERROR_SHARING_VIOLATION, "old"),
     SHARE_MODE, {}},
    {"share: no access after read with share 0", FILE_,
     CALL(OpenWhileHeld(p, R, 0, 0, SHARE_ALL)), Ok(ANY, "old"),
     "CreateFile, dwShareMode: access to attributes is not affected", {}},
    {"share: read after write sharing read, itself sharing read", FILE_,
     CALL(OpenWhileHeld(p, W, FILE_SHARE_READ, R, FILE_SHARE_READ)),
     Fails(ERROR_SHARING_VIOLATION, "old"),
     "Creating and Opening Files: the second call must share write", {}},
    {"share: read after write sharing read, itself sharing write", FILE_,
     CALL(OpenWhileHeld(p, W, FILE_SHARE_READ, R, FILE_SHARE_READ | FILE_SHARE_WRITE)),
     Ok(ANY, "old"), "Creating and Opening Files: a valid second call", {}},
    {"share: write after read sharing read", FILE_,
     CALL(OpenWhileHeld(p, R, FILE_SHARE_READ, W, SHARE_ALL)),
     Fails(ERROR_SHARING_VIOLATION, "old"), SHARE_MODE, {}},
    {"share: read after read sharing read", FILE_,
     CALL(OpenWhileHeld(p, R, FILE_SHARE_READ, R, FILE_SHARE_READ)), Ok(ANY, "old"),
     "Creating and Opening Files: a valid second call", {}},
    {"share: ReOpenFile for writing of a file held sharing read", FILE_,
     CALL(ReOpenWhileHeld(p, FILE_SHARE_READ, W)), Fails(ERROR_SHARING_VIOLATION, "old"),
     "ReOpenFile: dwShareMode as for CreateFile", {}},
    {"share: ReOpenFile for reading of a file held sharing read", FILE_,
     CALL(ReOpenWhileHeld(p, FILE_SHARE_READ, R)), Ok(ANY, "old"),
     "ReOpenFile: dwShareMode as for CreateFile", {}},
    {"share: DeleteFileA of a file held without share delete", FILE_,
     CALL(WhileHeld(p, R, FILE_SHARE_READ | FILE_SHARE_WRITE, DELETE_IT)),
     Fails(ERROR_SHARING_VIOLATION, "old"),
     "DeleteFile: fails while handles are open without FILE_SHARE_DELETE", {}},
    {"share: DeleteFileA of a file held sharing delete", FILE_,
     CALL(WhileHeld(p, R, SHARE_ALL, DELETE_IT)), Ok(ANY, "-"),
     "DeleteFile: the file goes when its last handle closes", {}},
    {"share: CopyFileA from a file held with share 0", FILE_,
     CALL(WhileHeld(p, R, 0, COPY_FROM_IT)), Fails(ERROR_SHARING_VIOLATION, "old"), SHARE_MODE,
     {}},
    {"share: CopyFileA onto a file held with share 0", FILE_,
     CALL(WhileHeld(p, R, 0, COPY_ONTO_IT)), Fails(ERROR_SHARING_VIOLATION, "old"), SHARE_MODE,
     {}},
    {"share: CopyFileA onto a file held sharing all", FILE_,
     CALL(WhileHeld(p, R, SHARE_ALL, COPY_ONTO_IT)), Ok(ANY, "new"), SHARE_MODE, {}},

    // ---- Delete on close
    {"delete on close, write, existing", FILE_,
     CALL(Open(p, W, 0, OPEN_EXISTING, FILE_FLAG_DELETE_ON_CLOSE)), Ok(ANY, "-"),
     "CreateFile, FILE_FLAG_DELETE_ON_CLOSE", {}},
    {"delete on close, read, read-only", READ_ONLY,
     CALL(Open(p, R, 0, OPEN_EXISTING, FILE_FLAG_DELETE_ON_CLOSE)),
     Fails(ERROR_ACCESS_DENIED, "old"), "DeleteFile: a read-only file fails, ERROR_ACCESS_DENIED",
     {}},
    {"delete on close, then an open by name sharing delete", FILE_,
     CALL(OpenWhileDeleteOnClose(p)), Ok(ANY, "-"),
     "CreateFile, FILE_FLAG_DELETE_ON_CLOSE: later opens sharing delete succeed",
     {{LAYER, ALWAYS, Fails(ERROR_FILE_NOT_FOUND, "-"), GONE_AT_ONCE}}},

    // ---- DeleteFileA of each kind
    {"DeleteFileA, existing", FILE_, CALL(Delete(p)), Ok(ANY, "-"), DELETE_FILE, {}},
    {"DeleteFileA, missing", MISSING, CALL(Delete(p)), Fails(ERROR_FILE_NOT_FOUND, "-"),
     DELETE_FILE, {}},
    {"DeleteFileA, read-only", READ_ONLY, CALL(Delete(p)), Fails(ERROR_ACCESS_DENIED, "old"),
     DELETE_FILE, {}},
    {"DeleteFileA, folder", FOLDER, CALL(Delete(p)), Fails(ANY, "folder"),
     "DeleteFile: a directory is removed with RemoveDirectory", {}},
    {"DeleteFileA, link", LINK, CALL(Delete(p)), Ok(ANY, "-, linked linked"),
     "DeleteFile: the symbolic link is deleted, not the target",
     {{WINE, ALWAYS, Ok(ANY, "-, linked -"), DELETES_WHAT_IT_NAMES}}},
    {"DeleteFileA, FIFO", FIFO, CALL(Delete(p)), Ok(ANY, "-"), DELETE_FILE,
     {{WINE, ALWAYS, Fails(ERROR_INVALID_PARAMETER, "fifo"), NO_FIFO_DELETE}}},
    {"DeleteFileA, device", DEVICE, CALL(Delete(p)), Ok(ANY, "-"), DELETE_FILE,
     {{WINE, ALWAYS, Fails(ERROR_INVALID_PARAMETER, "device"), NO_FIFO_DELETE}}},

    // ---- CopyFileA onto each kind of target, with and without fail-if-exists
    {"CopyFileA onto missing", MISSING, CALL(CopyOnto(p, FALSE)), Ok(ANY, "new"), COPY_FILE, {}},
    {"CopyFileA onto missing, fail if exists", MISSING, CALL(CopyOnto(p, TRUE)), Ok(ANY, "new"),
     COPY_FILE, {}},
    {"CopyFileA onto existing", FILE_, CALL(CopyOnto(p, FALSE)), Ok(ANY, "new"), COPY_FILE, {}},
    {"CopyFileA onto existing, fail if exists", FILE_, CALL(CopyOnto(p, TRUE)), Fails(ANY, "old"),
     COPY_FILE, {}},
    {"CopyFileA onto read-only", READ_ONLY, CALL(CopyOnto(p, FALSE)),
     Fails(ERROR_ACCESS_DENIED, "old"), "CopyFile: a read-only target fails, ERROR_ACCESS_DENIED",
     {{WINE, AS_ROOT, Ok(ANY, "new"), ROOT_WRITES}}},
    {"CopyFileA onto read-only, fail if exists", READ_ONLY, CALL(CopyOnto(p, TRUE)),
     Fails(ANY, "old"), COPY_FILE, {}},
    {"CopyFileA onto folder", FOLDER, CALL(CopyOnto(p, FALSE)), Fails(ANY, "folder"), COPY_FILE,
     {}},
    {"CopyFileA onto folder, fail if exists", FOLDER, CALL(CopyOnto(p, TRUE)),
     Fails(ANY, "folder"), COPY_FILE, {}},
    {"CopyFileA onto link", LINK, CALL(CopyOnto(p, FALSE)), Ok(ANY, "new, linked new"),
     "CopyFile: a symbolic link's target is overwritten",
     {{LAYER, ALWAYS, Fails(ERROR_CANT_RESOLVE_FILENAME, "linked, linked linked"),
       NO_SYMLINK_TARGET}}},
    {"CopyFileA onto link, fail if exists", LINK, CALL(CopyOnto(p, TRUE)),
     Fails(ANY, "linked, linked linked"), COPY_FILE, {}},
    {"CopyFileA onto FIFO", FIFO, CALL(CopyOnto(p, FALSE)), Ok(ANY, "fifo"), COPY_FILE,
     {{LAYER, ALWAYS, Fails(ERROR_ACCESS_DENIED, "fifo"), NOT_REGULAR}}},
    {"CopyFileA onto FIFO, fail if exists", FIFO, CALL(CopyOnto(p, TRUE)), Fails(ANY, "fifo"),
     COPY_FILE, {}},
    {"CopyFileA onto device", DEVICE, CALL(CopyOnto(p, FALSE)), Ok(ANY, "device"), COPY_FILE,
     {{LAYER, ALWAYS, Fails(ERROR_ACCESS_DENIED, "device"), NOT_REGULAR}}},
    {"CopyFileA onto device, fail if exists", DEVICE, CALL(CopyOnto(p, TRUE)),
     Fails(ANY, "device"), COPY_FILE, {}},
    {"CopyFileA from missing", MISSING, CALL(CopyFrom(p)), Fails(ERROR_FILE_NOT_FOUND, "-"),
     "CopyFile, lpExistingFileName: ERROR_FILE_NOT_FOUND", {}},
    {"CopyFileA from link", LINK, CALL(CopyFrom(p)), Ok(ANY, "linked"),
     "CopyFile: a symbolic link's target is copied", {}},

    // ---- GetFileInformationByHandle
    {"GetFileInformationByHandle, read-only", READ_ONLY, CALL(Attributes(p)),
     Ok(ANY, "read-only "), "File Attribute Constants: FILE_ATTRIBUTE_READONLY", {}},
    {"GetFileInformationByHandle, existing", FILE_, CALL(Attributes(p)), Ok(ANY, "none"),
     "File Attribute Constants", {}},
    {"GetFileInformationByHandle, folder", FOLDER, CALL(Attributes(p)), Ok(ANY, "folder "),
     "File Attribute Constants: FILE_ATTRIBUTE_DIRECTORY", {}},

    // ---- The C runtime's flush on a handle without write access
    {"crt flush, a handle opened for reading", FILE_, CALL(FlushWithoutWriteAccess(p)),
     Fails(ERROR_ACCESS_DENIED, "old"), "WriteFile: the handle needs GENERIC_WRITE", {}},

    // ---- GetTempFileNameA: numbers, prefixes of 0 to 4 characters, folders
    {"GetTempFileNameA 0x1234", FOLDER, CALL(TempName(p, "qrs", 0x1234)),
     Ok(ANY, "qrs1234.TMP, none"), TEMP_FILE_NAME,
     {{WINE, ALWAYS, Ok(ANY, "qrs1234.tmp, none"), LOWER_CASE_TMP}}},
    {"GetTempFileNameA 0x12345: its lower 16 bits", FOLDER, CALL(TempName(p, "qrs", 0x12345)),
     Ok(ANY, "qrs2345.TMP, none"), TEMP_FILE_NAME,
     {{WINE, ALWAYS, Ok(ANY, "qrs2345.tmp, none"), LOWER_CASE_TMP}}},
    {"GetTempFileNameA 0xBEEF", FOLDER, CALL(TempName(p, "qrs", 0xBEEF)),
     Ok(ANY, "qrsBEEF.TMP, none"), TEMP_FILE_NAME,
     {{WINE, ALWAYS, Ok(ANY, "qrsbeef.tmp, none"), LOWER_CASE_TMP}}},
    {"GetTempFileNameA 0", FOLDER, CALL(TempName(p, "qrs", 0)),
     Ok(ANY, "qrs<16 bits>.TMP, made, its number"), TEMP_FILE_NAME,
     {{LAYER, ALWAYS, Ok(ANY, "qrs<64 bits>.TMP, made, its number"), RANDOM_NAMES},
      {WINE, ALWAYS, Ok(ANY, "qrs<16 bits>.tmp, made, its number"), LOWER_CASE_TMP}}},
    {"GetTempFileNameA prefix \"\"", FOLDER, CALL(TempName(p, "", 0x1234)),
     Ok(ANY, "1234.TMP, none"), TEMP_FILE_NAME,
     {{WINE, ALWAYS, Ok(ANY, "1234.tmp, none"), LOWER_CASE_TMP}}},
    {"GetTempFileNameA prefix \"q\"", FOLDER, CALL(TempName(p, "q", 0x1234)),
     Ok(ANY, "q1234.TMP, none"), TEMP_FILE_NAME,
     {{WINE, ALWAYS, Ok(ANY, "q1234.tmp, none"), LOWER_CASE_TMP}}},
    {"GetTempFileNameA prefix \"qr\"", FOLDER, CALL(TempName(p, "qr", 0x1234)),
     Ok(ANY, "qr1234.TMP, none"), TEMP_FILE_NAME,
     {{WINE, ALWAYS, Ok(ANY, "qr1234.tmp, none"), LOWER_CASE_TMP}}},
    {"GetTempFileNameA prefix \"qrst\": three characters", FOLDER,
     CALL(TempName(p, "qrst", 0x1234)), Ok(ANY, "qrs1234.TMP, none"), TEMP_FILE_NAME,
     {{WINE, ALWAYS, Ok(ANY, "qrs1234.tmp, none"), LOWER_CASE_TMP}}},
    {"GetTempFileNameA 0x1234, missing folder", MISSING, CALL(TempName(p, "qrs", 0x1234)),
     Ok(ANY, "qrs1234.TMP, none"), "GetTempFileName: with uUnique nonzero only a name is made",
     {{WINE, ALWAYS, Fails(ERROR_DIRECTORY, "-"), CHECKS_FOLDER}}},
    {"GetTempFileNameA 0, missing folder", MISSING, CALL(TempName(p, "qrs", 0)),
     Fails(ANY, "-"), TEMP_FILE_NAME, {}},
    {"GetTempFileNameA 0, a file as folder", FILE_, CALL(TempName(p, "qrs", 0)),
     Fails(ANY, "old"), TEMP_FILE_NAME, {}},
    {"GetTempFileNameA 0, read-only folder", READ_ONLY_FOLDER, CALL(TempName(p, "qrs", 0)),
     Ok(ANY, "qrs<16 bits>.TMP, made, its number"), NOT_HONOURED_ON_FOLDERS,
     {{LAYER, AS_ROOT, Ok(ANY, "qrs<64 bits>.TMP, made, its number"), RANDOM_NAMES},
      {WINE, AS_ROOT, Ok(ANY, "qrs<16 bits>.tmp, made, its number"), LOWER_CASE_TMP},
      {LAYER, NOT_ROOT, Fails(ERROR_ACCESS_DENIED, "folder"), NO_RESTRICTIONS},
      {WINE, NOT_ROOT, Fails(ERROR_ACCESS_DENIED, "folder"), NO_RESTRICTIONS}}},
    };
    // FormatMessageA of every code the module gives: the system's texts, ended by CR LF.
#define CONFORMANCE_MESSAGE_ROW(name, code, text)                                                  \
    rows.push_back({"FormatMessageA " #name, MISSING, nullptr, Ok(ANY, text "\r\n"),               \
                    "System Error Codes", {WineMessage(code)}});
    // Expands to one push_back for each entry of the module's list, with the entry's text and CR
    // LF joined as literals. The rows carry MISSING and no call, which keeps them out of the plan,
    // and their order is the list's order, on which MessageCode relies.
    WIN32LAYER_ERRORS(CONFORMANCE_MESSAGE_ROW)
#undef CONFORMANCE_MESSAGE_ROW
    return rows;
}
// clang-format on

// The message rows' code: the number in their name's list, by position.
DWORD MessageCode(size_t messageIndex) {
    // Expands the same list as Rows does, so the entry at position n is the code of the n-th
    // message row. Both must go on using this one list, or texts would be judged against the wrong
    // codes.
    static const DWORD codes[] = {
#define CONFORMANCE_MESSAGE_CODE(name, code, text) code,
        WIN32LAYER_ERRORS(CONFORMANCE_MESSAGE_CODE)
#undef CONFORMANCE_MESSAGE_CODE
    };
    // Not checked against the size of the table: the index has to count message rows only, from 0
    // and in table order, as main does.
    return codes[messageIndex];
}

// ---- Running it ------------------------------------------------------------

const char* KindWord(Kind kind) {
    switch (kind) {
    case FILE_: return "file";
    case READ_ONLY: return "readonly";
    case FOLDER: return "folder";
    case READ_ONLY_FOLDER: return "readonlyfolder";
    case LINK: return "link";
    case FIFO: return "fifo";
    case DEVICE: return "device";
    // MISSING and NO_FOLDER have nothing at their target, so they get no word and PrintPlan writes
    // no target line for them.
    default: return nullptr;
    }
}

std::string RowFolder(size_t number) {
    char name[32];
    // Padded to three digits like the folder names of the plan: row 7 is rows/007. The separator
    // is the side's own, because this path goes to the calls under test.
    snprintf(name, sizeof name, "rows%c%03zu", SEPARATOR, number);
    return name;
}

void PrintPlan(const std::vector<Row>& rows) {
    for (size_t i = 0; i < rows.size(); ++i) {
        // Message rows need no files. The index still counts them, so the numbers printed here
        // stay those that main uses.
        if (rows[i].call == nullptr)
            continue;
        char folder[32];
        // Written with a forward slash on both sides, unlike RowFolder, since the plan's reader is
        // the script and not a Windows call.
        snprintf(folder, sizeof folder, "rows/%03zu", i);
        // A source is planned for each row that has a call, whether the call uses it or not. Row 1
        // (CREATE_NEW on an existing file) thus prints "row rows/001", "source rows/001/source"
        // and "file rows/001/target".
        printf("row %s\nsource %s/source\n", folder, folder);
        if (const char* word = KindWord(rows[i].kind))
            printf("%s %s/target\n", word, folder);
    }
}

std::string Shown(const Outcome& outcome) {
    std::string text = outcome.ok ? "ok" : "fails";
    // A code that is not judged is left out of the text rather than printed as a huge number:
    // Ok(183, "empty") shows as "ok 183 [empty]", Ok(ANY, "old") as "ok [old]".
    if (outcome.error != ANY)
        text += " " + std::to_string(outcome.error);
    std::string after;
    // CR and LF are written as escapes, so that a message text stays on its row's line and its
    // line end can be seen.
    for (char c : outcome.after)
        after += c == '\r'   ? std::string("\\r")
                 : c == '\n' ? std::string("\\n")
                             : std::string(1, c);
    return text + " [" + after + "]";
}

bool Matches(const Outcome& got, const Outcome& want) {
    // The wildcards count in the expected outcome only. A success that left 1234 and "old" matches
    // Ok(ANY, "old") but not Ok(0, "old"). Success or failure itself is always compared.
    return got.ok == want.ok && (want.error == ANY || got.error == want.error) &&
           (want.after == ANY_TEXT || got.after == want.after);
}

// The departure that this side states for a row, if any.
const Departure* DepartureOf(const Row& row, bool asRoot) {
#ifdef _WIN32
    const Side side = WINE;
#else
    const Side side = LAYER;
#endif
    // For the two account-bound values the inner comparison is true exactly when they agree: as
    // root AS_ROOT gives true == true, and otherwise NOT_ROOT gives false == false. The pointer
    // returned leads into the row, so it is valid as long as the row is.
    for (const Departure& departure : row.departures)
        if (departure.side == side &&
            (departure.when == ALWAYS || (departure.when == AS_ROOT) == asRoot))
            return &departure;
    return nullptr;
}

#ifdef _WIN32
std::string Native(const char* path) {
    // Wine shows the Unix root as drive Z: by default, so /tmp/x becomes Z:\tmp\x. A relative path
    // gets no drive, only its slashes turned.
    std::string native = path[0] == '/' ? std::string("Z:") + path : path;
    for (char& c : native)
        if (c == '/')
            c = '\\';
    return native;
}
#else
std::string Native(const char* path) {
    return path;
}
#endif

} // namespace

int main(int argc, char** argv) {
    const std::vector<Row> rows = Rows();
    if (argc == 2 && strcmp(argv[1], "--plan") == 0) {
        PrintPlan(rows);
        return 0;
    }
    if (argc != 2) {
        fprintf(stderr, "usage: conformance --plan | conformance SCRATCH (see run.sh)\n");
        // Differs from the 1 of a run with unstated departures, so a caller can tell a wrong
        // command line from a failed table.
        return 2;
    }
    const std::string scratch = Native(argv[1]);
    // Told from outside because the Windows build has no Unix account to ask for. Only the exact
    // value 1 means root. It has to agree with the account that really runs the calls, or the
    // wrong departures are expected.
    const char* root = getenv("BRACKWATER_CONFORMANCE_AS_ROOT");
    const bool asRoot = root != nullptr && strcmp(root, "1") == 0;
    int unstated = 0, stated = 0, skipped = 0;
    // Counts the message rows met so far and is the index into MessageCode's table.
    size_t messages = 0;
    for (size_t i = 0; i < rows.size(); ++i) {
        const Row& row = rows[i];
        const std::string folder = scratch + SEPARATOR + RowFolder(i) + SEPARATOR;
        // NO_FOLDER puts its target below a folder "absent" that the plan never mentions, so the
        // path itself cannot be followed and the call should report 3 rather than 2. The other
        // kinds have their target directly in the row's folder.
        const Place place = {row.kind,
                             row.kind == NO_FOLDER ? folder + "absent" + SEPARATOR + "target"
                                                   : folder + "target",
                             folder + "source", folder + "copy", folder + "target.linked"};
        // Asked of the file system rather than of asRoot, so the row runs wherever the node could
        // be made. Without this check the call would meet a missing name and the row would be
        // judged on the wrong kind of target.
        if (row.kind == DEVICE && StateOf(place.target) != "device") {
            printf("%03zu %-58s skipped: only root can make a device node\n", i, row.what);
            ++skipped;
            continue;
        }
        const Outcome got =
            row.call != nullptr ? row.call(place) : Message(MessageCode(messages++));
        const Departure* departure = DepartureOf(row, asRoot);
        // A stated departure replaces the documented outcome and is not an alternative to it. If a
        // side begins to behave as documented, its row fails until the departure is taken out, so
        // the table cannot keep outdated exceptions.
        const Outcome& want = departure != nullptr ? departure->outcome : row.documented;
        const bool matches = Matches(got, want);
        printf("%03zu %-58s documented: %s (%s)\n", i, row.what, Shown(row.documented).c_str(),
               row.documentation);
        if (departure != nullptr) {
            printf("    %s departs, as its row states: %s (%s)\n", SIDE_NAME,
                   Shown(departure->outcome).c_str(), departure->why);
            ++stated;
        }
        printf("    %s gives: %s%s\n", SIDE_NAME, Shown(got).c_str(),
               matches ? "" : "  <- DEPARTS, and its row does not say so");
        unstated += matches ? 0 : 1;
    }
    printf("%zu rows on the %s side%s: %d as documented, %d departing as stated, %d departing "
           "unstated, %d skipped\n",
           rows.size(), SIDE_NAME, asRoot ? " as root" : "",
           static_cast<int>(rows.size()) - stated - unstated - skipped, stated, unstated, skipped);
    // Only unstated departures fail the run; skipped rows and departures that came out as stated
    // do not.
    return unstated == 0 ? 0 : 1;
}
