#pragma once
// Connections made by a test run on strands of a pool of two threads, as in the program; the
// fixture closes each on its strand before the pool goes.
#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "core/websocket/connection.hpp"
#include "peers.hpp"

namespace pellorand::websocket::testing {

// A connection and the strand its operations run on.
struct Conn {
  std::shared_ptr<Connection> ws;
  boost::asio::any_io_executor strand;
};

class ConnectionFixture : public ::testing::Test {
 protected:
  ~ConnectionFixture() override {
    for (const auto& c : conns_) close(c);
    pool_.join();
  }

  // A connection to url, not yet open; the test fails when the address is refused.
  Conn make(const std::string& url, DialSettings settings = {}) {
    Conn c{nullptr, boost::asio::make_strand(pool_)};
    auto made = NewConnection(c.strand, url, std::move(settings), logger_);
    if (!made) {
      ADD_FAILURE() << "NewConnection " << url << ": " << made.error().Text();
      return c;
    }
    c.ws = *made;
    conns_.push_back(c);
    return c;
  }

  Error open(const Conn& c) { return Start(c.strand, c.ws->Open()).get(); }

  // A connection that is open; the test fails when it does not open.
  Conn dial(const std::string& url, DialSettings settings = {}) {
    Conn c = make(url, std::move(settings));
    if (!c.ws) return c;
    if (auto err = open(c)) ADD_FAILURE() << "open " << url << ": " << err.Text() << "\n" << logger_->Dump();
    return c;
  }

  // The next message, or why there is none; a read that does not end within `limit` is ended by
  // closing the connection.
  Result<std::string> read(const Conn& c, std::chrono::milliseconds limit = 10s) {
    auto next = Start(c.strand, c.ws->Read());
    if (next.wait_for(limit) != std::future_status::ready) {
      close(c);
      next.wait();
      return Error("read did not end");
    }
    return next.get();
  }

  Error send(const Conn& c, std::string payload) {
    return boost::asio::post(c.strand, boost::asio::use_future([ws = c.ws, p = std::move(payload)]() mutable {
                               return ws->Send(std::move(p));
                             }))
        .get();
  }

  void close(const Conn& c) {
    if (!c.ws) return;
    boost::asio::post(c.strand, boost::asio::use_future([ws = c.ws] { ws->Close(); })).get();
  }

  boost::asio::thread_pool pool_{2};
  std::shared_ptr<RecordingLogger> logger_ = std::make_shared<RecordingLogger>();
  std::vector<Conn> conns_;
};

}  // namespace pellorand::websocket::testing
