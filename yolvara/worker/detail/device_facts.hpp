#pragma once
// The worker's own rules over what the phone reports and how it fails: the
// carrier name, the status record and the error code of a failure. Used by
// the worker's sequence and status task, and by their tests.
#include "yolvara/worker/device_services.hpp"
#include "yolvara/worker/error_code.hpp"

#include <map>
#include <string>
#include <string_view>

namespace yolvara::worker::detail {

// Carriers of Turkey by mobile network code, used when the mobile country
// code is "286"; keys are matched exactly as texts.
inline const std::map<std::string, std::string, std::less<>> _TR_CARRIERS = {
    {"01", "Turkcell"},
    {"02", "Vodafone"},
    {"03", "Türk Telekom"},
    {"04", "Türk Telekom"},
};

// The carrier's name from the device's general values, or null. Only the
// first entry of CarrierBundleInfoArray is looked at, and only its MCC, MNC
// and CFBundleIdentifier: SIM and subscriber identifiers are never read.
Json _carrier_name(const Json& values);

// The status record: `battery` and `charging` when the battery domain could
// be read, `freeBytes` when the disk usage domain could be read, in that
// order; the two readings are independent. Never fails.
Json _device_status(LockdownSession& session);

// The error code of a failure by the fragments of its kind name, the first
// matching rule winning: pairing, developer_mode, disconnected, image_source
// (the kind NO_IMAGE_SOURCE_KIND, device_services.hpp), else unknown.
ErrorCode _classify(std::string_view kind);

}  // namespace yolvara::worker::detail
