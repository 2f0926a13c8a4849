#pragma once
// What the worker makes of the phone's version and of a failure. The rules
// over the phone's values (carrier, status record, error code) are in
// detail/device_facts.hpp.
#include "yolvara/worker/device_services.hpp"

#include <exception>
#include <string>
#include <string_view>

namespace yolvara::worker {

// The major number of a version text of dotted whole numbers (17 for
// "17.4.1"); a DeviceError of kind "InvalidVersionError" for any other text.
int ios_major(std::string_view version);

// A failure as the worker reports it: its kind name and the message it
// carries, or the kind name when that message is empty. Failures that are
// not DeviceErrors get the kind "Error" and their what() as message.
struct Failure {
    std::string kind;
    std::string message;
};
Failure describe(const std::exception_ptr& failure);

}  // namespace yolvara::worker
