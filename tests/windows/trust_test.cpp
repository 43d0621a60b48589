#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "core/websocket/trust.hpp"

namespace pellorand::websocket {
namespace {

// The system's trust on Windows is its "ROOT" certificate store, read into OpenSSL's: a wss
// gateway with a public certificate is trusted without any file beside the program.
TEST(SystemTrust, TheSystemsRootCertificatesBecomeTrusted) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  ASSERT_NE(ctx, nullptr);
  const auto before = sk_X509_OBJECT_num(X509_STORE_get0_objects(SSL_CTX_get_cert_store(ctx)));
  EXPECT_FALSE(UseSystemTrust(ctx));
  EXPECT_GT(sk_X509_OBJECT_num(X509_STORE_get0_objects(SSL_CTX_get_cert_store(ctx))), before);
  SSL_CTX_free(ctx);
}

}  // namespace
}  // namespace pellorand::websocket
