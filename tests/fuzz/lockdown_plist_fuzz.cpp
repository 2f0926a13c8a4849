// Property lists from the phone's lockdown-style services. As a value the
// worker reports: the plist (binary or XML) as JSON, written into an event
// line that the application must read back. As the check-in of a service
// behind discovery: length-prefixed replies read from the stream, where every
// failure must be a DeviceError.
#include "fuzz_support.hpp"

#include "yolvara/ios/base/plist_json.hpp"
#include "yolvara/ios/rsd/remote_discovery.hpp"
#include "yolvara/system/json_lines.hpp"
#include "yolvara/worker/device_services.hpp"

#include <chrono>
#include <string>

namespace {

using namespace yolvara::ios;
using yolvara::fuzz::check;

void as_value(const std::uint8_t* data, std::size_t size) {
    plist_t raw = nullptr;
    plist_from_memory(reinterpret_cast<const char*>(data), static_cast<std::uint32_t>(size), &raw);
    const PlistPtr plist(raw);
    if (!plist) return;
    (void)plist_string(plist.get());
    (void)dict_string(plist.get(), "Error");
    const Json value = plist_to_json(plist.get());
    for (const auto mode : {yolvara::json::NonAscii::raw, yolvara::json::NonAscii::escaped}) {
        const std::string line = yolvara::json::dump(value, mode);
        check(line.find('\n') == std::string::npos, "a value's event line holds a line feed");
        check(yolvara::json::parse_line(line).has_value(), "a value's event line does not read");
    }
}

void as_checkin(const std::uint8_t* data, std::size_t size) {
    yolvara::fuzz::InputStream stream(yolvara::fuzz::input(data, size));
    try {
        rsd_checkin(stream, "com.apple.mobile.lockdown.remote.untrusted", std::chrono::hours(1));
    } catch (const yolvara::worker::DeviceError&) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > UINT32_MAX) return 0;
    as_value(data, size);
    as_checkin(data, size);
    return 0;
}
