#pragma once
// The self-test's probe of the UI bridge and what it stands on: the GPX reader
// and writer, the motion engine and the device record's JSON form, each run
// once in memory. It touches no device, network or window.
namespace yolvara::api {

// Throws std::runtime_error saying what did not work.
void probe_ui_bridge();

}  // namespace yolvara::api
