/* SPDX-License-Identifier: MIT */
/*
 * Faults of the kernel on purpose. While an Injector lives, it counts and
 * records every call that the layer and the Linux stand-in make through the
 * system-call table. The calls planned to fail do so: the n-th call of a
 * chosen system call fails with a chosen errno (EINTR included), or
 * transfers less than it was asked to, or nothing at all. Each row of the
 * table is taken as it is; a new row needs nothing here.
 */
#ifndef BRACKWATER_TESTS_SYSCALLFAULTS_H
#define BRACKWATER_TESTS_SYSCALLFAULTS_H

#include "syscalls.h"

#include <stdint.h>

#include <mutex>
#include <string>
#include <vector>

namespace faults {

// The entries of the table, by their names there.
enum class Call {
#define FAULTS_CALL_NAME(name, result, parameters, kernel, wrapper, form, bytes) name,
    SYSCALL_TABLE(FAULTS_CALL_NAME)
#undef FAULTS_CALL_NAME
        COUNT
};

const char* NameOf(Call call);

// Whether the call moves a count of bytes that it may fall short of: the row names its count.
bool Transfers(Call call);

// One call as it was made: which system call, and the how-manieth of it.
struct Step {
    Call call;
    uint64_t nth; // from 1
    std::string Describe() const;
};

// What a planned call does instead of its work.
struct Fault {
    enum Kind { FAIL, SHORT, NOTHING } kind = FAIL;
    int err = 0;        // FAIL: the errno value (EINTR for a signal)
    bool every = false; // this call and every later one of its kind, not only the step's
    static Fault Failing(int err) { return Fault{FAIL, err, false}; }
    static Fault FailingFromNowOn(int err) { return Fault{FAIL, err, true}; }
    static Fault Short() { return Fault{SHORT, 0, false}; }
    static Fault Nothing() { return Fault{NOTHING, 0, false}; } // transfers no byte, no error
};

// Counts from its making; restores the table at its end. One at a time.
class Injector {
  public:
    Injector();
    ~Injector();
    Injector(const Injector&) = delete;
    Injector& operator=(const Injector&) = delete;

    // The step's call fails or falls short as planned; every other call works.
    // One plan per system call; a later one for the same call replaces it.
    void Plan(const Step& step, const Fault& fault);

    // Counts from zero again and forgets the plans and the calls recorded.
    void Reset();

    std::vector<Step> Recorded() const;
    uint64_t CountOf(Call call) const;

    // For the table's hooks: counts and records a call, and says what it does.
    bool Due(Call call, Fault* fault);

  private:
    mutable std::mutex mutex_;
    uint64_t counts_[static_cast<int>(Call::COUNT)] = {};
    bool planned_[static_cast<int>(Call::COUNT)] = {};
    uint64_t plannedNth_[static_cast<int>(Call::COUNT)] = {};
    Fault plannedFault_[static_cast<int>(Call::COUNT)] = {};
    std::vector<Step> recorded_;
    sys::Table saved_;
};

// Descriptors this process holds open now.
int OpenDescriptors();

} // namespace faults

#endif
