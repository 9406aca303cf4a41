#include "tavro_agent/net/tls_roots.h"

#ifdef _WIN32
#include <windows.h>
#include <wincrypt.h>
#endif

#include <openssl/x509.h>

namespace tavro_agent::net {

void use_system_roots(SSL_CTX* ctx) {
  SSL_CTX_set_default_verify_paths(ctx);
#ifdef _WIN32
  // OpenSSL's default paths are empty on Windows: the roots live in the system store.
  HCERTSTORE store = CertOpenSystemStoreW(0, L"ROOT");
  if (!store) return;
  X509_STORE* roots = SSL_CTX_get_cert_store(ctx);
  PCCERT_CONTEXT cert = nullptr;
  while ((cert = CertEnumCertificatesInStore(store, cert)) != nullptr) {
    const unsigned char* der = cert->pbCertEncoded;
    X509* x = d2i_X509(nullptr, &der, static_cast<long>(cert->cbCertEncoded));
    if (!x) continue;
    X509_STORE_add_cert(roots, x);  // a duplicate is refused harmlessly
    X509_free(x);
  }
  CertCloseStore(store, 0);
#endif
}

}  // namespace tavro_agent::net
