/*
 * Builds the texts handed to a browser as plain strings, keeping no state between calls.
 * BrowserConfig makes the JSON that PageWithConfig writes into a script as it stands, so that text
 * must come from the JSON encoder. RefusalPage and RedirectPage fill fixed HTML and escape what is
 * inserted from outside.
 */
#include "core/shell/browser/page.hpp"

#include <boost/json/object.hpp>
#include <fmt/format.h>

#include "core/shell/browser/proxy.hpp"
#include "core/utils/json.hpp"
#include "core/utils/text.hpp"

namespace pellorand::shell::browser {

namespace bj = boost::json;

namespace {

// Escapes both kinds of quote too, so the result fits a quoted attribute as well as running text.
// One pass over the input means the & of an entity written here is not escaped again.
std::string HtmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

constexpr std::string_view kStyle =
    "body{font-family:system-ui,sans-serif;max-width:36em;margin:4em auto;padding:0 1em;color:#303133;"
    "line-height:1.6}h1{font-size:1.4em}.why{color:#909399}";

}  // namespace

Result<std::string> BrowserConfig(std::string_view window_config, std::string_view origin,
                                  std::string_view page_secret) {
  bj::object config;
  // Empty text is not valid JSON, so it skips the parser and starts from an empty object.
  if (!window_config.empty()) {
    auto parsed = json::Parse(window_config);
    if (!parsed) return Errorf("page config: {}", parsed.error().Text());
    if (!parsed->is_object()) return Error("page config: not a JSON object");
    config = parsed->get_object();
  }
  // Set after the window's members are copied, so a "mode" among them is overwritten.
  config["mode"] = "browser";
  if (!page_secret.empty()) config["pageSecret"] = page_secret;
  // Only a non-empty string is replaced: accountBaseUrl becomes the origin followed by
  // /service/account. A missing, empty or non-string member stays as it was.
  for (const auto& service : Services()) {
    const auto* base = config.if_contains(service.config_key);
    if (base && base->is_string() && !base->get_string().empty()) {
      config[service.config_key] = std::string(origin) + std::string(service.prefix);
    }
  }
  return json::Encode(config);
}

std::string PageWithConfig(std::string_view index_html, std::string_view config_json) {
  // The encoder writes "<" as \u003c, so the configuration can not end the script element.
  const std::string script = fmt::format(
      "<script>Object.defineProperty(window,\"pellorand\",{{value:Object.freeze({{config:Object.freeze({})}})}});"
      "</script>",
      config_json);
  // The lower-case copy is only searched; its offsets cut the original, so both must have the same
  // length.
  const std::string lower = ToLower(index_html);
  auto at = lower.find("<head");
  if (at != std::string::npos) at = lower.find('>', at);
  // Without a complete head tag the script goes in front of everything, still ahead of the page's
  // own.
  if (at == std::string::npos) return script + std::string(index_html);
  std::string out(index_html.substr(0, at + 1));
  out += script;
  out += index_html.substr(at + 1);
  return out;
}

std::string RefusalPage(const Refusal& refusal) {
  return fmt::format(
      "<!DOCTYPE html>\n<html lang=\"zh-CN\"><head><meta charset=\"utf-8\"><title>pellorand</title>"
      "<style>{}</style></head><body><h1>pellorand</h1>"
      "<p>请重新打开 pellorand：再启动一次程序（例如双击它），它会在浏览器里为您打开这个页面。</p>"
      "<p>Open pellorand again: start the program once more (double-click it, say) and it opens this page "
      "in your browser.</p><p class=\"why\">{}</p></body></html>\n",
      kStyle, HtmlEscape(refusal.reason));
}

std::string RedirectPage(std::string_view url) {
  const std::string href = HtmlEscape(url);
  std::string js;
  // The script needs the address as a JSON string literal, since HTML entities are not decoded
  // inside a script element.
  json::AppendString(js, url);
  return fmt::format(
      "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><meta name=\"referrer\" content=\"no-referrer\">"
      "<meta http-equiv=\"refresh\" content=\"0;url={0}\"><title>pellorand</title>"
      "<style>{1}</style></head><body><p><a href=\"{0}\">pellorand</a></p>"
      "<script>location.replace({2});</script></body></html>\n",
      href, kStyle, js);
}

std::string RedirectFileName(std::uint16_t port) { return fmt::format("page-{}.html", port); }

}  // namespace pellorand::shell::browser
