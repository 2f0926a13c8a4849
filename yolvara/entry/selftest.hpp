#pragma once
// The self-test: loads every component the other roles depend on, without
// touching a device, the network or a window, and reports which of them load.
#include <functional>
#include <ostream>
#include <string_view>
#include <vector>

namespace yolvara {

struct SelftestComponent {
    std::string_view id;
    bool required = true;
    std::function<void()> load;  // throws on failure; what() is the reported message
};

// The nine components in their fixed order, the optional one last.
std::vector<SelftestComponent> selftest_components();

// Writes one line per component and the summary; returns the exit status
// (0 when no required component failed, else 1). Never throws.
int run_selftest(const std::vector<SelftestComponent>& components, std::ostream& out);

}  // namespace yolvara
