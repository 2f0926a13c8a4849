#pragma once
// A temporary folder holding one scenario file for the simulated phone; it
// is kept when the test failed, for a look.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace yolvara::testing {

class ScenarioFolder {
  public:
    ScenarioFolder() {
        std::string tmpl =
            (std::filesystem::temp_directory_path() / "yolvara-worker-XXXXXX").string();
        if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
        _dir = tmpl;
    }
    ~ScenarioFolder() {
        if (!::testing::Test::HasFailure()) {
            std::error_code ignored;
            std::filesystem::remove_all(_dir, ignored);
        }
    }
    ScenarioFolder(const ScenarioFolder&) = delete;
    ScenarioFolder& operator=(const ScenarioFolder&) = delete;

    std::string path() const { return (_dir / "scenario.json").string(); }

    // Writes the whole scenario; replaced by rename, as the tests outside do.
    void write(const nlohmann::ordered_json& scenario) const {
        const auto tmp = _dir / "scenario.json.tmp";
        std::ofstream(tmp) << scenario.dump();
        std::filesystem::rename(tmp, path());
    }

    // The environment that points a worker at this scenario.
    std::string env() const { return "YOLVARA_DEVICE_SIMULATOR=" + path(); }

    // The lines the simulated phone `udid` logged, one per applied location.
    std::vector<std::string> log(const std::string& udid) const {
        std::vector<std::string> lines;
        std::ifstream in(path() + "." + udid + ".log");
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }

  private:
    std::filesystem::path _dir;
};

}  // namespace yolvara::testing
