#pragma once
// The account and statistics services as the page reaches them in a browser: through its own
// origin, the listener passing each call on to the configured service. Only the calls the page
// makes, only to the two configured addresses, and only the headers those calls need: the
// listener must never become a way into anything else.
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/http_client/client.hpp"

namespace pellorand::shell::browser {

struct Service {
  std::string_view config_key;  // the page's setting that names the service's base address
  std::string_view prefix;      // where the page reaches it on its own origin
  std::string_view method;      // every call of the page to the service uses this method
  std::span<const std::string_view> paths;  // the calls, below the base address
};

// The account service (POST) and the statistics service (GET).
std::span<const Service> Services();

// The headers of the page's request that go on to the service: the body's type and the login
// ("jwt", "id"); never the session cookie, nor anything that names the page's origin.
http_client::HeaderList ForwardedHeaders(const http_client::HeaderList& from_page);

// The headers of the service's answer that go back to the page: the body's type and the login
// headers of the phone login ("id", "jwt").
http_client::HeaderList ReturnedHeaders(const http_client::HeaderList& from_service);

// The service's address for a call: the base address, the call's path, and the query of the
// page's request target when there is one.
std::string ServiceUrl(std::string_view base, std::string_view path, std::string_view page_target);

}  // namespace pellorand::shell::browser
