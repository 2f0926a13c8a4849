#pragma once
// How a phone is attached to the computer: a value inside the application, a
// text in the session's record that the page reads.
#include <iosfwd>
#include <string_view>

namespace yolvara::devices {

enum class Connection { usb, wifi };

// The connection's text in the record: "USB" or "WiFi".
std::string_view to_string(Connection connection);
// The connection a device listing's text names: "USB" is a cable, any other
// text is a network type and so "WiFi". Reads back every text of to_string.
Connection parse_connection(std::string_view text);
std::ostream& operator<<(std::ostream& out, Connection connection);

}  // namespace yolvara::devices
