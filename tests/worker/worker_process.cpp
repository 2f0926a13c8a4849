#include "worker_process.hpp"

#include <cstdlib>

namespace yolvara::testing {
namespace {

ChildEnvironment worker_environment(const std::vector<std::string>& env) {
    ChildEnvironment out{{"YOLVARA_DEVICE_SIMULATOR", "YOLVARA_STATUS_INTERVAL_MS"}, env};
    // A race found in a sanitized worker must show as a broken run, since its
    // report goes to the discarded standard error.
    if (!std::getenv("TSAN_OPTIONS")) out.add.emplace_back("TSAN_OPTIONS=halt_on_error=1");
    return out;
}

}  // namespace

WorkerProcess::WorkerProcess(const std::vector<std::string>& args,
                             const std::vector<std::string>& env)
    : ChildProcess(yolvara_exe(), args, worker_environment(env)) {}

}  // namespace yolvara::testing
