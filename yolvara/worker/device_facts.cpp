/*
 * Turns the phone's loosely typed values, and the failures met while talking to it, into the few
 * facts the worker reports. Values are checked for their type before use, so a missing or oddly
 * typed one becomes null, false or an empty text instead of a failure. A malformed version text,
 * by contrast, throws a DeviceError. describe reduces an exception to a kind and a message, and
 * _classify turns such a kind into an error code.
 */
#include "yolvara/worker/device_facts.hpp"

#include "yolvara/system/json_lines.hpp"
#include "yolvara/worker/detail/device_facts.hpp"

#include <array>
#include <charconv>
#include <cstdio>

namespace yolvara::worker {
namespace {

// A domain's record, or nothing when it cannot be read. A read that answers
// something other than a record counts as an empty record.
std::optional<Json> try_read_domain(LockdownSession& session, const std::string& domain) {
    try {
        Json record = session.read_domain(domain);
        return record.is_object() ? record : Json::object();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "warning: reading %s failed: %s\n", domain.c_str(), e.what());
        return std::nullopt;
    }
}

// A whole number member of a record, or null.
Json whole_number(const Json& record, const char* key) {
    // A fraction such as 80.0 or a text such as "80" gives null rather than being converted.
    const auto it = record.find(key);
    if (it == record.end() || !(it->is_number_integer() || it->is_number_unsigned())) {
        return nullptr;
    }
    return *it;
}

std::string as_text(const Json& value) {
    if (value.is_string()) return value.get<std::string>();
    if (value.is_null()) return "";
    return json::dump(value, json::NonAscii::raw);
}

}  // namespace

namespace detail {

Json _carrier_name(const Json& values) {
    if (!values.is_object()) return nullptr;
    const auto bundles = values.find("CarrierBundleInfoArray");
    if (bundles == values.end() || !bundles->is_array() || bundles->empty()) return nullptr;
    const Json& entry = bundles->front();
    if (!entry.is_object()) return nullptr;

    // Both codes are compared as texts: a number 286, or an MNC of "1" instead of "01", misses the
    // table and falls through to the bundle identifier.
    const auto mcc = entry.find("MCC");
    const auto mnc = entry.find("MNC");
    if (mcc != entry.end() && *mcc == "286" && mnc != entry.end() && mnc->is_string()) {
        const auto known = _TR_CARRIERS.find(mnc->get_ref<const std::string&>());
        if (known != _TR_CARRIERS.end()) return known->second;
    }

    // "com.apple.Some-Carrier_xy" loses its prefix, is cut at the first underscore and ends as
    // "Some Carrier"; an identifier with nothing left gives null.
    const auto id = entry.find("CFBundleIdentifier");
    std::string name = id == entry.end() ? "" : as_text(*id);
    constexpr std::string_view APPLE_PREFIX = "com.apple.";
    if (name.starts_with(APPLE_PREFIX)) name.erase(0, APPLE_PREFIX.size());
    if (const auto cut = name.find('_'); cut != std::string::npos) name.erase(cut);
    for (char& c : name) {
        if (c == '-') c = ' ';
    }
    if (name.empty()) return nullptr;
    return name;
}

Json _device_status(LockdownSession& session) {
    Json status = Json::object();
    if (const auto battery = try_read_domain(session, "com.apple.mobile.battery")) {
        // Once the domain is readable both battery keys are present: a missing capacity is null, a
        // missing charging flag false.
        status["battery"] = whole_number(*battery, "BatteryCurrentCapacity");
        const auto charging = battery->find("BatteryIsCharging");
        status["charging"] =
            charging != battery->end() && charging->is_boolean() && charging->get<bool>();
    }
    if (const auto disk = try_read_domain(session, "com.apple.disk_usage")) {
        status["freeBytes"] = whole_number(*disk, "AmountDataAvailable");
    }
    return status;
}

}  // namespace detail

int ios_major(std::string_view version) {
    // Every dotted part must be a non-empty run of digits.
    bool valid = !version.empty();
    std::size_t part_start = 0;
    // The loop runs one step past the last character so that the final part is checked like the
    // others: for "17." it ends with i and part_start both 3, an empty part, and the text is
    // rejected.
    for (std::size_t i = 0; valid && i <= version.size(); ++i) {
        if (i == version.size() || version[i] == '.') {
            valid = i > part_start;
            part_start = i + 1;
        } else if (version[i] < '0' || version[i] > '9') {
            valid = false;
        }
    }
    int major = 0;
    if (valid) {
        const auto end = version.substr(0, version.find('.'));
        // Digits alone can still overflow an int; from_chars then reports an error and the text
        // counts as invalid.
        const auto res = std::from_chars(end.data(), end.data() + end.size(), major);
        valid = res.ec == std::errc() && res.ptr == end.data() + end.size();
    }
    if (!valid) {
        throw DeviceError("InvalidVersionError",
                          "iOS sürümü okunamadı: \"" + std::string(version) + "\"");
    }
    return major;
}

namespace detail {

ErrorCode _classify(std::string_view kind) {
    struct Rule {
        std::array<std::string_view, 3> fragments;
        ErrorCode code;
    };
    static constexpr std::array<Rule, 4> RULES = {{
        {{"Pairing", "NotPaired", "PasswordRequired"}, ErrorCode::pairing},
        {{"DeveloperMode"}, ErrorCode::developer_mode},
        {{"Mux", "ConnectionFailed", "NoDevice"}, ErrorCode::disconnected},
        {{NO_IMAGE_SOURCE_KIND}, ErrorCode::image_source},
    }};
    for (const Rule& rule : RULES) {
        for (std::string_view fragment : rule.fragments) {
            // Rules with fewer than three fragments are padded with empty views, which find would
            // match in every kind.
            if (!fragment.empty() && kind.find(fragment) != std::string_view::npos) {
                return rule.code;
            }
        }
    }
    return ErrorCode::unknown;
}

}  // namespace detail

Failure describe(const std::exception_ptr& failure) {
    try {
        // Rethrowing is how the type is recovered, so the pointer must hold an exception.
        // DeviceError derives from std::exception and has to be caught first to keep its kind.
        std::rethrow_exception(failure);
    } catch (const DeviceError& e) {
        return {e.kind(), e.message().empty() ? e.kind() : e.message()};
    } catch (const std::exception& e) {
        const std::string what = e.what();
        return {"Error", what.empty() ? "Error" : what};
    } catch (...) {
        return {"Error", "Error"};
    }
}

}  // namespace yolvara::worker
