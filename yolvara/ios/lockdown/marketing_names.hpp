#pragma once
// The names people know iPhones by, from the model identifier the phone
// reports (ProductType). No lockdown value carries the name itself.
#include <optional>
#include <string>
#include <string_view>

namespace yolvara::ios {

// "iPhone15,2" -> "iPhone 14 Pro"; nothing for an identifier not in the table.
std::optional<std::string> marketing_name_for(std::string_view product_type);

}  // namespace yolvara::ios
