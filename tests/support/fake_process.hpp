#pragma once
// The path of yolvara_fake_process (fake_process.cpp lists its steps), for the
// suites that link yolvara_fake_process_path.
#include <filesystem>
#include <string>
#include <vector>

namespace yolvara::testing {

inline std::filesystem::path fake_process() {
    return YOLVARA_FAKE_PROCESS;
}

// The steps that print each of `lines` and end the output.
inline std::vector<std::string> print_steps(const std::vector<std::string>& lines) {
    std::vector<std::string> steps;
    for (const auto& line : lines) {
        steps.push_back("print");
        steps.push_back(line);
    }
    return steps;
}

}  // namespace yolvara::testing
