#pragma once
// The catalogue of models that the local API offers, grouped by the name callers choose them by.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "core/logging/logger.hpp"
#include "core/utils/error.hpp"

namespace pellorand::model {

// One model at one gateway. Only the three metric fields change after a record is made; they are
// guarded by the record's own lock, so a copy of a shared record (the copy constructor locks the
// source) is the safe way to read them.
struct Model {
  std::string ID;
  std::string Name;
  std::string Provider;
  std::string Address;
  std::int64_t InputPrice = 0;
  std::int64_t OutputPrice = 0;
  std::int64_t CachePrice = 0;
  double Latency = 0;
  double HealthScore = 0;
  std::int64_t LastUpdated = 0;  // Unix seconds

  Model() = default;
  // Copies take the source's metric fields under its lock and get a fresh lock of their own.
  Model(const Model& other);
  Model& operator=(const Model& other);

  void UpdateMetric(double latency, double health_score);
  void UpdateMetric(double latency, double health_score, std::int64_t now_unix);
  // True when the metrics were updated less than max_age seconds ago.
  bool UpToDate(std::int64_t max_age) const;
  bool UpToDate(std::int64_t max_age, std::int64_t now_unix) const;

 private:
  mutable std::mutex mu_;
};

// The model list file: {"models": [ ... ]}.
struct ModelList {
  std::vector<Model> Models;
};

// Keys in field order: "id", "name", "provider", "address", "input_price", "output_price",
// "cache_price", "latency", "health_score", "last_updated".
boost::json::value ToJson(const Model& m);
// Keys match without regard to letter case, unknown keys are ignored, a value of the wrong type
// (a text for a price, a fraction for an integer) fails. Null reads as an empty record.
Error FromJson(const boost::json::value& v, Model& out);
Error FromJson(const boost::json::value& v, ModelList& out);

class ModelManager {
 public:
  explicit ModelManager(std::shared_ptr<logging::Logger> logger);

  // The earliest added record of the name still present (the live record), or null.
  std::shared_ptr<Model> GetModel(std::string_view name) const;
  // Copies of every record; nullopt (JSON null) when the catalogue is empty.
  std::optional<std::vector<Model>> ListModel() const;
  // Adds a new record; the same values added twice give two records.
  void AddModel(Model model);
  // Removes every record of the name whose ID equals id; the name goes when none remain.
  void DeleteModel(std::string_view id, std::string_view name);
  // The name's records at the time of the call, in adding order; empty when the name is absent.
  std::vector<std::shared_ptr<Model>> FetchModels(std::string_view name) const;

  // Appends the models of a model list; on a decoding error adds nothing and returns it.
  Error LoadFromBytes(std::string_view bytes);
  Error LoadFromFile(const std::string& path);
  // No model server is contacted yet: the configuration names one, but nothing is fetched.
  Error LoadModelsFromServer();

 private:
  void appendLocked(const Model& m);
  Error loadLocked(std::string_view bytes);

  mutable std::shared_mutex mu_;
  std::shared_ptr<logging::Logger> logger_;
  std::map<std::string, std::vector<std::shared_ptr<Model>>, std::less<>> models_by_name_;
};

std::shared_ptr<ModelManager> NewModelManager(std::shared_ptr<logging::Logger> logger);

}  // namespace pellorand::model
