// The terminal table of `--requests`.
#include <stdlib.h>
#include <time.h>

#include "tests/backend/user_agent/history/fixture.hpp"

namespace pellorand::history {
namespace {

using namespace testing;

// Pins the whole text FormatTable gives for three records and for none. MakeRecord fills in each
// record, the test overrides single fields, and the rows must come out in the order given. The
// time zone is set first because times are printed in local time.
TEST(FormatTable, AlignedColumnsInLocalTime) {
  setenv("TZ", "UTC", 1);
  tzset();
  Record a = MakeRecord(1'700'000'000'123);
  a.total_ms = 12.34;
  // Each of these five characters is two terminal columns wide, so the padding after them must
  // count ten columns.
  Record b = MakeRecord(1'700'000'060'005, "sim-echo", "用户未登录");
  b.route = "/v1/embeddings";
  b.key = "";
  b.stream = false;
  b.first_byte_ms.reset();
  b.total_ms = 1'234.5;
  b.events = 0;
  b.bytes_out = 15;
  b.gateway = "";
  // The line break must turn into a space and the long tail be cut with an ellipsis, or one record
  // would spill over its row.
  Record c = MakeRecord(1'700'000'120'000, "sim-chat", "line one\nline two " + std::string(80, 'x'));
  const std::vector<Record> records = {a, b, c};
  const std::string want =
      "time                     route                 model     key           stream  status  outcome                                                       first byte ms  total ms  events  bytes in/out  gateway\n"
      "2023-11-14 22:13:20.123  /v1/chat/completions  sim-chat  sk-a****wxyz  stream     200  ok                                                                      3.5      12.3       4       120/900  ws://127.0.0.1:9100/\n"
      "2023-11-14 22:14:20.005  /v1/embeddings        sim-echo                whole      400  用户未登录                                                                -    1234.5       0        120/15\n"
      "2023-11-14 22:15:20.000  /v1/chat/completions  sim-chat  sk-a****wxyz  stream     400  line one line two xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx…            3.5      12.2       4       120/900  ws://127.0.0.1:9100/\n";
  EXPECT_EQ(FormatTable(records), want);
  // With no rows the headings alone set the column widths.
  EXPECT_EQ(FormatTable({}),
            "time  route  model  key  stream  status  outcome  first byte ms  total ms  events  bytes in/out  gateway\n");
}

}  // namespace
}  // namespace pellorand::history
