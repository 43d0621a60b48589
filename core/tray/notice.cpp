/*
 * Words the notice for a cause and limits how often each cause may give one. The two parts do not
 * call each other: the caller asks Allow first and makes the notice only when the answer is yes.
 */
#include "core/tray/notice.hpp"

#include <fmt/format.h>

namespace pellorand::tray {

Notice MakeNotice(Cause cause, const std::string& detail, Language language) {
  const bool en = language == Language::En;
  Notice n;
  n.cause = cause;
  switch (cause) {
    case Cause::GatewayUnreachable:
      n.title = en ? "A gateway is unreachable" : "网关无法连接";
      // The minute is only stated in the text; nothing here measures it.
      n.body = fmt::format(fmt::runtime(en ? "pellorand has not reached {} for a minute; its models cannot answer."
                                           : "pellorand 已有一分钟无法连接 {}，其上的模型暂时无法应答。"),
                           detail);
      break;
    case Cause::PortTaken:
      n.title = en ? "The local API is not running" : "本地 API 未运行";
      // The Chinese text quotes the kResume label of the menu word for word, so the two must
      // change together.
      n.body = fmt::format(fmt::runtime(en ? "Port {} is taken by another program. Close it, then choose Resume in the tray."
                                           : "端口 {} 被其他程序占用。关闭该程序后，在托盘菜单中选择“恢复本地 API”。"),
                           detail);
      break;
    // The only cause whose text does not use detail.
    case Cause::LoginExpired:
      n.title = en ? "Please log in again" : "请重新登录";
      n.body = en ? "Your login has expired; calls to the local API are refused until you log in again."
                  : "登录已过期，重新登录前本地 API 将拒绝调用。";
      break;
  }
  return n;
}

bool NoticePolicy::Allow(Cause cause, Clock::time_point now) {
  auto& last = last_[static_cast<std::size_t>(cause)];
  // A refusal leaves last as it was, so the wait runs from the last notice given: with 60 minutes,
  // one given at 0 is refused at 59 and allowed at 60.
  if (last && now - *last < interval_) return false;
  last = now;
  return true;
}

}  // namespace pellorand::tray
