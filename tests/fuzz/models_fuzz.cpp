// The model catalogue loaded from arbitrary bytes: a list that decodes is added whole, one that does
// not adds nothing, and every record read survives being written and read again.
#include <algorithm>

#include "backend/user_agent/model/model.hpp"
#include "core/utils/json.hpp"
#include "tests/fuzz/fuzz.hpp"

namespace {

using namespace pellorand;
namespace bj = boost::json;
using fuzz::Show;

void CheckRecords(const std::vector<model::Model>& models) {
  bj::array written;
  for (const auto& m : models) {
    const bj::value once = model::ToJson(m);
    model::Model back;
    const auto err = model::FromJson(once, back);
    FUZZ_CHECK(!err, Show(once) + ": " + err.Text());
    FUZZ_CHECK(model::ToJson(back) == once, Show(once) + " -> " + Show(model::ToJson(back)));
    written.push_back(once);
  }
  // The list as a file again: it loads to as many records.
  auto text = json::Encode(bj::object{{"models", std::move(written)}});
  if (!text) return;  // a latency or health score that JSON cannot carry
  model::ModelManager reloaded(nullptr);
  const auto err = reloaded.LoadFromBytes(*text);
  FUZZ_CHECK(!err, *text + ": " + err.Text());
  const auto listed = reloaded.ListModel();
  FUZZ_CHECK(listed.value_or(std::vector<model::Model>{}).size() == models.size(), *text);
}

// The catalogue lists records by name, in adding order within a name; a name's live record is its
// earliest one.
void CheckCatalogue(model::ModelManager& mgr, std::vector<model::Model> models) {
  const auto listed = mgr.ListModel();
  FUZZ_CHECK(listed.has_value() == !models.empty(), "");
  if (!listed) return;
  std::stable_sort(models.begin(), models.end(), [](const auto& a, const auto& b) { return a.Name < b.Name; });
  FUZZ_CHECK(listed->size() == models.size(), "");
  for (std::size_t i = 0; i < models.size(); ++i) {
    const auto& got = (*listed)[i];
    FUZZ_CHECK(got.Name == models[i].Name && got.ID == models[i].ID, got.Name + " " + got.ID);
    const auto live = mgr.GetModel(got.Name);
    FUZZ_CHECK(live, got.Name);
    const bool earliest = i == 0 || models[i - 1].Name != got.Name;
    if (earliest) FUZZ_CHECK(live->ID == got.ID, got.Name);
  }
  const auto& gone = models.front();
  mgr.DeleteModel(gone.ID, gone.Name);
  for (const auto& rec : mgr.FetchModels(gone.Name)) FUZZ_CHECK(rec->ID != gone.ID, gone.ID);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto bytes = fuzz::AsText(data, size);
  model::ModelManager mgr(nullptr);
  if (const auto err = mgr.LoadFromBytes(bytes)) {
    FUZZ_CHECK(!mgr.ListModel(), err.Text());
    return 0;
  }
  auto parsed = json::Parse(bytes);
  FUZZ_CHECK(parsed, bytes);
  model::ModelList list;
  const auto err = model::FromJson(*parsed, list);
  FUZZ_CHECK(!err, err.Text());
  CheckRecords(list.Models);
  CheckCatalogue(mgr, std::move(list.Models));
  return 0;
}
