#pragma once
// The worker's pure rules over what the phone reports: the carrier name, the
// status record, the major iOS version and the error code of a failure.
#include "yolvara/worker/device_services.hpp"

#include <exception>
#include <map>
#include <string>
#include <string_view>

namespace yolvara::worker {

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

// The major number of a version text of dotted whole numbers (17 for
// "17.4.1"); a DeviceError of kind "InvalidVersionError" for any other text.
int ios_major(std::string_view version);

// The error code of a failure by the fragments of its kind name: "pairing",
// "developer_mode", "disconnected" or "unknown".
std::string _classify(std::string_view kind);

// A failure as the worker reports it: its kind name and the message it
// carries, or the kind name when that message is empty. Failures that are
// not DeviceErrors get the kind "Error" and their what() as message.
struct Failure {
    std::string kind;
    std::string message;
};
Failure describe(const std::exception_ptr& failure);

}  // namespace yolvara::worker
