/*
 * Tells a quiet machine from a broken device service after a listing: observe_mux gathers the
 * facts from the file system, and judge_mux decides from its argument alone.
 */
#include "yolvara/ios/lockdown/mux_presence.hpp"

#include "yolvara/system/environment.hpp"
#include "yolvara/system/platform.hpp"
#include "yolvara/system/utf8_path.hpp"

#include <system_error>
#include <utility>

namespace yolvara::ios {

MuxState judge_mux(const MuxFacts& facts) {
    if (!facts.listing_error) return MuxState::answered;
    // A socket that exists but gave an error falls through to down, even with the daemon
    // installed.
    if (facts.daemon_installed && !facts.socket_present) return MuxState::no_phone;
    return MuxState::down;
}

std::filesystem::path mux_socket_path() {
    const auto address = system::environment_value("USBMUXD_SOCKET_ADDRESS");
    if (!address || address->empty()) return MUX_DEFAULT_SOCKET;
    constexpr std::string_view UNIX_PREFIX = "UNIX:";
    if (address->rfind(UNIX_PREFIX, 0) == 0)
        return system::path_from_utf8(address->substr(UNIX_PREFIX.size()));
    return {};
}

MuxFacts observe_mux(std::string listing_error) {
    MuxFacts facts;
    // Even an empty text engages the optional, so facts gathered here never judge as answered.
    facts.listing_error = std::move(listing_error);
    const std::filesystem::path socket = mux_socket_path();
    std::error_code ec;
    // A socket that cannot be looked at counts as present: only a sure absence is calm.
    facts.socket_present = socket.empty() || std::filesystem::exists(socket, ec) || ec;
    if constexpr (IS_LINUX) {
        facts.daemon_installed = std::filesystem::exists(MUX_DAEMON_PROGRAM, ec);
    }
    return facts;
}

}  // namespace yolvara::ios
