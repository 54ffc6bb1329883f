/* SPDX-License-Identifier: MIT */
/*
 * The skip guards of the tests that need root or another account, each written once: where
 * the process cannot have what a test needs, the test skips and says what it needs and what
 * for, so that the suite passes for a contributor who is not root (CONTRIBUTING.md lists
 * these tests). Each guard is a statement in a test's body or its fixture's SetUp.
 */
#ifndef BRACKWATER_TESTS_SKIPS_H
#define BRACKWATER_TESTS_SKIPS_H

#include <gtest/gtest.h>

#include <pwd.h>
#include <unistd.h>

// Skips unless the process is root. WHY says what root is needed for: "to mount file systems".
#define SKIP_UNLESS_ROOT(why)                                                                      \
    do {                                                                                           \
        if (geteuid() != 0)                                                                        \
            GTEST_SKIP() << "needs root, " << (why);                                               \
    } while (0)

// Skips unless the process is root and the account nobody exists, which a test needs to give
// files and links to another account. WHY says what for: "to plant another account's link".
#define SKIP_UNLESS_ROOT_AND_NOBODY(why)                                                           \
    do {                                                                                           \
        if (geteuid() != 0 || getpwnam("nobody") == nullptr)                                       \
            GTEST_SKIP() << "needs root and the account nobody, " << (why);                        \
    } while (0)

// Skips unless the calling thread may change identities and act as nobody, another account
// than its own (ids::MayActAsNobody, tests/support/thread_identity.h).
#define SKIP_UNLESS_MAY_ACT_AS_NOBODY()                                                            \
    do {                                                                                           \
        if (!ids::MayActAsNobody())                                                                \
            GTEST_SKIP() << ids::CANNOT_CHANGE_IDENTITIES;                                         \
    } while (0)

#endif
