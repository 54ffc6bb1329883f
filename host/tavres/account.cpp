// SPDX-License-Identifier: MIT
#include "account.h"

#include "Brackwater.h"
#include "report.h"

#include <stdlib.h>
#include <string.h>

#include <thread>

#ifdef _WIN32
#include <windows.h>
#endif

namespace tavres {

namespace {

// The common library that the driver bound to: on Linux found through the driver's own handle,
// which reaches the libraries the driver loaded; on Windows the TavCommon.dll that the driver
// imports, loaded with it.
void* CommonLibrary(const brackwater::Driver& driver) {
#ifdef _WIN32
    (void)driver;
    return reinterpret_cast<void*>(GetModuleHandleA("TavCommon.dll"));
#else
    return driver.module;
#endif
}

} // namespace

RequestAccount::RequestAccount(const brackwater::Driver& driver, const OptionValues& options,
                               const std::string& logonType, const char* password)
    : user_(options.user), domain_(options.domain), requester_(driver.getName()),
      password_(strcmp(password, BRACKWATER_NO_VALUE) == 0 ? nullptr : password),
      logonType_(atoi(logonType.c_str())), logonProvider_(atoi(options.logonProvider.c_str())) {
    void* library = CommonLibrary(driver);
    if (library == nullptr)
        return;
    take_ = brackwater::FindEntryAs<decltype(take_)>(library, "TavGetImpersonateUserToken");
    release_ = brackwater::FindEntryAs<decltype(release_)>(library, "TavCloseAndClearHandle");
}

bool RequestAccount::Act(const std::function<void()>& work, std::string* problem) const {
    if (take_ == nullptr || release_ == nullptr) {
        *problem = "the common library's token is not found";
        return false;
    }
    bool acted = false;
    std::thread actor([&] {
        UserTokenRequest request = {};
        request.accountText1 = user_.empty() ? nullptr : user_.c_str();
        request.accountText2 = domain_.empty() ? nullptr : domain_.c_str();
        request.accountText3 = password_;
        request.accountNumber1 = logonType_;
        request.accountNumber2 = logonProvider_;
        request.requesterName = requester_.c_str();
        request.flag = 1;
        HANDLE token = nullptr;
        if (!take_(&request, &token)) {
            *problem = "the request's account cannot be taken on: " + MessageFor(GetLastError());
            return;
        }
        work();
        acted = true;
        release_(&token); // a thread that cannot be given back ends here all the same
    });
    actor.join();
    return acted;
}

} // namespace tavres
