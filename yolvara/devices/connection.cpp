#include "yolvara/devices/connection.hpp"

#include <ostream>

namespace yolvara::devices {

std::string_view to_string(Connection connection) {
    switch (connection) {
        case Connection::usb:
            return "USB";
        case Connection::wifi:
            return "WiFi";
    }
    return {};  // not a connection: a value cast from outside the enumeration
}

Connection parse_connection(std::string_view text) {
    return text == "USB" ? Connection::usb : Connection::wifi;
}

std::ostream& operator<<(std::ostream& out, Connection connection) {
    return out << to_string(connection);
}

}  // namespace yolvara::devices
