#pragma once
// Self-test probes of the device-services components: each makes its part
// usable and checks it in memory, touching no phone, network or window.
// A failure throws with the reason.
namespace yolvara::ios {

void probe_device_lockdown();
void probe_device_mux();
void probe_userspace_tunnel();
void probe_image_mounter();
void probe_legacy_location();
void probe_instruments_location();

}  // namespace yolvara::ios
