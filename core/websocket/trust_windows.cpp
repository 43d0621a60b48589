// The system's certificate store must come before OpenSSL's headers, which undo the names they share.
#include <windows.h>
#include <wincrypt.h>

#include <openssl/x509.h>

#include "core/utils/win32.hpp"
#include "core/websocket/trust.hpp"

namespace pellorand::websocket {

Error UseSystemTrust(SSL_CTX* ctx) {
  // OpenSSL's own default places are folders of its build machine, which a Windows computer does
  // not have: the authorities come from the system's "ROOT" certificate store instead.
  HCERTSTORE store = ::CertOpenSystemStoreW(0, L"ROOT");
  if (!store) return Errorf("tls config: open the system's root certificates: {}", win32::LastErrorText());
  X509_STORE* trusted = SSL_CTX_get_cert_store(ctx);
  for (PCCERT_CONTEXT c = nullptr; (c = ::CertEnumCertificatesInStore(store, c)) != nullptr;) {
    const unsigned char* der = c->pbCertEncoded;
    if (X509* cert = d2i_X509(nullptr, &der, static_cast<long>(c->cbCertEncoded))) {
      X509_STORE_add_cert(trusted, cert);
      X509_free(cert);
    }
  }
  ::CertCloseStore(store, 0);
  return {};
}

}  // namespace pellorand::websocket
