/*
 * Tests the Model record, its JSON form and ModelManager, the catalogue that groups records by
 * name in the order they were added. GetModel and FetchModels share the live records, while
 * ListModel gives plain values, or no value at all when the catalogue is empty. Loading takes JSON
 * text through the decoder into the same catalogue, and the last test runs additions, deletions
 * and reads on several threads together. Loading and decoding return an error that is true when
 * set.
 */
#include "backend/user_agent/model/model.hpp"

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "core/utils/json.hpp"

namespace pellorand::model {
namespace {

Model Make(std::string id, std::string name) {
  Model m;
  m.ID = std::move(id);
  m.Name = std::move(name);
  m.Address = "wss://gw.example/ws";
  return m;
}

std::vector<std::string> Ids(const std::vector<std::shared_ptr<Model>>& recs) {
  std::vector<std::string> out;
  for (const auto& r : recs) out.push_back(r->ID);
  return out;
}

class ModelManagerTest : public ::testing::Test {
 protected:
  // Shared with the manager, so a test can read what was logged. It stands before mgr_ because
  // members are built in declared order.
  std::shared_ptr<logging::CaptureLogger> log_ = std::make_shared<logging::CaptureLogger>();
  ModelManager mgr_{log_};
};

TEST_F(ModelManagerTest, EmptyCatalogue) {
  EXPECT_EQ(mgr_.GetModel("gpt"), nullptr);
  EXPECT_FALSE(mgr_.ListModel().has_value());  // JSON null, not []
  EXPECT_TRUE(mgr_.FetchModels("gpt").empty());
  mgr_.DeleteModel("x", "gpt");  // absent name: nothing happens
  EXPECT_FALSE(mgr_.ListModel().has_value());
}

TEST_F(ModelManagerTest, SameNameKeepsAddingOrderAndDeleteByID) {
  mgr_.AddModel(Make("a", "gpt"));
  mgr_.AddModel(Make("b", "gpt"));
  EXPECT_TRUE(log_->Contains("add model"));
  EXPECT_TRUE(log_->Contains("gpt"));

  // GetModel gives the oldest record of the name, so the next one moves up once this one is
  // deleted.
  EXPECT_EQ(mgr_.GetModel("gpt")->ID, "a");
  ASSERT_TRUE(mgr_.ListModel().has_value());
  EXPECT_EQ(mgr_.ListModel()->size(), 2u);

  mgr_.DeleteModel("zzz", "gpt");  // no record has that id
  EXPECT_EQ(Ids(mgr_.FetchModels("gpt")), (std::vector<std::string>{"a", "b"}));

  mgr_.DeleteModel("a", "other");  // right id, wrong name
  EXPECT_EQ(mgr_.FetchModels("gpt").size(), 2u);

  mgr_.DeleteModel("a", "gpt");
  EXPECT_EQ(mgr_.GetModel("gpt")->ID, "b");

  mgr_.DeleteModel("b", "gpt");  // the last record takes the name with it
  EXPECT_EQ(mgr_.GetModel("gpt"), nullptr);
  EXPECT_FALSE(mgr_.ListModel().has_value());
}

// Adding does not check for repeated ids, and one DeleteModel removes every record with that id
// under the name: of a, a, c only c stays.
TEST_F(ModelManagerTest, DuplicatesAreKeptAndGoTogether) {
  mgr_.AddModel(Make("a", "gpt"));
  mgr_.AddModel(Make("a", "gpt"));
  mgr_.AddModel(Make("c", "gpt"));
  EXPECT_EQ(mgr_.FetchModels("gpt").size(), 3u);
  mgr_.DeleteModel("a", "gpt");
  EXPECT_EQ(Ids(mgr_.FetchModels("gpt")), (std::vector<std::string>{"c"}));
}

TEST_F(ModelManagerTest, HeldRecordsOutliveDeletionAndFetchIsASnapshot) {
  mgr_.AddModel(Make("a", "gpt"));
  // Both results hold shared pointers, so the record stays alive after the catalogue drops it.
  auto held = mgr_.GetModel("gpt");
  auto fetched = mgr_.FetchModels("gpt");
  mgr_.AddModel(Make("b", "gpt"));
  mgr_.DeleteModel("a", "gpt");
  EXPECT_EQ(fetched.size(), 1u);  // later changes leave the returned list alone
  ASSERT_NE(held, nullptr);
  held->UpdateMetric(1.5, 0.9);  // still valid after removal
  EXPECT_EQ(held->ID, "a");
  // The record is live, not a copy: metrics set through FetchModels show in ListModel.
  mgr_.FetchModels("gpt").front()->UpdateMetric(12.5, 0.75, 1000);
  auto list = mgr_.ListModel();
  ASSERT_TRUE(list && list->size() == 1u);
  EXPECT_EQ((*list)[0].Latency, 12.5);
  EXPECT_EQ((*list)[0].HealthScore, 0.75);
  EXPECT_EQ((*list)[0].LastUpdated, 1000);
}

TEST(ModelTest, UpToDateBoundary) {
  Model m;
  // The times are passed in to fix the clock: 1059 - 1000 = 59 is under the 60 allowed, while 1060
  // - 1000 = 60 no longer is.
  m.UpdateMetric(1, 1, 1000);
  EXPECT_TRUE(m.UpToDate(60, 1059));
  EXPECT_FALSE(m.UpToDate(60, 1060));  // exactly max_age ago is stale
  EXPECT_FALSE(Model().UpToDate(60, 1060));
  Model fresh;
  // Without a time both calls use the current one, so the pair must agree on the clock and its
  // unit.
  fresh.UpdateMetric(1, 1);
  EXPECT_TRUE(fresh.UpToDate(60));
}

TEST(ModelJsonTest, EncodesInFieldOrder) {
  Model m = Make("id1", "n<1>");
  m.Provider = "p";
  m.InputPrice = 1;
  m.OutputPrice = -2;
  m.CachePrice = 3;
  m.UpdateMetric(0.5, 98, 1700000000);
  auto text = json::Encode(ToJson(m));
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            R"({"id":"id1","name":"n\u003c1\u003e","provider":"p","address":"wss://gw.example/ws",)"
            R"("input_price":1,"output_price":-2,"cache_price":3,"latency":0.5,"health_score":98,"last_updated":1700000000})");
  Model back;
  ASSERT_FALSE(FromJson(ToJson(m), back));
  EXPECT_EQ(ToJson(back), ToJson(m));
}

TEST(ModelJsonTest, DecodingRules) {
  struct Case {
    const char* text;
    bool ok;
  };
  // Strictness follows the field: whole-number fields refuse text, fractions and even 1e3, though
  // that equals 1000, while latency takes an integer. A bare null is accepted, an array is not.
  const Case cases[] = {
      {R"({"ID":"x","NAME":"n","Input_Price":5,"extra":[1,2]})", true},  // case-insensitive, unknown ignored
      {R"({"input_price":"5"})", false},                                 // text for an integer
      {R"({"input_price":1.5})", false},                                 // fraction for an integer
      {R"({"last_updated":1e3})", false},
      {R"({"latency":"fast"})", false},
      {R"({"name":7})", false},
      {R"({"latency":3})", true},  // an integer is a fine double
      {R"(null)", true},
      {R"([1])", false},
  };
  for (const auto& c : cases) {
    auto v = json::Parse(c.text);
    ASSERT_TRUE(v) << c.text;
    Model m;
    EXPECT_EQ(!FromJson(*v, m), c.ok) << c.text;
  }
  Model m;
  ASSERT_FALSE(FromJson(*json::Parse(R"({"ID":"x","NAME":"n","Input_Price":5})"), m));
  EXPECT_EQ(m.ID, "x");
  EXPECT_EQ(m.Name, "n");
  EXPECT_EQ(m.InputPrice, 5);
}

TEST_F(ModelManagerTest, LoadFromBytes) {
  struct Case {
    const char* text;
    bool ok;
    std::size_t added;
  };
  // A load is all or nothing: in the fifth case record a is fine, but b has a text price, so
  // neither is added.
  const Case cases[] = {
      {R"({"models":[]})", true, 0},  // the embedded list
      {R"({})", true, 0},
      {R"({"models":null})", true, 0},
      {R"({"models":[{"id":"a","name":"m"},{"id":"b","name":"m"},{"id":"c","name":"k"}]})", true, 3},
      {R"({"models":[{"id":"a","name":"m"},{"id":"b","input_price":"1"}]})", false, 0},  // nothing added
      {R"({"models":{"id":"a"}})", false, 0},
      {R"({"models":[]} trailing)", false, 0},
      {R"(not json)", false, 0},
      {"", false, 0},
  };
  for (const auto& c : cases) {
    ModelManager mgr(nullptr);
    mgr.AddModel(Make("old", "m"));
    auto err = mgr.LoadFromBytes(c.text);
    EXPECT_EQ(!err, c.ok) << c.text << " -> " << err.Text();
    // Each case starts from one record, so the text with three models must give 1 + 3 = 4.
    EXPECT_EQ(mgr.ListModel()->size(), 1 + c.added) << c.text;
    EXPECT_EQ(mgr.GetModel("m")->ID, "old") << c.text;  // records already there stay first
  }
  ModelManager mgr(log_);
  ASSERT_FALSE(mgr.LoadFromBytes(R"({"models":[{"id":"b","name":"m"},{"id":"a","name":"m"}]})"));
  EXPECT_EQ(Ids(mgr.FetchModels("m")), (std::vector<std::string>{"b", "a"}));  // file order
  EXPECT_FALSE(log_->Contains("add model"));  // loading logs nothing
}

TEST_F(ModelManagerTest, LoadFromFile) {
  const auto path = std::filesystem::temp_directory_path() / ("models_" + std::to_string(::getpid()) + ".json");
  std::ofstream(path) << R"({"models":[{"id":"a","name":"m"}]})";
  EXPECT_FALSE(mgr_.LoadFromFile(path.string()));
  EXPECT_EQ(mgr_.GetModel("m")->ID, "a");
  // With the file gone the same path must now fail, and the error has to name it.
  std::filesystem::remove(path);

  auto err = mgr_.LoadFromFile(path.string());
  EXPECT_TRUE(err);
  EXPECT_NE(err.Text().find(path.string()), std::string::npos);
  EXPECT_TRUE(mgr_.LoadFromFile(std::filesystem::temp_directory_path().string()));  // a directory
  EXPECT_EQ(mgr_.ListModel()->size(), 1u);
  EXPECT_FALSE(mgr_.LoadModelsFromServer());
}

// Readers, writers and the metrics poll at once; the sanitizers catch a missing lock.
TEST(ModelManagerConcurrency, MixedUse) {
  ModelManager mgr(nullptr);
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    for (int i = 0; i < 2000; ++i) {
      // Ids run from 0 to 6 and names from m0 to m2. Odd steps also delete, but only ids 0 to 4: i
      // = 3 removes the record it just added, while ids 5 and 6 pile up.
      mgr.AddModel(Make(std::to_string(i % 7), "m" + std::to_string(i % 3)));
      if (i % 2) mgr.DeleteModel(std::to_string(i % 5), "m" + std::to_string(i % 3));
    }
    // Ends the other two loops, which have no end of their own.
    stop = true;
  });
  threads.emplace_back([&] {
    while (!stop) {
      for (auto& rec : mgr.FetchModels("m1")) rec->UpdateMetric(1, 2);
    }
  });
  threads.emplace_back([&] {
    while (!stop) {
      if (auto list = mgr.ListModel()) {
        for (const auto& m : *list) EXPECT_FALSE(m.Name.empty());
      }
      // The name may have no record at this moment, so the result of a single call is both tested
      // and used.
      if (auto rec = mgr.GetModel("m2")) (void)rec->UpToDate(10);
    }
  });
  // Joining comes before mgr and stop go away, which the threads hold by reference; destroying an
  // unjoined thread object would also end the program.
  for (auto& t : threads) t.join();
}

}  // namespace
}  // namespace pellorand::model
