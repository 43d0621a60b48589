// Admission in arrival order, and a waiter who gave up is never admitted.
#include "core/utils/semaphore.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

namespace pellorand {
namespace {

namespace asio = boost::asio;

class SemaphoreTest : public ::testing::Test {
 protected:
  // A waiter that records its admission and keeps its permit in `held`.
  asio::awaitable<void> waiter(int id) {
    auto permit = co_await sem.Acquire();
    if (!permit) co_return;
    admitted.push_back(id);
    held.push_back(std::move(permit));
  }
  void spawn(int id) { asio::co_spawn(io, waiter(id), asio::detached); }
  // Runs what is ready; a poll that found nothing to wait for leaves the context stopped.
  void settle() {
    io.restart();
    io.poll();
  }

  asio::io_context io;
  Semaphore sem{io.get_executor(), 2};
  std::vector<int> admitted;
  std::vector<Semaphore::Permit> held;  // destroyed first: a permit gives its unit back to sem
};

TEST_F(SemaphoreTest, AdmitsWaitersInArrivalOrder) {
  for (int id = 0; id < 5; ++id) spawn(id);
  settle();
  EXPECT_EQ(admitted, (std::vector<int>{0, 1}));
  held.erase(held.begin() + 1);  // 1 leaves: the oldest waiter comes in
  settle();
  EXPECT_EQ(admitted, (std::vector<int>{0, 1, 2}));
  held.clear();  // 0 and 2 leave
  settle();
  EXPECT_EQ(admitted, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_EQ(held.size(), 2u);
}

TEST_F(SemaphoreTest, AWaiterWhoseCoroutineIsCancelledLeavesTheQueue) {
  spawn(0);
  spawn(1);
  settle();
  ASSERT_EQ(admitted.size(), 2u);

  asio::cancellation_signal cancel;
  std::optional<bool> got_unit;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto permit = co_await sem.Acquire();
        got_unit = static_cast<bool>(permit);
      },
      asio::bind_cancellation_slot(cancel.slot(), asio::detached));
  spawn(2);
  settle();
  EXPECT_FALSE(got_unit.has_value());
  cancel.emit(asio::cancellation_type::terminal);
  settle();
  ASSERT_TRUE(got_unit.has_value()) << "the cancelled wait did not end";
  EXPECT_FALSE(*got_unit);

  // The freed unit goes to the waiter behind the one who left, and no unit is lost or made.
  held.erase(held.begin());
  settle();
  EXPECT_EQ(admitted, (std::vector<int>{0, 1, 2}));
  held.clear();
  for (int id = 3; id < 6; ++id) spawn(id);
  settle();
  EXPECT_EQ(admitted, (std::vector<int>{0, 1, 2, 3, 4}));
}

}  // namespace
}  // namespace pellorand
