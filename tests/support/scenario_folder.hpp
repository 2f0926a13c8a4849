#pragma once
// A temporary folder holding one scenario file for the simulated phone; it
// is kept when the test failed, for a look.
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/temp_folder.hpp"
#include "yolvara/system/utf8_path.hpp"

namespace yolvara::testing {

class ScenarioFolder {
  public:
    // UTF-8, as the environment takes it.
    std::string path() const { return system::utf8_from_path(file()); }

    // Writes the whole scenario; replaced by rename, as the tests outside do.
    void write(const nlohmann::ordered_json& scenario) const {
        const auto tmp = _folder.path() / "scenario.json.tmp";
        std::ofstream(tmp) << scenario.dump();
        std::filesystem::rename(tmp, file());
    }

    // The environment that points a worker at this scenario.
    std::string env() const { return "YOLVARA_DEVICE_SIMULATOR=" + path(); }

    // The lines the simulated phone `udid` logged, one per applied location.
    std::vector<std::string> log(const std::string& udid) const {
        std::vector<std::string> lines;
        std::filesystem::path log = file();
        log += "." + udid + ".log";
        std::ifstream in(log);
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }

  private:
    std::filesystem::path file() const { return _folder.path() / "scenario.json"; }

    TempFolder _folder{"yolvara-scenario"};
};

}  // namespace yolvara::testing
