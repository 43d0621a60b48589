/*
 * Has OpenSSL load its default certificate locations into the context, returning its reason text
 * on failure.
 */
#include <openssl/err.h>

#include "core/websocket/trust.hpp"

namespace pellorand::websocket {

Error UseSystemTrust(SSL_CTX* ctx) {
  if (SSL_CTX_set_default_verify_paths(ctx) != 1) {
    return Errorf("tls config: {}", ERR_reason_error_string(ERR_get_error()));
  }
  return {};
}

}  // namespace pellorand::websocket
