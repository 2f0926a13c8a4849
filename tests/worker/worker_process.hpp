#pragma once
// Runs the built executable as the application does: commands into its
// standard input, events out of its standard output, standard error dropped.
#include <string>
#include <vector>

#include "tests/support/child_process.hpp"
#include "tests/support/yolvara_exe.hpp"

namespace yolvara::testing {

class WorkerProcess : public ChildProcess {
  public:
    // Starts `yolvara` with `args`, its environment being this process's with
    // `env` added (NAME=value) and YOLVARA_DEVICE_SIMULATOR and
    // YOLVARA_STATUS_INTERVAL_MS removed unless `env` sets them.
    WorkerProcess(const std::vector<std::string>& args, const std::vector<std::string>& env);
};

}  // namespace yolvara::testing
