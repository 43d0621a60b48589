// The OpenAPI 3.0.3 description of the registered routes.
#include <algorithm>
#include <mutex>

#include "core/server/internal.hpp"
#include "core/utils/json.hpp"
#include "core/utils/text.hpp"

namespace pellorand::server::detail {

namespace bj = boost::json;

namespace {

// Methods whose request body has a defined meaning.
bool CarriesBody(std::string_view method) { return method == "POST" || method == "PUT" || method == "PATCH"; }

// Map members in byte order, as the document's maps (paths, methods) are written.
void SortMembers(bj::object& o) {
  // A boost::json object keeps insertion order, so sorting means moving the members out, clearing
  // it and inserting them again: put, get becomes get, put. Keys are copied, since clear destroys
  // the originals.
  std::vector<std::pair<std::string, bj::value>> members;
  for (auto& kv : o) members.emplace_back(std::string(kv.key()), std::move(kv.value()));
  std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  o.clear();
  for (auto& [k, v] : members) o.emplace(k, std::move(v));
}

bj::object JsonContent(const bj::value& sample) {
  return bj::object{{"application/json", bj::object{{"schema", SchemaOf(sample)}}}};
}

}  // namespace

// Derives the schema by recursion from a sample's values: {"n": 1, "tags": ["a"]} gives an object
// whose n is an integer and whose tags is an array of strings.
bj::value SchemaOf(const bj::value& sample) {
  switch (sample.kind()) {
    case bj::kind::null: return bj::object{{"nullable", true}};
    case bj::kind::bool_: return bj::object{{"type", "boolean"}};
    case bj::kind::int64:
    case bj::kind::uint64: return bj::object{{"type", "integer"}};
    case bj::kind::double_: return bj::object{{"type", "number"}};
    case bj::kind::string: return bj::object{{"type", "string"}};
    case bj::kind::array: {
      const auto& a = sample.get_array();
      // The first element speaks for the whole array. An empty one gives an empty schema, which
      // admits any value, because OpenAPI 3.0 requires items on an array.
      return bj::object{{"type", "array"}, {"items", a.empty() ? bj::value(bj::object{}) : SchemaOf(a.front())}};
    }
    case bj::kind::object: {
      bj::object props;
      for (const auto& kv : sample.get_object()) props.emplace(kv.key(), SchemaOf(kv.value()));
      return bj::object{{"type", "object"}, {"properties", std::move(props)}};
    }
  }
  return bj::object{};
}

ApiDoc::ApiDoc(std::string title) {
  doc_.emplace("openapi", "3.0.3");
  doc_.emplace("info", bj::object{{"title", std::move(title)}, {"description", ""}, {"version", ""}});
  doc_.emplace("paths", bj::object{});
}

void ApiDoc::Add(std::string_view method, std::string_view path, const Handler& handler) {
  bj::object op;
  if (!handler.Tags.empty()) {
    bj::array tags;
    for (const auto& t : handler.Tags) tags.emplace_back(t);
    op.emplace("tags", std::move(tags));
  }
  op.emplace("summary", handler.Name);
  // Both conditions are needed: a GET route with an Args sample gets no requestBody.
  if (handler.Args && CarriesBody(method)) op.emplace("requestBody", bj::object{{"content", JsonContent(*handler.Args)}});
  bj::object ok{{"description", "OK"}};
  if (handler.Reply) ok.emplace("content", JsonContent(*handler.Reply));
  op.emplace("responses", bj::object{{"200", std::move(ok)}});

  // The operation is built before the lock is taken, so Encode, which shares the lock, is held up
  // only while the document itself changes.
  std::unique_lock lock(mu_);
  auto& paths = doc_["paths"].as_object();
  // Indexing inserts a null for a new path, which the next line turns into an object. A known path
  // keeps its item, so GET and POST on it end up side by side.
  auto& item = paths[path];
  if (!item.is_object()) item = bj::object{};
  // OpenAPI names operations in lower case. Adding the same method and path again replaces the
  // earlier operation.
  item.as_object()[ToLower(method)] = std::move(op);
  SortMembers(item.as_object());
  // Must stay last: it moves the items out of paths and clears it, after which the item reference
  // is no longer valid.
  SortMembers(paths);
}

Result<std::string> ApiDoc::Encode() const {
  std::shared_lock lock(mu_);
  return json::Encode(doc_);
}

}  // namespace pellorand::server::detail
