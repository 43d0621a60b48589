#include "backend/user_agent/kept/kept.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <system_error>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "core/utils/file.hpp"
#include "core/utils/json.hpp"
#include "core/utils/user_folder.hpp"

namespace pellorand::kept {

namespace bj = boost::json;
namespace fs = std::filesystem;

namespace {

std::string PathText(const fs::path& p) {
  const auto u = p.u8string();
  return {u.begin(), u.end()};
}

bool IsDigest(std::string_view d) {
  return d.size() == 64 && std::all_of(d.begin(), d.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace

std::string KeyDigest(std::string_view key) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(key.data(), key.size(), md, &n, EVP_sha256(), nullptr);
  constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * n);
  for (unsigned int i = 0; i < n; ++i) {
    out += kHex[md[i] >> 4];
    out += kHex[md[i] & 0xfu];
  }
  return out;
}

Result<KeptSession::Loaded> KeptSession::Load() const {
  Loaded out;
  const auto folder = path_.parent_path().empty() ? fs::path(".") : path_.parent_path();
  auto repaired = MakePrivateFolder(PathText(folder));
  if (!repaired) return repaired.error();
  out.repaired = *repaired;
  std::error_code ec;
  if (!fs::exists(path_, ec)) return out;
  auto text = ReadWholeFile(PathText(path_));
  if (!text) return text.error();
  auto v = json::Parse(*text);
  if (!v) return Errorf("{}: {}", PathText(path_), v.error().Text());
  json::FieldReader r(*v, "session");
  bj::value models;
  r.Int("user_id", out.session.user_id)
      .Str("token", out.session.token)
      .StrList("key_sha256", out.session.digests)
      .Any("models", models);
  if (auto err = r.Done()) return Errorf("{}: {}", PathText(path_), err.Text());
  if (models.is_array()) {
    out.session.models = std::move(models.get_array());
  } else if (!models.is_null()) {
    return Errorf("{}: \"models\" must be an array, got {}", PathText(path_), json::KindName(models));
  }
  for (const auto& d : out.session.digests) {
    if (!IsDigest(d)) return Errorf("{}: a key's digest is not 64 hexadecimal digits", PathText(path_));
  }
  std::ranges::sort(out.session.digests);
  out.session.digests.erase(std::unique(out.session.digests.begin(), out.session.digests.end()), out.session.digests.end());
  return out;
}

Error KeptSession::Save(const Session& s) const {
  if (s.empty()) {
    Remove();
    return {};
  }
  bj::array digests;
  for (const auto& d : s.digests) digests.emplace_back(d);
  auto text = json::Encode(
      bj::object{{"user_id", s.user_id}, {"token", s.token}, {"key_sha256", std::move(digests)}, {"models", s.models}});
  if (!text) return text.error();
  return WritePrivateFile(PathText(path_), *text);
}

void KeptSession::Remove() const { RemovePrivateFile(PathText(path_)); }

}  // namespace pellorand::kept
