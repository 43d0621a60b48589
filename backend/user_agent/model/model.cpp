/*
 * Holds a catalogue of model records in memory, filled from JSON or by single adds, and hands out
 * either live records or copies. Two levels of lock guard it: the manager's lock covers the map
 * and its lists, and each record's own lock covers its metrics. Where both are needed, the
 * manager's is taken first. Loading decodes a whole list before any record enters the map, and
 * both loading and adding end in appendLocked, which makes the shared record.
 */
#include "backend/user_agent/model/model.hpp"


#include "core/utils/file.hpp"
#include "core/utils/json.hpp"
#include "core/utils/unix_time.hpp"

namespace pellorand::model {

namespace bj = boost::json;

// The fields in the initializer list are read without the lock, which is sound only while nobody
// changes them on a shared record. The metrics wait for the body, where the source's lock is held.
Model::Model(const Model& other)
    : ID(other.ID),
      Name(other.Name),
      Provider(other.Provider),
      Address(other.Address),
      InputPrice(other.InputPrice),
      OutputPrice(other.OutputPrice),
      CachePrice(other.CachePrice) {
  std::lock_guard lock(other.mu_);
  Latency = other.Latency;
  HealthScore = other.HealthScore;
  LastUpdated = other.LastUpdated;
}

Model& Model::operator=(const Model& other) {
  // Without this test a self-assignment would lock the same mutex twice, which is undefined for
  // std::mutex.
  if (this == &other) return *this;
  // scoped_lock takes both locks with deadlock avoidance, so a = b and b = a may run at once on
  // two threads.
  std::scoped_lock lock(mu_, other.mu_);
  ID = other.ID;
  Name = other.Name;
  Provider = other.Provider;
  Address = other.Address;
  InputPrice = other.InputPrice;
  OutputPrice = other.OutputPrice;
  CachePrice = other.CachePrice;
  Latency = other.Latency;
  HealthScore = other.HealthScore;
  LastUpdated = other.LastUpdated;
  return *this;
}

void Model::UpdateMetric(double latency, double health_score) { UpdateMetric(latency, health_score, NowUnix()); }

// All three fields change under one lock, so a copy never mixes the latency of one update with the
// time of another.
void Model::UpdateMetric(double latency, double health_score, std::int64_t now_unix) {
  std::lock_guard lock(mu_);
  Latency = latency;
  HealthScore = health_score;
  LastUpdated = now_unix;
}

bool Model::UpToDate(std::int64_t max_age) const { return UpToDate(max_age, NowUnix()); }

bool Model::UpToDate(std::int64_t max_age, std::int64_t now_unix) const {
  std::lock_guard lock(mu_);
  // The limit itself is stale: with max_age 60 at time 1000, an update at 941 is fresh and one at
  // 940 is not.
  return now_unix - max_age < LastUpdated;
}

bj::value ToJson(const Model& m) {
  const Model snap(m);  // metric fields under the record's lock
  bj::object o;
  o.reserve(10);
  o.emplace("id", snap.ID);
  o.emplace("name", snap.Name);
  o.emplace("provider", snap.Provider);
  o.emplace("address", snap.Address);
  o.emplace("input_price", snap.InputPrice);
  o.emplace("output_price", snap.OutputPrice);
  o.emplace("cache_price", snap.CachePrice);
  o.emplace("latency", snap.Latency);
  o.emplace("health_score", snap.HealthScore);
  o.emplace("last_updated", snap.LastUpdated);
  return o;
}

// Writes into the record without taking its lock, so `out` must not be shared yet. After an error,
// its contents should not be relied on.
Error FromJson(const bj::value& v, Model& out) {
  json::FieldReader r(v, "Model");
  r.Str("id", out.ID)
      .Str("name", out.Name)
      .Str("provider", out.Provider)
      .Str("address", out.Address)
      .Int("input_price", out.InputPrice)
      .Int("output_price", out.OutputPrice)
      .Int("cache_price", out.CachePrice)
      .Double("latency", out.Latency)
      .Double("health_score", out.HealthScore)
      .Int("last_updated", out.LastUpdated);
  return r.Done();
}

Error FromJson(const bj::value& v, ModelList& out) {
  json::FieldReader r(v, "ModelList");
  r.Nested("models", [&](const bj::value& list) -> Error {
    const auto* a = list.if_array();
    if (!a) return Errorf("json: cannot unmarshal {} into field ModelList.models of type []Model", json::KindName(list));
    std::vector<Model> models(a->size());
    for (std::size_t i = 0; i < a->size(); ++i) {
      if (auto err = FromJson((*a)[i], models[i])) return err;
    }
    // Reached only when every record has decoded; one bad record leaves out.Models as it was.
    out.Models = std::move(models);
    return {};
  });
  return r.Done();
}

ModelManager::ModelManager(std::shared_ptr<logging::Logger> logger) : logger_(std::move(logger)) {}

std::shared_ptr<ModelManager> NewModelManager(std::shared_ptr<logging::Logger> logger) {
  return std::make_shared<ModelManager>(std::move(logger));
}

std::shared_ptr<Model> ModelManager::GetModel(std::string_view name) const {
  std::shared_lock lock(mu_);
  auto it = models_by_name_.find(name);
  if (it == models_by_name_.end() || it->second.empty()) return nullptr;
  // appendLocked adds at the back, so the front is the earliest record. The caller shares it with
  // the catalogue and sees later metric updates.
  return it->second.front();
}

std::optional<std::vector<Model>> ModelManager::ListModel() const {
  std::shared_lock lock(mu_);
  if (models_by_name_.empty()) return std::nullopt;
  std::vector<Model> out;
  for (const auto& [name, records] : models_by_name_) {
    // Copying takes each record's lock while the catalogue's is held. Code that holds a record's
    // lock must therefore not call into the manager. The result runs by name, then in adding
    // order.
    for (const auto& rec : records) out.push_back(*rec);
  }
  return out;
}

// The caller must hold mu_ exclusively, since this may add a name to the map.
void ModelManager::appendLocked(const Model& m) {
  // A record made here gets a lock of its own; the value's lock is never shared.
  auto rec = std::make_shared<Model>(m);
  models_by_name_[rec->Name].push_back(std::move(rec));
}

void ModelManager::AddModel(Model model) {
  std::unique_lock lock(mu_);
  if (logger_) logger_->Info("add model", {{"model", model.Name}});
  appendLocked(model);
}

void ModelManager::DeleteModel(std::string_view id, std::string_view name) {
  std::unique_lock lock(mu_);
  auto it = models_by_name_.find(name);
  if (it == models_by_name_.end()) return;
  // Only the catalogue's reference goes: a caller that already holds the record can keep using it.
  // The same id under another name stays.
  std::erase_if(it->second, [&](const std::shared_ptr<Model>& rec) { return rec->ID == id; });
  if (it->second.empty()) models_by_name_.erase(it);
}

std::vector<std::shared_ptr<Model>> ModelManager::FetchModels(std::string_view name) const {
  std::shared_lock lock(mu_);
  auto it = models_by_name_.find(name);
  if (it == models_by_name_.end()) return {};
  // The list is copied but its records are shared: later adds and deletes do not show in it,
  // metric updates do.
  return it->second;
}

// Needs mu_ held exclusively. Parsing and decoding finish before the first append, which is what
// makes a load all or nothing. Existing records are kept, so loading the same list twice doubles
// it.
Error ModelManager::loadLocked(std::string_view bytes) {
  auto parsed = json::Parse(bytes);
  if (!parsed) return parsed.error();
  ModelList list;
  if (auto err = FromJson(*parsed, list)) return err;
  for (const auto& m : list.Models) appendLocked(m);
  return {};
}

Error ModelManager::LoadFromBytes(std::string_view bytes) {
  std::unique_lock lock(mu_);
  return loadLocked(bytes);
}

Error ModelManager::LoadFromFile(const std::string& path) {
  // Held while the file is read as well, so lookups wait until the load has ended.
  std::unique_lock lock(mu_);
  auto bytes = ReadWholeFile(path);
  if (!bytes) return bytes.error();
  return loadLocked(*bytes);
}

Error ModelManager::LoadModelsFromServer() {
  std::unique_lock lock(mu_);
  return {};
}

}  // namespace pellorand::model
