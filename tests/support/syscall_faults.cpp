// SPDX-License-Identifier: MIT
#include "syscall_faults.h"

#include <dirent.h>
#include <errno.h>

#include <tuple>
#include <utility>

namespace faults {

namespace {

Injector* current = nullptr;
// Where a hook sends the calls that it lets through: the table as it was.
sys::Table forwarded;

// Whether c may stand in a C++ name.
constexpr bool IsNameCharacter(char c) {
    return c == '_' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

constexpr bool SameText(const char* text, int length, const char* word) {
    int i = 0;
    while (i < length && word[i] != '\0' && text[i] == word[i])
        ++i;
    return i == length && word[i] == '\0';
}

// The position of the parameter called name in a row's parameter text, as
// "(int fd, void* buffer, size_t size)"; -1 where no parameter has that name.
// Each parameter's name is the last word before its comma or parenthesis.
constexpr int PositionOf(const char* parameters, const char* name) {
    int position = 0;
    for (int i = 0; parameters[i] != '\0'; ++i) {
        if (parameters[i] != ',' && parameters[i] != ')')
            continue;
        int start = i;
        while (start > 0 && IsNameCharacter(parameters[start - 1]))
            --start;
        if (SameText(parameters + start, i - start, name))
            return position;
        ++position;
    }
    return -1;
}

// For each call: the table's member, and the position of its byte count
// among its parameters (-1 for a call that is not a transfer). Both come
// from the call's row.
template <Call C> struct RowOf;
#define FAULTS_ROW_OF(name, result, parameters, kernel, wrapper, form, bytes)                      \
    template <> struct RowOf<Call::name> {                                                         \
        static constexpr auto member = &sys::Table::name;                                          \
        static constexpr int countPosition = PositionOf(#parameters, #bytes);                      \
        static_assert(countPosition >= 0 || SameText("-", 1, #bytes),                              \
                      "the byte count of " #name " names none of its parameters");                 \
    };
SYSCALL_TABLE(FAULTS_ROW_OF)
#undef FAULTS_ROW_OF

template <Call C, typename Fn> struct Hook;

template <Call C, typename R, typename... A> struct Hook<C, R (*)(A...)> {
    static R Forward(A... args) { return (forwarded.*RowOf<C>::member)(args...); }

    // A failed call, as the kernel fails it. A refused change of a filesystem
    // id leaves the id as it was, and says which it is. A failed close has
    // released the descriptor all the same.
    static R Failed(int err, A... args) {
        if constexpr (C == Call::setfsuid || C == Call::setfsgid) {
            return (forwarded.*RowOf<C>::member)(static_cast<unsigned>(-1));
        } else {
            if constexpr (C == Call::close)
                Forward(args...);
            errno = err;
            return static_cast<R>(-1);
        }
    }

    // The same call for half the bytes (at least one).
    static R Shortened(A... args) {
        if constexpr (RowOf<C>::countPosition >= 0) {
            std::tuple<A...> values(args...);
            size_t& size = std::get<RowOf<C>::countPosition>(values);
            if (size > 1)
                size /= 2;
            return std::apply(Forward, values);
        } else {
            return Forward(args...);
        }
    }

    static R Run(A... args) {
        Fault fault;
        if (current == nullptr || !current->Due(C, &fault))
            return Forward(args...);
        if (fault.kind == Fault::SHORT)
            return Shortened(args...);
        if (fault.kind == Fault::NOTHING)
            return 0;
        return Failed(fault.err, args...);
    }
};

void InstallHooks() {
#define FAULTS_INSTALL(name, result, parameters, kernel, wrapper, form, bytes)                     \
    sys::table.name = &Hook<Call::name, decltype(sys::table.name)>::Run;
    SYSCALL_TABLE(FAULTS_INSTALL)
#undef FAULTS_INSTALL
}

const char* const NAMES[] = {
#define FAULTS_NAME(name, result, parameters, kernel, wrapper, form, bytes) #name,
    SYSCALL_TABLE(FAULTS_NAME)
#undef FAULTS_NAME
};

} // namespace

const char* NameOf(Call call) {
    return NAMES[static_cast<int>(call)];
}

bool Transfers(Call call) {
    static const bool transfers[] = {
#define FAULTS_TRANSFERS(name, result, parameters, kernel, wrapper, form, bytes)                   \
    RowOf<Call::name>::countPosition >= 0,
        SYSCALL_TABLE(FAULTS_TRANSFERS)
#undef FAULTS_TRANSFERS
    };
    return transfers[static_cast<int>(call)];
}

std::string Step::Describe() const {
    return std::string(NameOf(call)) + " #" + std::to_string(nth);
}

Injector::Injector() : saved_(sys::table) {
    forwarded = sys::table;
    current = this;
    InstallHooks();
    sys::ForgetKernelAnswers();
}

Injector::~Injector() {
    sys::table = saved_;
    current = nullptr;
    sys::ForgetKernelAnswers();
}

void Injector::Plan(const Step& step, const Fault& fault) {
    std::lock_guard<std::mutex> lock(mutex_);
    const int index = static_cast<int>(step.call);
    planned_[index] = true;
    plannedNth_[index] = step.nth;
    plannedFault_[index] = fault;
}

void Injector::Reset() {
    std::lock_guard<std::mutex> lock(mutex_);
    sys::ForgetKernelAnswers();
    for (int i = 0; i < static_cast<int>(Call::COUNT); ++i) {
        counts_[i] = 0;
        planned_[i] = false;
    }
    recorded_.clear();
}

std::vector<Step> Injector::Recorded() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return recorded_;
}

uint64_t Injector::CountOf(Call call) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return counts_[static_cast<int>(call)];
}

bool Injector::Due(Call call, Fault* fault) {
    const int saved = errno;
    std::lock_guard<std::mutex> lock(mutex_);
    const int index = static_cast<int>(call);
    const uint64_t nth = ++counts_[index];
    recorded_.push_back(Step{call, nth});
    errno = saved;
    const bool due =
        plannedFault_[index].every ? nth >= plannedNth_[index] : nth == plannedNth_[index];
    if (!planned_[index] || !due)
        return false;
    *fault = plannedFault_[index];
    return true;
}

int OpenDescriptors() {
    int count = 0;
    DIR* folder = opendir("/proc/self/fd");
    if (folder == nullptr)
        return -1;
    while (readdir(folder) != nullptr)
        ++count;
    closedir(folder);
    return count - 3; // ".", ".." and the folder's own descriptor
}

} // namespace faults
