/*
 * Stubs that find no other copy, focus nothing and end nothing.
 */
#include "yolvara/app/detail/single_instance.hpp"

namespace yolvara::app::detail {

bool _already_running() {
    return false;
}
bool _focus_existing_window() {
    return false;
}
void _kill_stale_instances() {}

}  // namespace yolvara::app::detail
