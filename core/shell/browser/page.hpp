#pragma once
// The texts the page's listener answers with besides the embedded files: the start page with its
// configuration, the short page of a refused visit, and the file that sends a browser to the page.
#include <cstdint>
#include <string>
#include <string_view>

#include "core/shell/browser/access.hpp"
#include "core/utils/error.hpp"

namespace pellorand::shell::browser {

// The configuration the page gets in a browser: the window's (`window_config`, JSON text, may be
// empty) with "mode": "browser", and each service address it names replaced by that service's
// path on the page's own origin (`origin`, e.g. "http://127.0.0.1:8834"), where the listener
// passes the calls on.
// With a page secret (the first page a session loads), it is there as "pageSecret".
Result<std::string> BrowserConfig(std::string_view window_config, std::string_view origin,
                                  std::string_view page_secret = {});

// index.html with window.pellorand.config set by a script that runs before any of the page's.
std::string PageWithConfig(std::string_view index_html, std::string_view config_json);

// The short page of a refused visit: why, and how to reach the page again.
std::string RefusalPage(const Refusal& refusal);

// The file through which the system's browser is sent to `url`: the browser's command line, which
// other local users can read, then names the file rather than the address with its token.
std::string RedirectPage(std::string_view url);
std::string RedirectFileName(std::uint16_t port);

}  // namespace pellorand::shell::browser
