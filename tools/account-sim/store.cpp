/*
 * Answers the simulated calls from maps held in memory. The table from Endpoints pairs each path
 * with a Store method; the caller picks the method and hands it a Call. A method that needs a
 * login resolves the token first, then checks the input, and changes state only after the last
 * check, so a refused call leaves everything as it was. PhoneCode has to come before PhoneLogin,
 * and the token from that login opens the user and statistics calls. The mutex guards users,
 * tokens and pending codes, while the market and limits are constant and need no lock. Usage
 * figures are not stored but computed from user id and day.
 */
#include "tools/account-sim/store.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <random>

#include "core/utils/json.hpp"
#include "core/utils/text.hpp"

namespace pellorand::accountsim {

namespace bj = boost::json;

namespace {

// Spending so far ("history_cost") adds up the simulated usage of this many days.
constexpr std::int64_t kHistoryDays = 90;
// Unix time gives each day exactly this many seconds, so integer division yields whole UTC days,
// with day 0 on 1970-01-01.
constexpr std::int64_t kSecondsPerDay = 86400;

Reply AccountOk(bj::value data) {
  return {200, bj::object{{"errcode", 0}, {"errmsg", ""}, {"data", std::move(data)}}, {}};
}

// A refusal still travels with HTTP status 200; the caller has to look at errcode to notice it.
// Only the missing or unknown login below changes the status.
Reply AccountFail(std::int64_t code, std::string_view message) {
  return {200, bj::object{{"errcode", code}, {"errmsg", message}, {"data", nullptr}}, {}};
}

Reply StatsOk(bj::value content) {
  return {200, bj::object{{"code", 0}, {"errmsg", ""}, {"content", std::move(content)}}, {}};
}

// The statistics envelope uses the keys code and content where the account envelope has errcode
// and data, so the two families of helpers cannot be swapped.
Reply StatsFail(std::int64_t code, std::string_view message) {
  return {200, bj::object{{"code", code}, {"errmsg", message}, {"content", nullptr}}, {}};
}

// The page drops its login on status 401 whatever the body says; the body still names the reason.
Reply AccountUnauthorized() {
  auto r = AccountFail(kLoginRequired, "login required");
  r.status = 401;
  return r;
}

Reply StatsUnauthorized() {
  auto r = StatsFail(kLoginRequired, "login required");
  r.status = 401;
  return r;
}

Reply Invalid(std::string_view why) { return AccountFail(kInvalidRequest, fmt::format("invalid request: {}", why)); }

// Valid JSON that is not an object, such as [] or 5, is refused here, so the field readers in the
// callers start from an object.
Result<bj::value> ParseObject(std::string_view body) {
  auto v = json::Parse(body);
  if (!v) return Errorf("body: {}", v.error().Text());
  if (!v->is_object()) return Error("body: not a JSON object");
  return std::move(v).value();
}

struct Page {
  std::int64_t skip = 0;
  std::int64_t limit = 0;
};

// Writes to out only when all checks have passed. A limit of 0 is accepted and gives no rows, but
// still the total count.
Error ReadPage(const bj::value& body, std::int64_t max_limit, Page& out) {
  Page p{0, max_limit};
  std::string sort;  // the page always sends ""; the simulator keeps the market's own order
  json::FieldReader r(body, "query");
  r.Int("skip", p.skip).Int("limit", p.limit).Str("sort", sort);
  if (auto err = r.Done()) return err;
  if (p.skip < 0) return Error("skip must not be negative");
  if (p.limit < 0 || p.limit > max_limit) return Errorf("limit must be between 0 and {}", max_limit);
  out = p;
  return {};
}

// [rows of the page, [{"total_count": all rows}]]: the two-element form the page requires.
bj::value Paged(const std::vector<bj::value>& rows, const Page& page) {
  bj::array out;
  const auto total = static_cast<std::int64_t>(rows.size());
  // Comparing i - skip with the limit, rather than i with skip + limit, cannot overflow for a huge
  // skip. With 4 rows, skip 1 and limit 2, rows 1 and 2 are returned with total_count 4; a skip of
  // 4 or more returns no rows. Relies on ReadPage having refused a negative skip.
  for (std::int64_t i = page.skip; i < total && i - page.skip < page.limit; ++i) out.push_back(rows[i]);
  return bj::array{std::move(out), bj::array{bj::object{{"total_count", total}}}};
}

bj::value MarketRow(const model::Model& m) {
  return bj::object{{"info_model_id", m.ID},
                    {"provider_provider_id", m.Provider},
                    {"info_name", m.Name},
                    {"info_address", m.Address},
                    {"info_input_price", m.InputPrice},
                    {"info_output_price", m.OutputPrice},
                    {"info_cache_price", m.CachePrice},
                    {"info_last_update", m.LastUpdated}};
}

// Unlike a market row, the keys carry no info_ prefix and the provider is left out.
bj::value SelectedRow(const model::Model& m) {
  return bj::object{{"model_id", m.ID},
                    {"name", m.Name},
                    {"address", m.Address},
                    {"input_price", m.InputPrice},
                    {"output_price", m.OutputPrice},
                    {"cache_price", m.CachePrice},
                    {"last_update", m.LastUpdated}};
}

// A decimal query parameter; nullopt when absent or not a number.
std::optional<std::int64_t> QueryInt(const Call& call, std::string_view key) {
  // Calling an unset std::function would throw, so an unset query counts as an absent parameter.
  const auto text = call.query ? call.query(key) : std::nullopt;
  if (!text || text->empty()) return std::nullopt;
  std::int64_t v = 0;
  const auto* end = text->data() + text->size();
  const auto [ptr, ec] = std::from_chars(text->data(), end, v);
  // The whole text must be consumed: "7" and "-3" pass, while "7x", "+7", " 7" and numbers too
  // large for 64 bits give nullopt. Range checks are left to the callers.
  if (ec != std::errc() || ptr != end) return std::nullopt;
  return v;
}

// Turns a count of days since the epoch into a calendar date, for example 19723 into 2024-01-01.
std::string DateOf(std::int64_t day) {
  const std::chrono::year_month_day ymd{std::chrono::sys_days{std::chrono::days{day}}};
  return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                     static_cast<unsigned>(ymd.day()));
}

// The SplitMix64 mixing step: neighbouring inputs, such as two successive days, give outputs that
// look unrelated. It relies on unsigned arithmetic wrapping around.
std::uint64_t SplitMix64(std::uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

}  // namespace

std::vector<MarketModel> SeedMarket(std::string_view gateway, std::int64_t now) {
  struct Seed {
    const char* id;
    const char* name;
    const char* provider;
    // Integers avoid rounding: an input price of 1250 means 12.50 yuan per million tokens.
    std::int64_t input, output, cache;  // hundredths of a yuan per million tokens
    bool is_private;
  };
  // The order here is the order in which the market is listed. The private entries also become the
  // initial private choice of each new user.
  static constexpr Seed kSeeds[] = {
      {"sim-chat-v1", "sim-chat", "sim", 1250, 2500, 125, false},
      {"sim-coder-v1", "sim-coder", "sim", 200, 800, 50, false},
      {"sim-mini-v1", "sim-mini", "sim-lab", 100, 400, 10, false},
      {"sim-long-v1", "sim-long", "sim-lab", 3000, 6000, 300, false},
      {"sim-private-v1", "sim-private", "sim-lab", 500, 1500, 50, true},
      {"sim-private-coder-v1", "sim-private-coder", "sim-lab", 800, 1600, 80, true},
  };
  std::vector<MarketModel> out;
  for (const auto& s : kSeeds) {
    MarketModel m;
    m.model.ID = s.id;
    m.model.Name = s.name;
    m.model.Provider = s.provider;
    m.model.Address = std::string(gateway);
    m.model.InputPrice = s.input;
    m.model.OutputPrice = s.output;
    m.model.CachePrice = s.cache;
    m.model.LastUpdated = now;
    m.is_private = s.is_private;
    out.push_back(std::move(m));
  }
  return out;
}

// Private models are included as well, and the name is used, not the id, giving
// "sim-chat:sim,sim-coder:sim,...". An empty market gives an empty text.
std::string GatewayModels(std::span<const MarketModel> market) {
  std::string out;
  for (const auto& m : market) {
    if (!out.empty()) out += ',';
    out += m.model.Name + ":" + m.model.Provider;
  }
  return out;
}

bj::value PublicModelList(std::span<const MarketModel> market) {
  bj::array models;
  for (const auto& m : market) {
    if (!m.is_private) models.push_back(model::ToJson(m.model));
  }
  return bj::object{{"models", std::move(models)}};
}

// The length is tested first, so front() is never called on an empty text.
bool ValidPhone(std::string_view phone) {
  return phone.size() == 11 && phone.front() == '1' &&
         std::all_of(phone.begin(), phone.end(), [](char c) { return c >= '0' && c <= '9'; });
}

DailyFigures FiguresOf(std::int64_t user_id, std::int64_t day) {
  // Depends on nothing but the user and the day, so repeated calls and restarts give the same
  // figures. The multiplication binds before the XOR and spreads the user id over the high bits
  // before the day is mixed in.
  const std::uint64_t h =
      SplitMix64(static_cast<std::uint64_t>(user_id) * 0x100000001B3ull ^ static_cast<std::uint64_t>(day));
  DailyFigures f;
  // Gives 20 to 199 requests. The next line takes 300 to 1499 tokens per request from higher bits
  // of the hash, so that the two numbers do not simply move together.
  f.request_count = 20 + static_cast<std::int64_t>(h % 180);
  f.total_tokens = f.request_count * (300 + static_cast<std::int64_t>((h >> 20) % 1200));
  // ¥20 per million tokens, in 1e-5 yuan.
  f.total_cost = f.total_tokens * 2;
  return f;
}

Store::Store(std::vector<MarketModel> market, Limits limits) : market_(std::move(market)), limits_(limits) {}

// The caller must hold mu_ and keep it while using the pointer. The at() cannot fail as long as
// each stored token names an existing user, which holds because users are added before their
// tokens and never removed.
Store::User* Store::userOf(std::string_view jwt) {
  if (jwt.empty()) return nullptr;
  const auto it = user_by_token_.find(std::string(jwt));
  if (it == user_by_token_.end()) return nullptr;
  return &users_.at(it->second);
}

// The pointer leads into the constant market_ and stays valid as long as the store. Null means the
// market does not have this id.
const MarketModel* Store::find(std::string_view id) const {
  for (const auto& m : market_) {
    if (m.model.ID == id) return &m;
  }
  return nullptr;
}

// Four random 32-bit numbers, each padded to 8 hex digits, make a token of 32 characters. Without
// the padding a small number would shorten its part and the length would vary.
std::string Store::newToken() {
  std::random_device rd;
  std::string out;
  while (out.size() < 32) out += fmt::format("{:08x}", rd());
  return out;
}

// Touches no shared state and therefore takes no lock.
Reply Store::GraphCode(const Call& call) {
  auto body = ParseObject(call.body);
  if (!body) return Invalid(body.error().Text());
  std::string t;
  json::FieldReader r(*body, "graphCode");
  r.Str("t", t);
  if (auto err = r.Done()) return Invalid(err.Text());
  if (t.empty()) return Invalid("t is required");
  return AccountOk(bj::object{{"code", kGraphCode}});
}

Reply Store::PhoneCode(const Call& call) {
  auto body = ParseObject(call.body);
  if (!body) return Invalid(body.error().Text());
  std::string graph_code, phone, t, reg_type;
  json::FieldReader r(*body, "phoneCode");
  r.Str("graph_code", graph_code).Str("phone", phone).Str("t", t).Str("regType", reg_type);
  if (auto err = r.Done()) return Invalid(err.Text());
  if (!ValidPhone(phone)) return Invalid("phone must be 11 digits starting with 1");
  if (t.empty()) return Invalid("t is required");
  if (!EqualFold(graph_code, kGraphCode)) return AccountFail(kWrongGraphCode, "wrong graphic code");

  std::lock_guard lock(mu_);
  // A phone that is already waiting may ask again even when the set is full, since inserting it
  // once more adds nothing.
  if (!pending_codes_.contains(phone) && pending_codes_.size() >= limits_.max_pending_codes) {
    return AccountFail(kTooMany, "too many sms codes waiting for a login");
  }
  pending_codes_.insert(phone);
  return AccountOk(bj::string(fmt::format("SMS code sent (simulated: the code is {})", kSmsCode)));
}

// Also serves as registration: the first login of a phone creates its user, and later logins find
// the same id again.
Reply Store::PhoneLogin(const Call& call) {
  auto body = ParseObject(call.body);
  if (!body) return Invalid(body.error().Text());
  std::string phone, phone_code, t, invite_code;
  json::FieldReader r(*body, "phoneLogin");
  r.Str("phone", phone).Str("phone_code", phone_code).Str("t", t).Str("invite_code", invite_code);
  if (auto err = r.Done()) return Invalid(err.Text());
  if (!ValidPhone(phone)) return Invalid("phone must be 11 digits starting with 1");

  std::lock_guard lock(mu_);
  // A code counts only after it was sent to this phone, and only for one login.
  const auto pending = pending_codes_.find(phone);
  // A wrong code does not use up the pending entry, so the user can try again without asking for a
  // new code.
  if (phone_code != kSmsCode || pending == pending_codes_.end()) {
    return AccountFail(kWrongSmsCode, "wrong or expired sms code");
  }
  auto known = user_by_phone_.find(phone);
  if (known == user_by_phone_.end()) {
    // Only new phones are held to this limit; known users can still log in when it is reached.
    // Returning before the erase below also keeps the pending code.
    if (users_.size() >= limits_.max_users) return AccountFail(kTooMany, "too many users");
    const std::int64_t id = next_user_id_++;
    known = user_by_phone_.emplace(phone, id).first;
    User& u = users_[id];
    u.id = id;
    // A private user cannot subscribe in the market, so the private choice starts as every
    // private model on offer.
    for (const auto& m : market_) {
      if (m.is_private) u.selected[1].push_back(m.model.ID);
    }
  }
  pending_codes_.erase(pending);

  User& u = users_.at(known->second);
  std::string token = newToken();
  u.tokens.push_back(token);
  user_by_token_[token] = u.id;
  // The deque and user_by_token_ must change together, or a dropped token would still open the
  // account. With the limit of 16, the 17th login removes the token of the first; the new one sits
  // at the back and is the last to go.
  while (u.tokens.size() > limits_.tokens_per_user) {
    user_by_token_.erase(u.tokens.front());
    u.tokens.pop_front();
  }

  auto reply = AccountOk(
      bj::object{{"user_info", bj::object{{"id", u.id}, {"is_admin", 0}, {"is_private", u.is_private ? 1 : 0}}}});
  // The token can be moved here because the user's list and the token map already hold their own
  // copies.
  reply.headers = {{"id", std::to_string(u.id)}, {"jwt", std::move(token)}};
  return reply;
}

Reply Store::Query(const Call& call) {
  std::lock_guard lock(mu_);
  // The market is open without a login; a login decides which of the two markets is shown.
  bool is_private = false;
  // No token shows the public market, but a token that is sent and not known is refused rather
  // than treated as a visitor.
  if (!call.jwt.empty()) {
    const User* u = userOf(call.jwt);
    if (!u) return AccountUnauthorized();
    is_private = u->is_private;
  }
  auto body = ParseObject(call.body);
  if (!body) return Invalid(body.error().Text());
  Page page;
  if (auto err = ReadPage(*body, limits_.max_query_limit, page)) return Invalid(err.Text());
  std::vector<bj::value> rows;
  for (const auto& m : market_) {
    // Filtering comes before paging, so total_count covers only the market this caller may see.
    if (m.is_private == is_private) rows.push_back(MarketRow(m.model));
  }
  return AccountOk(Paged(rows, page));
}

Reply Store::GetSelected(const Call& call) {
  std::lock_guard lock(mu_);
  const User* u = userOf(call.jwt);
  if (!u) return AccountUnauthorized();
  auto body = ParseObject(call.body);
  if (!body) return Invalid(body.error().Text());
  Page page;
  if (auto err = ReadPage(*body, limits_.max_query_limit, page)) return Invalid(err.Text());
  // Ids that the market does not know (models the program got elsewhere) are kept but cannot be
  // described, so they are not listed.
  std::vector<bj::value> rows;
  // The list follows the user's current public or private mode and keeps the order in which it was
  // saved. total_count leaves out the ids that were skipped.
  for (const auto& id : u->selected[u->is_private ? 1 : 0]) {
    if (const auto* m = find(id)) rows.push_back(SelectedRow(m->model));
  }
  return AccountOk(Paged(rows, page));
}

// Replaces the whole list for the current mode instead of adding to it; an empty select_models
// clears it.
Reply Store::SaveSelected(const Call& call) {
  std::lock_guard lock(mu_);
  User* u = userOf(call.jwt);
  if (!u) return AccountUnauthorized();
  auto body = ParseObject(call.body);
  if (!body) return Invalid(body.error().Text());
  std::int64_t user_id = 0;
  bj::value select_models;
  json::FieldReader r(*body, "userSaveLLMInfo");
  r.Int("user_id", user_id).Any("select_models", select_models);
  if (auto err = r.Done()) return Invalid(err.Text());
  if (user_id != u->id) return AccountFail(kNotYours, "user_id does not match the login");
  if (!select_models.is_array()) return Invalid("select_models must be a list");

  std::vector<std::string> ids;
  for (const auto& group : select_models.get_array()) {
    std::vector<std::string> group_ids;
    std::string node_id;  // the page always sends ""; every group counts alike
    json::FieldReader g(group, "select_models");
    g.Str("node_id", node_id).StrList("model_ids", group_ids);
    if (auto err = g.Done()) return Invalid(err.Text());
    for (auto& id : group_ids) {
      if (id.empty() || id.size() > limits_.max_model_id_bytes) {
        return Invalid(fmt::format("a model id must have 1 to {} bytes", limits_.max_model_id_bytes));
      }
      // Merges the groups, keeping the first place of each id: [a, b] and [b, c] become a, b, c.
      // The count limit below therefore applies to distinct ids.
      if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(std::move(id));
    }
  }
  if (ids.size() > limits_.max_selected_models) {
    return AccountFail(kTooMany, fmt::format("at most {} models", limits_.max_selected_models));
  }
  // Only the list of the current mode is replaced; the other one stays as it was.
  u->selected[u->is_private ? 1 : 0] = std::move(ids);
  return AccountOk(nullptr);
}

Reply Store::SetPrivate(const Call& call) {
  std::lock_guard lock(mu_);
  User* u = userOf(call.jwt);
  if (!u) return AccountUnauthorized();
  auto body = ParseObject(call.body);
  if (!body) return Invalid(body.error().Text());
  std::int64_t user_id = 0;
  // Starts outside the accepted values 0 and 1, so an enable that is never filled in is refused
  // below instead of switching the mode.
  std::int64_t enable = -1;
  json::FieldReader r(*body, "userSetPrivateModel");
  r.Int("user_id", user_id).Int("enable", enable);
  if (auto err = r.Done()) return Invalid(err.Text());
  if (user_id != u->id) return AccountFail(kNotYours, "user_id does not match the login");
  if (enable != 0 && enable != 1) return Invalid("enable must be 0 or 1");
  // Both lists of chosen models are kept; the flag only selects which one is read and written, so
  // switching back brings the earlier choice back.
  u->is_private = enable == 1;
  return AccountOk(nullptr);
}

Reply Store::GetApiKeys(const Call& call) {
  std::lock_guard lock(mu_);
  const User* u = userOf(call.jwt);
  if (!u) return AccountUnauthorized();
  bj::array lines;
  for (const auto& line : u->key_lines) lines.emplace_back(line);
  return AccountOk(bj::object{{"api_keys", std::move(lines)}});
}

Reply Store::SaveApiKeys(const Call& call) {
  std::lock_guard lock(mu_);
  User* u = userOf(call.jwt);
  if (!u) return AccountUnauthorized();
  auto body = ParseObject(call.body);
  if (!body) return Invalid(body.error().Text());
  std::vector<std::string> lines;
  // Tells an absent list from an empty one: an empty list is valid and clears the stored lines, an
  // absent one is refused.
  bool missing = true;
  json::FieldReader r(*body, "userSaveApiKeys");
  r.StrList("api_keys", lines, &missing);
  if (auto err = r.Done()) return Invalid(err.Text());
  if (missing) return Invalid("api_keys must be a list of texts");
  if (lines.size() > limits_.max_key_lines) {
    return AccountFail(kTooMany, fmt::format("at most {} keys", limits_.max_key_lines));
  }
  // All lines are checked before any is stored, so one overlong line leaves the earlier set in
  // place.
  for (const auto& line : lines) {
    if (line.size() > limits_.max_key_line_bytes) {
      return Invalid(fmt::format("a key line must have at most {} bytes", limits_.max_key_line_bytes));
    }
  }
  // Stored as sent: the page parses the lines itself and drops those it cannot read.
  u->key_lines = std::move(lines);
  return AccountOk(nullptr);
}

// The inner block ends the lock early; the id is copied out so that no pointer to a User is used
// after that. The login is checked first, so a caller without a known token gets 401 whatever the
// parameters are.
std::optional<Reply> Store::statsUser(const Call& call, std::int64_t& id) {
  {
    std::lock_guard lock(mu_);
    const User* u = userOf(call.jwt);
    if (!u) return StatsUnauthorized();
    id = u->id;
  }
  const auto user_id = QueryInt(call, "user_id");
  if (!user_id) return StatsFail(kInvalidRequest, "invalid request: user_id must be a number");
  if (*user_id != id) return StatsFail(kNotYours, "user_id does not match the login");
  return std::nullopt;
}

Reply Store::Daily(const Call& call) {
  std::int64_t id = 0;
  if (auto refused = statsUser(call, id)) return std::move(*refused);
  const std::int64_t today = call.now / kSecondsPerDay;
  const auto figures = FiguresOf(id, today);
  std::int64_t history = 0;
  // Covers 90 days including today, from today - 89 on. Today counts with its full figures from
  // midnight UTC, since they do not grow during the day.
  for (std::int64_t d = today - kHistoryDays + 1; d <= today; ++d) history += FiguresOf(id, d).total_cost;
  return StatsOk(bj::object{{"request_count", figures.request_count},
                            {"total_tokens", figures.total_tokens},
                            {"total_cost", figures.total_cost},
                            // 1e-6 yuan, against the 1e-5 yuan of total_cost
                            {"history_cost", history * 10}});
}

Reply Store::Trend(const Call& call) {
  std::int64_t id = 0;
  if (auto refused = statsUser(call, id)) return std::move(*refused);
  const auto days = QueryInt(call, "days");
  // The upper bound also limits the work and the size of the answer, because the loop below makes
  // one point per day.
  if (!days || *days < 1 || *days > limits_.max_trend_days) {
    return StatsFail(kInvalidRequest,
                     fmt::format("invalid request: days must be between 1 and {}", limits_.max_trend_days));
  }
  const std::int64_t today = call.now / kSecondsPerDay;
  bj::array points;
  // Runs from the oldest day to today: days=7 gives today - 6 up to today, seven points.
  for (std::int64_t d = today - *days + 1; d <= today; ++d) {
    const auto f = FiguresOf(id, d);
    // The page reads a point's cost in 1e-2 yuan; rounded from the daily 1e-5 yuan so that the
    // chart and the day's card agree.
    points.push_back(bj::object{
        {"date", DateOf(d)}, {"total_cost", (f.total_cost + 500) / 1000}, {"request_count", f.request_count}});
  }
  return StatsOk(std::move(points));
}

// The table is static, so the returned span stays valid after the call. Serve registers its routes
// from this table alone, so a new Store method is reachable only once it has an entry here. Serve
// also labels GET entries as statistics and others as account calls.
std::span<const Endpoint> Endpoints() {
  static const Endpoint kEndpoints[] = {
      {"POST", "/system/graphCode", &Store::GraphCode},
      {"POST", "/system/phoneCode", &Store::PhoneCode},
      {"POST", "/system/phoneLogin", &Store::PhoneLogin},
      {"POST", "/system/query", &Store::Query},
      {"POST", "/user/userGetSelectLLMInfo", &Store::GetSelected},
      {"POST", "/user/userSaveLLMInfo", &Store::SaveSelected},
      {"POST", "/user/userSetPrivateModel", &Store::SetPrivate},
      {"POST", "/user/userGetApiKeys", &Store::GetApiKeys},
      {"POST", "/user/userSaveApiKeys", &Store::SaveApiKeys},
      {"GET", "/daily", &Store::Daily},
      {"GET", "/trend", &Store::Trend},
  };
  return kEndpoints;
}

}  // namespace pellorand::accountsim
