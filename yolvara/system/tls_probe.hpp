#pragma once
// Self-test probe of the TLS pre-shared-key support that the device services
// use: initialises OpenSSL and checks that PSK cipher suites are offered.
namespace yolvara::system {

// Throws std::runtime_error with OpenSSL's reason when PSK is not available.
void load_tls_psk();

}  // namespace yolvara::system
