/*
 * Holds the fixed table of services the page reaches through its own origin, and the helpers that
 * shape a passed-on call: a header filter for each direction and the target address. Matching a
 * request against the table is left to the caller.
 */
#include "core/shell/browser/proxy.hpp"

#include <array>

#include "core/utils/text.hpp"

namespace pellorand::shell::browser {

namespace {

constexpr std::array<std::string_view, 9> kAccountPaths{
    "/system/graphCode",        "/system/phoneCode",     "/system/phoneLogin",
    "/system/query",            "/user/userGetSelectLLMInfo", "/user/userSaveLLMInfo",
    "/user/userSetPrivateModel", "/user/userGetApiKeys",  "/user/userSaveApiKeys",
};
constexpr std::array<std::string_view, 2> kStatsPaths{"/daily", "/trend"};

constexpr std::array<Service, 2> kServices{{
    {"accountBaseUrl", "/service/account", "POST", kAccountPaths},
    {"statsBaseUrl", "/service/stats", "GET", kStatsPaths},
}};

constexpr std::array<std::string_view, 4> kForwarded{"Content-Type", "Accept", "jwt", "id"};
constexpr std::array<std::string_view, 3> kReturned{"Content-Type", "id", "jwt"};

// Names match without regard to case but go out in the list's spelling: "content-type" leaves as
// "Content-Type". Repeated headers are all kept, in their order.
template <std::size_t N>
http_client::HeaderList Pick(const http_client::HeaderList& from, const std::array<std::string_view, N>& names) {
  http_client::HeaderList out;
  for (const auto& [name, value] : from) {
    for (auto allowed : names) {
      if (EqualFold(name, allowed)) {
        out.emplace_back(std::string(allowed), value);
        break;
      }
    }
  }
  return out;
}

}  // namespace

std::span<const Service> Services() { return kServices; }

http_client::HeaderList ForwardedHeaders(const http_client::HeaderList& from_page) {
  return Pick(from_page, kForwarded);
}

http_client::HeaderList ReturnedHeaders(const http_client::HeaderList& from_service) {
  return Pick(from_service, kReturned);
}

// Trailing slashes of the base are dropped because the listed paths begin with one. A base ending
// in /api/, the path /daily and the target /service/stats/daily?n=7 give an address ending in
// /api/daily?n=7.
std::string ServiceUrl(std::string_view base, std::string_view path, std::string_view page_target) {
  std::string url(base);
  while (url.ends_with('/')) url.pop_back();
  url += path;
  if (const auto q = page_target.find('?'); q != std::string_view::npos) url += page_target.substr(q);
  return url;
}

}  // namespace pellorand::shell::browser
