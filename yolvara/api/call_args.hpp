#pragma once
// The arguments of one page call, a JSON array, read by position with a
// clear message for a missing or malformed one (std::invalid_argument), which
// the window shell hands to the page as the call's failure.
#include "yolvara/api/window_shell.hpp"

#include <optional>
#include <string>
#include <vector>

namespace yolvara::api {

class CallArgs {
  public:
    CallArgs(std::string call, const Json& args);

    // True when argument i was given and is not null.
    bool given(std::size_t i) const;
    const Json& value(std::size_t i, const char* name) const;  // required, any JSON value
    double number(std::size_t i, const char* name) const;
    double number_or(std::size_t i, const char* name, double fallback) const;
    bool boolean(std::size_t i, const char* name) const;
    bool boolean_or(std::size_t i, const char* name, bool fallback) const;
    std::string text(std::size_t i, const char* name) const;
    std::string text_or(std::size_t i, const char* name, std::string fallback) const;
    std::optional<double> optional_number(std::size_t i, const char* name) const;
    // An array of device identifiers.
    std::vector<std::string> udids(std::size_t i) const;

    [[noreturn]] void fail(const char* name, const char* expected) const;

  private:
    std::string _call;
    const Json& _args;
};

}  // namespace yolvara::api
