/*
 * Turns the positional JSON arguments of one page call into typed C++ values, or throws
 * std::invalid_argument with a message that starts with the call's name. The typed readers fetch
 * an element through value(), test its JSON type and then convert it. The variants with a fallback
 * or an optional result ask given() first, so an absent or null argument is replaced while one of
 * the wrong type still throws.
 */
#include "yolvara/api/call_args.hpp"

#include <stdexcept>

namespace yolvara::api {

// _args refers to the caller's array, so that array must outlive this object. The message below
// uses _call because call has already been moved from.
CallArgs::CallArgs(std::string call, const Json& args) : _call(std::move(call)), _args(args) {
    if (!_args.is_array()) {
        throw std::invalid_argument(_call + ": argümanlar bir dizi olarak gelmeli");
    }
}

void CallArgs::fail(const char* name, const char* expected) const {
    throw std::invalid_argument(_call + ": '" + name + "' " + expected + " olmalı");
}

bool CallArgs::given(std::size_t i) const {
    return i < _args.size() && !_args[i].is_null();
}

const Json& CallArgs::value(std::size_t i, const char* name) const {
    // Rejects a missing position but lets an explicit null through: for null, number() fails on
    // the type while number_or() returns its fallback.
    if (i >= _args.size()) throw std::invalid_argument(_call + ": '" + name + "' eksik");
    return _args[i];
}

double CallArgs::number(std::size_t i, const char* name) const {
    const Json& v = value(i, name);
    if (!v.is_number()) fail(name, "bir sayı");
    return v.get<double>();
}

double CallArgs::number_or(std::size_t i, const char* name, double fallback) const {
    return given(i) ? number(i, name) : fallback;
}

std::optional<double> CallArgs::optional_number(std::size_t i, const char* name) const {
    if (!given(i)) return std::nullopt;
    return number(i, name);
}

bool CallArgs::boolean(std::size_t i, const char* name) const {
    const Json& v = value(i, name);
    if (!v.is_boolean()) fail(name, "true ya da false");
    return v.get<bool>();
}

bool CallArgs::boolean_or(std::size_t i, const char* name, bool fallback) const {
    return given(i) ? boolean(i, name) : fallback;
}

std::string CallArgs::text(std::size_t i, const char* name) const {
    const Json& v = value(i, name);
    if (!v.is_string()) fail(name, "bir metin");
    return v.get<std::string>();
}

std::string CallArgs::text_or(std::size_t i, const char* name, std::string fallback) const {
    return given(i) ? text(i, name) : fallback;
}

std::vector<std::string> CallArgs::udids(std::size_t i) const {
    const Json& v = value(i, "udids");
    if (!v.is_array()) fail("udids", "cihaz kimliklerinden oluşan bir dizi");
    std::vector<std::string> out;
    out.reserve(v.size());
    for (const auto& item : v) {
        // One element that is not a string rejects the whole list; an empty array gives an empty
        // vector.
        if (!item.is_string()) fail("udids", "cihaz kimliklerinden oluşan bir dizi");
        out.push_back(item.get<std::string>());
    }
    return out;
}

}  // namespace yolvara::api
