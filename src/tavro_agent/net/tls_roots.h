#pragma once
/// The system's trusted roots for an OpenSSL context: OpenSSL's default paths (which honour
/// SSL_CERT_FILE and SSL_CERT_DIR) and, on Windows, the system ROOT store, which OpenSSL does
/// not read by itself.

#include <openssl/ssl.h>

namespace tavro_agent::net {

void use_system_roots(SSL_CTX* ctx);

}  // namespace tavro_agent::net
