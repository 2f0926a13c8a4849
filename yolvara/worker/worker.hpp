#pragma once
// The worker role: one process per phone. It pairs with the phone, reports
// its identity and status, prepares it and then sets or clears the simulated
// location on the commands read from its input, answering in event lines.
//
// While the "mounting" stage runs, the developer disk image's download, its
// upload to the phone and its mount may write "progress" lines
// ({"event": "progress", "stage": "download"|"upload"|"mount", "done": <bytes>,
// "total": <bytes or null>}, rate-limited: progress_reporter.hpp), and only
// then: a file already in the image cache writes no "download" line, an image
// already mounted no line at all. Every other line is the same with or
// without them.
#include "yolvara/worker/command_queue.hpp"
#include "yolvara/worker/device_services.hpp"
#include "yolvara/worker/event_writer.hpp"

#include <chrono>
#include <string>

namespace yolvara::worker {

// The wait before each periodic status reading.
inline constexpr std::chrono::milliseconds STATUS_INTERVAL = std::chrono::seconds(30);

struct RunOptions {
    CommandInput input{};  // standard input, not owned
    std::chrono::milliseconds status_interval = STATUS_INTERVAL;
};

// The whole sequence, from "stage" pairing to the release of everything it
// opened. Ends normally after quit, the end of input, the Developer Mode
// gate or a failed command (each of the last two having written its "error");
// any other failure passes on, after the release.
void run(const std::string& udid, DeviceServices& services, EventWriter& out,
         const RunOptions& options);

// `run`, then the "error" of a failure that passed on, then "closed".
void serve(const std::string& udid, DeviceServices& services, EventWriter& out,
           const RunOptions& options);

// The worker role's entry: event lines on standard output, commands on
// standard input, diagnostics on standard error. An interruption (SIGINT)
// writes "closed" and then ends the process as the signal would. Returns 0;
// the caller ends the process.
int main(const std::string& udid, DeviceServices& services,
         std::chrono::milliseconds status_interval = STATUS_INTERVAL);

}  // namespace yolvara::worker
