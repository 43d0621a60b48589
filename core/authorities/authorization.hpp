#pragma once
// Who may call the HTTP service: settings, the token check that turns a token into a principal,
// and the token handler behind it.
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/authorities/authorized.hpp"
#include "core/utils/error.hpp"
#include "core/utils/signal.hpp"

namespace pellorand::authorities {

using AuthType = std::string;
using AuthorizationPolicy = std::string;

// Keys of the JSON and configuration forms in the comments. The declared defaults (timeout 86400 s,
// policy "deny") belong to settings read from a document; a record made in code starts empty.
struct Settings {
  authorities::AuthType AuthType;                     // "auth_type"
  std::string PKCS8PrivateKey;                        // "pkcs8_private_key"
  std::string PKCS1PublicKey;                         // "pkcs1_public_key"
  std::string SimpleKey;                              // "simple_key"
  std::chrono::nanoseconds Timeout{0};                // "timeout"
  std::vector<std::string> AnonEndpoints;             // "anon_endpoints": paths below the prefix open without a token
  authorities::AuthorizationPolicy DefaultPolicy;     // "default_policy"
  std::string InternalSecret;                         // "internal_secret": expected in "X-Internal-Secret"
};

class TokenHandler {
 public:
  virtual ~TokenHandler() = default;
  virtual Result<std::string> GenerateToken(const Authorized& who) = 0;
  virtual Result<Authorized> ParseToken(std::string_view token) = 0;
};

class Authorization {
 public:
  virtual ~Authorization() = default;
  // `done` is the caller's cancellation signal (may be null).
  virtual Result<Authorized> Authentication(const SignalPtr& done, std::string_view token) = 0;
  virtual const authorities::Settings& Settings() const = 0;
  virtual std::shared_ptr<authorities::TokenHandler> TokenHandler() const = 0;
};

// Authentication by the token handler alone.
class TokenAuthorization : public Authorization {
 public:
  TokenAuthorization(std::shared_ptr<const authorities::Settings> settings,
                     std::shared_ptr<authorities::TokenHandler> handler);

  // Fails with "parse token: <handler's error>"; the cancellation signal is not consulted.
  Result<Authorized> Authentication(const SignalPtr& done, std::string_view token) override;
  const authorities::Settings& Settings() const override { return *settings_; }
  std::shared_ptr<authorities::TokenHandler> TokenHandler() const override { return token_handler_; }

 private:
  std::shared_ptr<const authorities::Settings> settings_;
  std::shared_ptr<authorities::TokenHandler> token_handler_;
};

// A handler without key material: every token reads as the empty principal, and the token it
// issues is empty.
std::shared_ptr<TokenHandler> NewNoopTokenHandler();

// A TokenAuthorization over the settings with the no-op handler; "authorization settings is nil"
// without settings.
Result<std::shared_ptr<Authorization>> NewAuthorization(std::shared_ptr<const Settings> settings);

}  // namespace pellorand::authorities
