/*
 * Builds a throwaway OpenSSL client context and restricts it to pre-shared-key ciphers, turning a
 * failed step into a std::runtime_error. No connection is made, and the context is freed on return
 * and on throw alike.
 */
#include "yolvara/system/tls_probe.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <memory>
#include <stdexcept>
#include <string>

namespace yolvara::system {
namespace {

std::string openssl_error(const char* what) {
    char buf[256] = {};
    // Takes the oldest queued error off this thread's queue; with none queued, the text is `what`
    // alone.
    const unsigned long code = ERR_get_error();
    if (code != 0) ERR_error_string_n(code, buf, sizeof buf);
    return std::string(what) + (code != 0 ? std::string(": ") + buf : std::string());
}

unsigned int no_psk(SSL*, const char*, char*, unsigned int, unsigned char*, unsigned int) {
    // Zero means no key; without a handshake OpenSSL has no occasion to ask.
    return 0;
}

}  // namespace

void load_tls_psk() {
    if (OPENSSL_init_ssl(0, nullptr) != 1)
        throw std::runtime_error(openssl_error("OpenSSL init failed"));
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()),
                                                          &SSL_CTX_free);
    if (!ctx) throw std::runtime_error(openssl_error("SSL_CTX_new failed"));
    SSL_CTX_set_psk_client_callback(ctx.get(), &no_psk);
    if (SSL_CTX_set_cipher_list(ctx.get(), "PSK") != 1) {
        throw std::runtime_error(openssl_error("no TLS-PSK cipher suites in this OpenSSL"));
    }
}

}  // namespace yolvara::system
