/*
 * Turns a token into an Authorized by handing it to a TokenHandler and passing on the result. The
 * factory pairs the settings with a handler that returns default values without reading its
 * arguments.
 */
#include "core/authorities/authorization.hpp"

namespace pellorand::authorities {

namespace {

class noopTokenHandler : public TokenHandler {
 public:
  Result<std::string> GenerateToken(const Authorized&) override { return std::string(); }
  Result<Authorized> ParseToken(std::string_view) override { return Authorized{}; }
};

}  // namespace

TokenAuthorization::TokenAuthorization(std::shared_ptr<const authorities::Settings> settings,
                                       std::shared_ptr<authorities::TokenHandler> handler)
    : settings_(std::move(settings)), token_handler_(std::move(handler)) {}

Result<Authorized> TokenAuthorization::Authentication(const SignalPtr&, std::string_view token) {
  auto who = token_handler_->ParseToken(token);
  // The handler's error text is kept behind a prefix, so "expired" becomes "parse token: expired".
  if (!who) return Errorf("parse token: {}", who.error().Text());
  return std::move(who).value();
}

std::shared_ptr<TokenHandler> NewNoopTokenHandler() { return std::make_shared<noopTokenHandler>(); }

Result<std::shared_ptr<Authorization>> NewAuthorization(std::shared_ptr<const Settings> settings) {
  // The constructor does not check its pointers, so null settings are turned away here, before
  // anything is built.
  if (!settings) return Error("authorization settings is nil");
  return std::shared_ptr<Authorization>(std::make_shared<TokenAuthorization>(std::move(settings), NewNoopTokenHandler()));
}

}  // namespace pellorand::authorities
