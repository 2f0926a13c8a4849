#pragma once
// Text forms of request parameters for the map services: URL form encoding
// and the number notations the services are sent. Locale-independent: the
// window toolkit may switch the C locale to one with a decimal comma.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace yolvara::api {

// One name=value pair of a query, both still unencoded.
using FormParam = std::pair<std::string, std::string>;

// A blank becomes "+", ASCII letters, digits and "_.-~" stay, every other
// byte (each byte of a multi-byte UTF-8 character) becomes "%XX", upper case.
std::string form_encode(std::string_view text);

// The pairs in the given order as "name=value" joined by "&", both encoded.
std::string form_query(const std::vector<FormParam>& params);

// Fixed notation with exactly `decimals` digits after the point, correctly
// rounded: fixed_decimals(41.0082, 5) == "41.00820".
std::string fixed_decimals(double value, int decimals);

// The shortest decimal form that reads back as the same double ("41",
// "40.99812", "1e-07").
std::string shortest_decimal(double value);

}  // namespace yolvara::api
