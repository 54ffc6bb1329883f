// SPDX-License-Identifier: MIT
// The request's account, for the file work tavres does for a request (the
// response read back, a failed copy's file removed): done as that account,
// with the token of the common library that the driver bound to, on a thread
// of its own, as the driver does its own work.
#ifndef TAVRES_ACCOUNT_H
#define TAVRES_ACCOUNT_H

#include "BrackwaterHost.h"
#include "TavCommon.h"
#include "options.h"

#include <stdint.h>

#include <functional>
#include <string>

namespace tavres {

class RequestAccount {
  public:
    // password: the request's own buffer, which must live as long as this.
    RequestAccount(const brackwater::Driver& driver, const OptionValues& options,
                   const std::string& logonType, const char* password);

    // Runs work as the account: true, or false with the reason where the account cannot be
    // taken on (work has not run then).
    bool Act(const std::function<void()>& work, std::string* problem) const;

  private:
    decltype(&TavGetImpersonateUserToken) take_ = nullptr;
    decltype(&TavCloseAndClearHandle) release_ = nullptr;
    std::string user_, domain_, requester_;
    const char* password_;
    int32_t logonType_, logonProvider_;
};

} // namespace tavres

#endif
