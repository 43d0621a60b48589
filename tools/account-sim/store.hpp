#pragma once
// What the simulated account and statistics services answer, decided without any network: one
// call (token, body or query, clock) in, status, JSON envelope and answer headers out. All state
// lives in memory and ends with the process.
#include <boost/json/value.hpp>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "backend/user_agent/model/model.hpp"

namespace pellorand::accountsim {

// Fixed codes: this is a test tool, and a person must be able to log in without a telephone.
inline constexpr std::string_view kGraphCode = "1234";
inline constexpr std::string_view kSmsCode = "123456";

// Envelope codes other than 0. 401 is also the HTTP status of a missing or unknown token.
inline constexpr std::int64_t kInvalidRequest = 10001;
inline constexpr std::int64_t kWrongGraphCode = 10002;
inline constexpr std::int64_t kWrongSmsCode = 10003;
inline constexpr std::int64_t kNotYours = 10004;
inline constexpr std::int64_t kTooMany = 10005;
inline constexpr std::int64_t kLoginRequired = 401;

struct Limits {
  // Each login issues a new token; a user's older tokens stop working beyond this many, so that
  // repeated logins do not grow memory.
  std::size_t tokens_per_user = 16;
  // Distinct phone numbers that may log in, and SMS codes waiting for their login.
  std::size_t max_users = 10000;
  std::size_t max_pending_codes = 10000;
  // Far more keys than a person manages by hand in the key view; each line stays short.
  std::size_t max_key_lines = 200;
  std::size_t max_key_line_bytes = 512;
  // More than the market holds, so that ids the program got from elsewhere still fit.
  std::size_t max_selected_models = 1000;
  std::size_t max_model_id_bytes = 128;
  // The page asks for its selected models with a limit of 10000.
  std::int64_t max_query_limit = 10000;
  // One year of daily points at most.
  std::int64_t max_trend_days = 366;
};

struct MarketModel {
  model::Model model;
  bool is_private = false;
};

// The seeded market: public and private models, every one served by the gateway at `gateway`.
std::vector<MarketModel> SeedMarket(std::string_view gateway, std::int64_t now);
// "name:provider,..." of the market: the --models list with which gateway-sim serves it.
std::string GatewayModels(std::span<const MarketModel> market);
// The public models as the program's model list file ({"models": [...]}), for a run without a page.
boost::json::value PublicModelList(std::span<const MarketModel> market);

// True for a mainland mobile number: 11 digits starting with 1.
bool ValidPhone(std::string_view phone);

struct Call {
  std::string_view jwt;   // the "jwt" header; empty when absent
  std::string_view body;  // the POST body as sent
  // A GET query parameter; nullopt when absent. Unset for POST calls.
  std::function<std::optional<std::string>(std::string_view)> query;
  std::int64_t now = 0;  // Unix seconds
};

struct Reply {
  int status = 200;
  boost::json::value body;
  // Answer headers besides the content type ("id" and "jwt" of a login).
  std::vector<std::pair<std::string, std::string>> headers;
};

// Daily figures of the statistics service, in the units the page divides by: total_cost in
// 1e-5 yuan, history_cost in 1e-6 yuan.
struct DailyFigures {
  std::int64_t request_count = 0;
  std::int64_t total_tokens = 0;
  std::int64_t total_cost = 0;
};
// Made-up but stable usage of one user on one day (days since the Unix epoch, UTC).
DailyFigures FiguresOf(std::int64_t user_id, std::int64_t day);

class Store {
 public:
  explicit Store(std::vector<MarketModel> market, Limits limits = {});
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Account service, POST with a JSON body; envelope errcode, errmsg, data.
  Reply GraphCode(const Call& call);
  Reply PhoneCode(const Call& call);
  Reply PhoneLogin(const Call& call);
  Reply Query(const Call& call);
  Reply GetSelected(const Call& call);
  Reply SaveSelected(const Call& call);
  Reply SetPrivate(const Call& call);
  Reply GetApiKeys(const Call& call);
  Reply SaveApiKeys(const Call& call);
  // Statistics service, GET with query parameters; envelope code, errmsg, content.
  Reply Daily(const Call& call);
  Reply Trend(const Call& call);

 private:
  struct User {
    std::int64_t id = 0;
    bool is_private = false;
    // Model ids the user keeps, one list per model type (index 0 public, 1 private).
    std::vector<std::string> selected[2];
    std::vector<std::string> key_lines;
    std::deque<std::string> tokens;  // oldest first
  };

  User* userOf(std::string_view jwt);
  // The statistics calls' shared checks: a known token and a user_id that is its user's. Fills
  // `id` and gives nothing when they pass, else the refusal.
  std::optional<Reply> statsUser(const Call& call, std::int64_t& id);
  const MarketModel* find(std::string_view id) const;
  std::string newToken();

  const std::vector<MarketModel> market_;
  const Limits limits_;
  std::mutex mu_;
  std::int64_t next_user_id_ = 10001;
  std::map<std::string, std::int64_t, std::less<>> user_by_phone_;
  std::map<std::int64_t, User> users_;
  std::unordered_map<std::string, std::int64_t> user_by_token_;
  // Phones to which an SMS code went out and that have not logged in with it yet.
  std::set<std::string, std::less<>> pending_codes_;
};

struct Endpoint {
  std::string_view method;
  std::string_view path;  // below the services' base "/api"
  Reply (Store::*handle)(const Call&);
};
// Every call of both services.
std::span<const Endpoint> Endpoints();

}  // namespace pellorand::accountsim
