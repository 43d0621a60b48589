#pragma once
// Test support: what a route or a relay would put on the wire, without a connection.
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/server/context.hpp"

namespace pellorand::testing {

// The caller's side: what a reply would put on the wire, without one.
class RecordedReply final : public server::ReplyWriter {
 public:
  void SetStatus(int s) override {
    if (!written_) status_ = s;
  }
  void SetHeader(std::string_view n, std::string_view v) override {
    if (!written_) headers.Set(std::string(n), std::string(v));
  }
  void Write(std::string_view b) override {
    written_ = true;
    body += b;
  }
  void Flush() override {
    written_ = true;
    ++flushes;
  }
  int Status() const override { return status_; }
  bool Written() const override { return written_; }
  std::size_t Unsent() const override { return 0; }
  boost::asio::awaitable<bool> Drained(std::size_t) override { co_return true; }
  boost::asio::awaitable<bool> Delivered() override { co_return true; }

  server::Headers headers;
  std::string body;
  int flushes = 0;

 private:
  int status_ = 200;
  bool written_ = false;
};

}  // namespace pellorand::testing
