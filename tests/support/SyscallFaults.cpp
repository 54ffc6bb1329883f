#include "SyscallFaults.h"

#include <dirent.h>
#include <errno.h>

#include <tuple>
#include <utility>

namespace faults {

namespace {

Injector* current = nullptr;
sys::Table forwarded; // where a hook sends the calls that go through: the table as it was

// The table's member for each call.
template <Call C> struct EntryOf;
#define FAULTS_ENTRY_OF(name, result, parameters)                                                  \
    template <> struct EntryOf<Call::name> { static constexpr auto member = &sys::Table::name; };
SYSCALL_TABLE(FAULTS_ENTRY_OF)
#undef FAULTS_ENTRY_OF

// The position of the byte count among a transfer's parameters; -1 for the other calls.
template <Call C> constexpr int SIZE_PARAMETER = -1;
template <> constexpr int SIZE_PARAMETER<Call::pread> = 2;
template <> constexpr int SIZE_PARAMETER<Call::write> = 2;
template <> constexpr int SIZE_PARAMETER<Call::pwrite> = 2;
template <> constexpr int SIZE_PARAMETER<Call::send> = 2;
template <> constexpr int SIZE_PARAMETER<Call::copy_file_range> = 4;
template <> constexpr int SIZE_PARAMETER<Call::getrandom> = 1;

template <Call C, typename Fn> struct Hook;

template <Call C, typename R, typename... A> struct Hook<C, R (*)(A...)> {
    static R Forward(A... args) { return (forwarded.*EntryOf<C>::member)(args...); }

    // A failed call, as the kernel fails it: a refused change of a filesystem
    // id leaves the id as it was and says so; a failed close has released the
    // descriptor all the same.
    static R Refuse(int err, A... args) {
        if constexpr (C == Call::setfsuid || C == Call::setfsgid) {
            return (forwarded.*EntryOf<C>::member)(static_cast<unsigned>(-1));
        } else {
            if constexpr (C == Call::close)
                Forward(args...);
            errno = err;
            return static_cast<R>(-1);
        }
    }

    // The same call for half the bytes (at least one).
    static R Shortened(A... args) {
        if constexpr (SIZE_PARAMETER<C> >= 0) {
            std::tuple<A...> values(args...);
            auto& size = std::get<SIZE_PARAMETER<C>>(values);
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
        return Refuse(fault.err, args...);
    }
};

void InstallHooks() {
#define FAULTS_INSTALL(name, result, parameters)                                                   \
    sys::table.name = &Hook<Call::name, decltype(sys::table.name)>::Run;
    SYSCALL_TABLE(FAULTS_INSTALL)
#undef FAULTS_INSTALL
}

const char* const NAMES[] = {
#define FAULTS_NAME(name, result, parameters) #name,
    SYSCALL_TABLE(FAULTS_NAME)
#undef FAULTS_NAME
};

} // namespace

const char* NameOf(Call call) {
    return NAMES[static_cast<int>(call)];
}

bool Transfers(Call call) {
    switch (call) {
    case Call::pread:
    case Call::write:
    case Call::pwrite:
    case Call::send:
    case Call::copy_file_range:
    case Call::getrandom: return true;
    default: return false;
    }
}

std::string Step::Describe() const {
    return std::string(NameOf(call)) + " #" + std::to_string(nth);
}

Injector::Injector() : saved_(sys::table) {
    forwarded = sys::table;
    current = this;
    InstallHooks();
}

Injector::~Injector() {
    sys::table = saved_;
    current = nullptr;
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
