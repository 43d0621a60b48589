/*
 * Stores one session and one language setting as JSON files, and does the key hashing and token
 * decoding that go with them. Save encodes a session and replaces the file, or removes it for an
 * empty session; Load makes the folder private, reads the file back, checks it and puts the
 * digests in order. No content is cached between calls, so the file is the only state. Session
 * errors go back to the caller, whereas a language or token that cannot be understood just gives
 * an empty result.
 */
#include "backend/user_agent/kept/kept.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <cstdint>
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

// Uppercase digits are refused: KeyDigest writes lowercase, and digests are compared as plain
// text.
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
    // High half first, so the byte 0xAF becomes "af"; the 32 bytes of SHA-256 give 64 digits.
    out += kHex[md[i] >> 4];
    out += kHex[md[i] & 0xfu];
  }
  return out;
}

// Only the segment between the first two dots is read. The signature is not checked, so the result
// is merely what the token says of itself.
std::optional<std::int64_t> TokenExpiry(std::string_view token) {
  const auto first = token.find('.');
  if (first == std::string_view::npos) return std::nullopt;
  const auto second = token.find('.', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  // The payload is base64url without padding; OpenSSL reads the standard alphabet, padded.
  std::string b64(token.substr(first + 1, second - first - 1));
  // One character beyond a multiple of four carries 6 bits, too few for a byte, so no valid text
  // has that length.
  if (b64.empty() || b64.size() % 4 == 1) return std::nullopt;
  std::ranges::replace(b64, '-', '+');
  std::ranges::replace(b64, '_', '/');
  // Six characters need 2 signs, seven need 1; the outer remainder turns the 4 of a full group
  // into 0.
  const std::size_t pad = (4 - b64.size() % 4) % 4;
  b64.append(pad, '=');
  std::string payload(b64.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(payload.data()),
                                reinterpret_cast<const unsigned char*>(b64.data()), static_cast<int>(b64.size()));
  if (n < 0) return std::nullopt;
  // EVP_DecodeBlock counts padding as decoded zero bytes: 6 characters padded to 8 give 6 bytes,
  // of which 4 are real. Left in, the zeros would follow the JSON text.
  payload.resize(static_cast<std::size_t>(n) - pad);
  auto claims = json::Parse(payload);
  if (!claims) return std::nullopt;
  const auto* exp = json::Member(*claims, "exp");
  if (!exp) return std::nullopt;
  if (exp->is_int64()) return exp->get_int64();
  if (exp->is_uint64() && exp->get_uint64() <= static_cast<std::uint64_t>(INT64_MAX)) return static_cast<std::int64_t>(exp->get_uint64());
  // The bound lies below the largest int64 (about 9.22e18), so the cast is defined; NaN fails both
  // comparisons. A fraction is cut off.
  if (exp->is_double() && exp->get_double() >= 0 && exp->get_double() < 9e18) return static_cast<std::int64_t>(exp->get_double());
  return std::nullopt;
}

std::string LoadLanguage(const fs::path& path) {
  auto text = ReadWholeFile(PathText(path));
  if (!text) return {};
  auto v = json::Parse(*text);
  if (!v) return {};
  const auto language = json::Text(*v, "language");
  return language == "en" || language == "zh-Hans" ? std::string(language) : std::string();
}

Error SaveLanguage(const fs::path& path, std::string_view language) {
  auto text = json::Encode(bj::object{{"language", language}});
  if (!text) return text.error();
  return WritePrivateFile(PathText(path), *text);
}

Result<KeptSession::Loaded> KeptSession::Load() const {
  Loaded out;
  // A bare file name has no parent path, which stands for the current folder.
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
  // std::unique drops only neighbouring repeats, so the sort must come first. This restores the
  // order Session promises, whatever order the file had.
  std::ranges::sort(out.session.digests);
  out.session.digests.erase(std::unique(out.session.digests.begin(), out.session.digests.end()), out.session.digests.end());
  return out;
}

Error KeptSession::Save(const Session& s) const {
  // user_id does not count towards empty(), so a session holding nothing but an id is removed too.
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
