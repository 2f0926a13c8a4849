#pragma once
// Turning the platform library's error codes into DeviceErrors whose kind
// names carry what the worker's classification looks for.
#include "yolvara/worker/device_services.hpp"

#include <libimobiledevice/lockdown.h>
#include <libimobiledevice/service.h>

#include <string>
#include <string_view>

namespace yolvara::ios {

using worker::DeviceError;

// A failure of a lockdown request; `doing` says what was being done, for the
// message of failures without a text of their own.
DeviceError lockdown_error(lockdownd_error_t code, std::string_view doing);
// The same for the "Error" text of a reply read by our own code (the codes of
// the texts the platform library knows; any other text is named as it came).
DeviceError lockdown_error(const std::string& error, std::string_view doing);

// A failure on a service connection (sending, receiving, TLS).
DeviceError service_error(service_error_t code, std::string_view doing);

}  // namespace yolvara::ios
