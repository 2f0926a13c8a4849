#pragma once
// Which DeviceServices this process uses: the simulated phones of a scenario
// file when YOLVARA_DEVICE_SIMULATOR names one, else the real backend.
#include "yolvara/worker/device_services.hpp"

#include <chrono>
#include <memory>

namespace yolvara {

std::unique_ptr<worker::DeviceServices> make_device_services();

// The worker's status interval: the product's STATUS_INTERVAL, unless a
// simulated run shortens it with YOLVARA_STATUS_INTERVAL_MS (tests only; the
// variable is ignored with real phones).
std::chrono::milliseconds worker_status_interval();

}  // namespace yolvara
