#pragma once
// The OpenAI-compatible local API: the routes, the client keys that callers must present, and the
// identity of the user logged in to the program, which travels with every relayed request.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <map>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "backend/user_agent/model/model.hpp"
#include "backend/user_agent/translate/conversations.hpp"
#include "core/logging/logger.hpp"
#include "core/server/context.hpp"
#include "core/utils/error.hpp"
#include "core/utils/semaphore.hpp"

namespace pellorand::server {
class APIHandler;
}  // namespace pellorand::server

namespace pellorand::agent {
class LLMBridgeService;
}  // namespace pellorand::agent

namespace pellorand::history {
class Store;
}

namespace pellorand::names {
class ModelNames;
}

namespace pellorand::recent {
class RecentCalls;
}

namespace pellorand::handler {

struct UserInfo {
  std::int64_t Id = 0;
  std::string Token;
};
boost::json::value ToJson(const UserInfo& u);
Error FromJson(const boost::json::value& v, UserInfo& out);

struct HandlerSettings {
  // A key accepted without a logged-in user (PELLORAND_CLIENT_KEY); empty for none.
  std::string bootstrap_client_key;
  std::int64_t default_user_id = 100000;  // PELLORAND_USER_ID
  std::string default_user_token;         // PELLORAND_USER_TOKEN
  // Completions relayed at once; more wait in arrival order. A request that waits for its
  // gateway's connection holds no place meanwhile.
  std::size_t max_in_flight = 50;
  // How long a caller waits for its whole answer after the request went to the gateway, and how
  // long a stream may be silent.
  std::chrono::milliseconds reply_timeout{300'000};
  // The Responses API's recent conversations, for callers who continue one.
  translate::ConversationLimits conversations;

  // The three identity settings from the environment, the rest at their defaults; a user id that
  // is no whole number is an error.
  static Result<HandlerSettings> FromEnvironment();
};

struct Outcome;
class Dialect;

class LLMHandler : public std::enable_shared_from_this<LLMHandler> {
 public:
  // Registers the routes with `app`; call through NewChatHandler.
  LLMHandler(std::shared_ptr<agent::LLMBridgeService> bridge, std::shared_ptr<model::ModelManager> models,
             std::shared_ptr<logging::Logger> logger, HandlerSettings settings);

  // Adds every key that is not blank; a blank one (empty or only white space) is refused with an
  // error, as it would open the API to callers who present no key.
  Error AddKeys(const std::vector<std::string>& keys);
  void DelKey(const std::string& key);
  // The keys added in this run; a key known only by its digest is not among them.
  std::vector<std::string> ListKeys() const;
  Error OnClientAuthorization(std::string_view key) const;
  // Keys of an earlier run, known by their digests alone (kept::KeyDigest); the page hands the
  // keys themselves over again when it opens. ForgetKeptKeys drops those it has not.
  void AcceptDigests(const std::vector<std::string>& digests);
  void ForgetKeptKeys();
  // The digests of every key accepted now, sorted.
  std::vector<std::string> KeyDigests() const;

  void Login(const UserInfo& user);
  void Logout();
  UserInfo User() const;  // id and token read together

  boost::asio::awaitable<Error> models(server::Context& c);
  boost::asio::awaitable<Error> completions(server::Context& c);
  boost::asio::awaitable<Error> responses(server::Context& c);
  // The Anthropic Messages API: a message relayed like a completion, and an estimate of its tokens.
  boost::asio::awaitable<Error> messages(server::Context& c);
  boost::asio::awaitable<Error> countTokens(server::Context& c);
  // Relays one call through the dialect of its route, renders how it ended, and records it.
  boost::asio::awaitable<void> Serve(server::Context& c, Dialect& dialect);
  // Where one API's callers put their key, and its dialect, made only to word a refusal.
  struct Door {
    std::string_view (*key)(const server::Headers& header);
    std::unique_ptr<Dialect> (*dialect)(LLMHandler& self);
  };
  // The one admit step of every relaying route: a caller without a known key is refused from the
  // request's head, in the API's own shape; the body is never read, and the refusal is counted,
  // not recorded.
  std::optional<server::Refusal> Admit(const Door& door, const server::Headers& header);

  // Told each time a call begins or ends, on the serving thread; must not block. Set before serving.
  // Calls on two threads may tell in either order, so the watcher reads `Serving()` under whatever
  // serialises its own use of the count, and the last to run sees the latest.
  void WatchCalls(std::function<void()> watch) { watch_calls_ = std::move(watch); }
  std::size_t Serving() const { return serving_.load(); }
  // Every relayed call is recorded there when it ends (none without one). Set before serving.
  void RecordTo(std::shared_ptr<history::Store> store) { history_ = std::move(store); }
  // The bodies of each recorded call are kept there, in memory, under the record's number (none
  // without one). Set before serving, with RecordTo.
  void KeepBodiesIn(std::shared_ptr<recent::RecentCalls> kept) { recent_ = std::move(kept); }
  // The model names that callers' tools ask for are resolved there before the catalogue is asked
  // (none: every name is taken as it is). Set before serving.
  void ResolveNamesWith(std::shared_ptr<const names::ModelNames> names) { names_ = std::move(names); }

 private:
  friend std::shared_ptr<LLMHandler> NewChatHandler(std::shared_ptr<agent::LLMBridgeService>, server::APIHandler&,
                                                    std::shared_ptr<model::ModelManager>,
                                                    std::shared_ptr<logging::Logger>, HandlerSettings);
  void registerRoutes(server::APIHandler& app);
  // What the history keeps of one call, noted as the relay goes.
  struct Call;
  boost::asio::awaitable<Outcome> relay(server::Context& c, Dialect& dialect, Call& call);
  // Keeps the call in the history, once it has ended with `o` and its answer went out; a call
  // without a known key is only counted.
  void record(Call& call, const Outcome& o, const server::ReplyWriter& out, std::string_view key);
  void refusedKey();
  // How much of an answer a call copies for the recent calls: nothing unless they are kept.
  std::size_t keepLimit() const;
  // The model that answers for the name asked in `params` (which then names it), noted in the call.
  void resolveModel(boost::json::value& params, Call& call) const;

  std::shared_ptr<logging::Logger> logger_;
  std::shared_ptr<agent::LLMBridgeService> bridge_;
  Semaphore semaphore_;
  std::shared_ptr<model::ModelManager> model_manager_;
  HandlerSettings settings_;

  mutable std::mutex keys_mu_;
  // By digest: a presented key is compared as its digest, so a key kept only as one is checked
  // like the others. The key itself, or "" when it is known by its digest alone.
  std::map<std::string, std::string> client_keys_;

  mutable std::mutex user_mu_;
  std::shared_ptr<const UserInfo> user_;  // replaced whole, never changed in place

  std::shared_ptr<history::Store> history_;
  std::shared_ptr<recent::RecentCalls> recent_;
  std::shared_ptr<const names::ModelNames> names_;
  std::function<void()> watch_calls_;
  std::atomic<std::size_t> serving_{0};

  translate::Conversations conversations_;
};

std::shared_ptr<LLMHandler> NewChatHandler(std::shared_ptr<agent::LLMBridgeService> bridge, server::APIHandler& app,
                                           std::shared_ptr<model::ModelManager> models,
                                           std::shared_ptr<logging::Logger> logger, HandlerSettings settings = {});

}  // namespace pellorand::handler
