/*
 * Turns the argument list into a role and its options by exact text comparison.
 */
#include "yolvara/entry/roles.hpp"

#include <algorithm>

namespace yolvara {

Invocation choose_role(std::span<const std::string_view> args) {
    Invocation inv;
    if (!args.empty() && args[0] == "--selftest") {
        inv.role = Role::selftest;
    } else if (args.size() >= 2 && args[0] == "--worker") {
        inv.role = Role::worker;
        inv.udid = std::string(args[1]);
    } else {
        // A lone "--worker" without a udid also ends here and starts the application; arguments
        // that match no flag are ignored.
        inv.debug = std::ranges::find(args, "--debug") != args.end();
        inv.demo = std::ranges::find(args, "--demo") != args.end();
        inv.browser_window = std::ranges::find(args, "--browser-window") != args.end();
    }
    return inv;
}

}  // namespace yolvara
