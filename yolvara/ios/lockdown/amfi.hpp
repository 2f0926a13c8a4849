#pragma once
// The phone's code-signing policy service: the one request we make of it
// makes the Developer Mode option visible in the phone's settings.
#include "yolvara/ios/lockdown/lockdown_session.hpp"

namespace yolvara::ios {

inline constexpr const char* AMFI_SERVICE = "com.apple.amfi.lockdown";

// Sends the reveal action (0) only; arming (1) and confirming (2) change the
// phone's state and are never sent.
void reveal_developer_mode_option(IosLockdownSession& session);

}  // namespace yolvara::ios
