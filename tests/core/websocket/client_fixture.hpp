#pragma once
// Clients made by a test run on a pool of two threads, as in the program; the fixture closes each
// and waits for its reconnect loop before the pool goes.
#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/thread_pool.hpp>

#include "core/websocket/client.hpp"
#include "peers.hpp"

namespace pellorand::websocket::testing {

class ClientFixture : public ::testing::Test {
 protected:
  ~ClientFixture() override {
    for (auto& [client, loop] : clients_) {
      (void)client->Close();
      if (loop.valid()) loop.wait();
    }
    clients_.clear();
    pool_.join();
  }

  std::shared_ptr<Client> make(const std::string& url, ClientConfig cfg = {}, SignalPtr ctx = nullptr) {
    cfg.header = {{"X-Client-Id", "42"}};
    auto c = std::make_shared<Client>(pool_.get_executor(), url, std::move(ctx), logger_, std::move(cfg));
    clients_.push_back({c, {}});
    return c;
  }

  // Starts the client's reconnect loop; the fixture waits for it at the end.
  std::shared_future<Error> run(const std::shared_ptr<Client>& c) {
    for (auto& [client, loop] : clients_) {
      if (client == c) {
        loop = Start(pool_.get_executor(), c->ConnectWithReconnect()).share();
        return loop;
      }
    }
    return {};
  }

  boost::asio::thread_pool pool_{2};
  std::shared_ptr<RecordingLogger> logger_ = std::make_shared<RecordingLogger>();
  std::vector<std::pair<std::shared_ptr<Client>, std::shared_future<Error>>> clients_;
};

}  // namespace pellorand::websocket::testing
