#pragma once
// The release list: what a run opens is entered as it is opened and released
// in reverse order on every way out of the run.
#include <exception>
#include <functional>
#include <utility>
#include <vector>

namespace yolvara::worker {

class ReleaseList {
  public:
    void enter(std::function<void()> release) { _entries.push_back(std::move(release)); }

    // Releases everything entered, last first, each entry once. Every entry
    // runs even when an earlier one fails; the first failure is returned
    // (null when none failed).
    std::exception_ptr release() noexcept {
        std::exception_ptr first;
        while (!_entries.empty()) {
            auto entry = std::move(_entries.back());
            _entries.pop_back();
            try {
                entry();
            } catch (...) {
                if (!first) first = std::current_exception();
            }
        }
        return first;
    }

  private:
    std::vector<std::function<void()>> _entries;
};

}  // namespace yolvara::worker
