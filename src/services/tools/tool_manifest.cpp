/*
 * Fetches the signed tool manifest, verifies it and turns it into nested maps that can be searched
 * by engine, server major and platform. verifying_key checks the public key and builds the
 * ManifestSource; fetch_verified_manifest downloads the manifest and its signature, verifies the
 * raw bytes, and parses them only after that. The result is kept in the source's cache under a
 * mutex, and find_release then looks up a single release in the parsed maps. Failures to fetch,
 * verify or parse leave as AppError with the code the source was given.
 */
#include "services/tools/tool_manifest.h"

#include <openssl/bn.h>
#include <openssl/evp.h>

#include <fmt/format.h>

#include "support/http_client.h"
#include "support/json/json_error.h"
#include "support/json/reader.h"

namespace quorvelin::services::tool_manifest {

using lib::AppError;
using Json = nlohmann::ordered_json;

namespace {

// Internal to parsing: the helpers below throw it without knowing the caller's error code, and
// parse_manifest converts it to an AppError.
struct Malformed : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Holds null when OpenSSL refuses the key, so callers test the result before use.
std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> make_key(const PublicKey& key) {
  return {EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()), EVP_PKEY_free};
}

using BigNum = std::unique_ptr<BIGNUM, decltype(&BN_free)>;

// Takes ownership of the number. The pointer may be null after a failed allocation; is_curve_point
// tests them together.
BigNum bn(BIGNUM* value) { return {value, BN_free}; }

// The reference points into obj and is valid only while that JSON value lives. A key that is
// present with a null value is returned, and the type check that follows rejects it.
const Json& field(const Json& obj, const char* name) {
  auto it = obj.find(name);
  if (it == obj.end()) throw Malformed(fmt::format("missing field `{}`", name));
  return *it;
}

std::string text_of(const Json& v, const char* name) {
  if (!v.is_string()) throw Malformed(fmt::format("invalid type for `{}`: expected a string", name));
  return v.get<std::string>();
}

// Accepts a release as an object or as an array in the fixed order url, sha256, sizeMb, format,
// binaries, for example ["u", "h", 12.5, "tgz", ["tool"]]. The array needs exactly five values,
// while extra keys in an object are ignored.
ToolRelease release_of(const Json& v) {
  const Json *url, *sha, *size, *format, *binaries;
  if (v.is_array()) {
    if (v.size() != 5) throw Malformed("invalid length for a release: expected 5 values");
    url = &v[0], sha = &v[1], size = &v[2], format = &v[3], binaries = &v[4];
  } else if (v.is_object()) {
    url = &field(v, "url"), sha = &field(v, "sha256"), size = &field(v, "sizeMb"), format = &field(v, "format"),
    binaries = &field(v, "binaries");
  } else {
    throw Malformed("invalid type for a release: expected a map");
  }
  ToolRelease r;
  r.url = text_of(*url, "url");
  r.sha256 = text_of(*sha, "sha256");
  if (!size->is_number()) throw Malformed("invalid type for `sizeMb`: expected a number");
  r.size_mb = size->get<double>();
  auto kind = text_of(*format, "format");
  if (kind == "zip") r.format = ArchiveKind::Zip;
  else if (kind == "tgz") r.format = ArchiveKind::Tgz;
  else throw Malformed(fmt::format("unknown variant `{}`, expected `zip` or `tgz`", kind));
  if (!binaries->is_array()) throw Malformed("invalid type for `binaries`: expected a sequence");
  for (const auto& b : *binaries) r.binaries.push_back(text_of(b, "binaries"));
  return r;
}

}  // namespace

// Yields "404 Not Found" for 404, and "418 <unknown status code>" for a number that is not in the
// table.
std::string status_text(long status) {
  static const std::map<long, const char*> kPhrases = {
      {200, "OK"},           {201, "Created"},         {204, "No Content"},         {301, "Moved Permanently"},
      {302, "Found"},        {304, "Not Modified"},    {400, "Bad Request"},        {401, "Unauthorized"},
      {403, "Forbidden"},    {404, "Not Found"},       {408, "Request Timeout"},    {410, "Gone"},
      {429, "Too Many Requests"}, {500, "Internal Server Error"}, {502, "Bad Gateway"},
      {503, "Service Unavailable"}, {504, "Gateway Timeout"}};
  auto it = kPhrases.find(status);
  return fmt::format("{} {}", status, it == kPhrases.end() ? "<unknown status code>" : it->second);
}

// Answers false for a wrong length, an unusable key and a failed check alike, without throwing.
// The message must be the exact bytes received, since reformatted JSON would no longer match.
bool verify_signature(const std::string& message, const std::string& signature, const PublicKey& key) {
  if (signature.size() != 64) return false;
  auto pkey = make_key(key);
  if (!pkey) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // The digest argument stays null because Ed25519 does its own hashing; OpenSSL refuses a
  // separate digest for it and offers just the one-shot verify call used below.
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                          reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

// OpenSSL takes any 32 bytes as a raw Ed25519 key; decoding the point up front
// (as in RFC 8032, 5.1.3) turns a bad built-in key into an error at start rather
// than into every signature failing.
bool is_curve_point(const PublicKey& key) {
  std::array<unsigned char, 32> y_bytes;
  std::copy(key.begin(), key.end(), y_bytes.begin());
  // The key is y in little-endian order, with the sign of x in the top bit of the last byte. That
  // bit is saved and cleared first, or it would be read as part of y.
  const bool x_negative = (y_bytes[31] & 0x80) != 0;
  y_bytes[31] &= 0x7f;
  std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> ctx(BN_CTX_new(), BN_CTX_free);
  auto p = bn(BN_new()), y = bn(BN_lebin2bn(y_bytes.data(), 32, nullptr)), d = bn(BN_new()), t = bn(BN_new()),
       u = bn(BN_new()), v = bn(BN_new()), x2 = bn(BN_new()), e = bn(BN_new()), one = bn(BN_new());
  // Checked once for all the numbers, so the chains below can pass the raw pointers on.
  if (!ctx || !p || !y || !d || !t || !u || !v || !x2 || !e || !one) return false;
  // p = 2^255 - 19, d = -121665 / 121666 mod p.
  bool ok = BN_set_word(one.get(), 1) && BN_lshift(p.get(), one.get(), 255) && BN_sub_word(p.get(), 19) &&
            BN_set_word(t.get(), 121666) && BN_mod_inverse(t.get(), t.get(), p.get(), ctx.get()) != nullptr &&
            BN_set_word(d.get(), 121665) && BN_mul(d.get(), d.get(), t.get(), ctx.get()) &&
            BN_sub(d.get(), p.get(), d.get()) && BN_nnmod(d.get(), d.get(), p.get(), ctx.get());
  // y has to be below p: a value from p up to 2^255 - 1 would be a second encoding of a smaller y
  // and is refused.
  if (!ok || BN_cmp(y.get(), p.get()) >= 0) return false;
  // x^2 = (y^2 - 1) / (d y^2 + 1); a point exists when that is a square mod p.
  ok = BN_mod_sqr(t.get(), y.get(), p.get(), ctx.get()) && BN_mod_sub(u.get(), t.get(), one.get(), p.get(), ctx.get()) &&
       BN_mod_mul(v.get(), d.get(), t.get(), p.get(), ctx.get()) &&
       BN_mod_add(v.get(), v.get(), one.get(), p.get(), ctx.get()) &&
       BN_mod_inverse(v.get(), v.get(), p.get(), ctx.get()) != nullptr &&
       BN_mod_mul(x2.get(), u.get(), v.get(), p.get(), ctx.get());
  if (!ok) return false;
  // With y = 1 the numerator y^2 - 1 is 0, so x is 0 and has no negative twin; a set sign bit is
  // then invalid. Zero must be handled here because the power below would give 0, not 1, and
  // reject a valid point.
  if (BN_is_zero(x2.get())) return !x_negative;
  // Euler's criterion: x2^((p-1)/2) is 1 for a square.
  ok = BN_sub(e.get(), p.get(), one.get()) && BN_rshift1(e.get(), e.get()) &&
       BN_mod_exp(t.get(), x2.get(), e.get(), p.get(), ctx.get());
  return ok && BN_is_one(t.get());
}

// Keeps the address of clock, not a copy, so the clock must outlive the source. The curve test is
// needed besides make_key, which does not decode the point.
ManifestSource verifying_key(std::string base_url, const PublicKey& key, lib::ErrorCode code, runtime::Clock& clock) {
  if (!is_curve_point(key) || !make_key(key)) throw AppError(code, "Invalid CLI-tools public key");
  ManifestSource s;
  s.base_url_ = std::move(base_url);
  s.key_ = key;
  s.code_ = code;
  s.clock_ = &clock;
  return s;
}

std::string fetch_file(const ManifestSource& source, const std::string& name) {
  std::string base = source.base_url();
  while (!base.empty() && base.back() == '/') base.pop_back();
  std::optional<support::HttpClient> client;
  try {
    support::HttpClientOptions options;
    options.timeout_ms = 15000;
    // 64 << 20 is 67108864 bytes, or 64 MiB.
    options.max_body_bytes = std::size_t{64} << 20;
    client.emplace(options);
  } catch (const std::exception& e) {
    throw AppError(source.error_code(), fmt::format("Failed to build manifest fetch client: {}", e.what()));
  }
  support::HttpResponse response;
  try {
    response = client->get(fmt::format("{}/{}", base, name));
  } catch (const support::HttpTransportError& e) {
    throw AppError(source.error_code(), fmt::format("Manifest fetch failed: {}", e.what()));
  }
  // Without this test the body of an error page would be passed on as manifest or signature bytes.
  if (response.status < 200 || response.status > 299) {
    throw AppError(source.error_code(), fmt::format("Manifest fetch failed with status: {}", status_text(response.status)));
  }
  return std::move(response.body);
}

// One malformed release rejects the whole manifest; no partial result is returned. As in
// release_of, the root may be an object or an array, here of schemaVersion and tools.
ToolManifest parse_manifest(const std::string& text, lib::ErrorCode code) {
  try {
    Json root = support::json::parse(text);
    const Json *version, *tools;
    if (root.is_array()) {
      if (root.size() != 2) throw Malformed("invalid length: expected 2 values");
      version = &root[0], tools = &root[1];
    } else if (root.is_object()) {
      version = &field(root, "schemaVersion"), tools = &field(root, "tools");
    } else {
      throw Malformed("invalid type: expected a map");
    }
    ToolManifest m;
    // The JSON library stores integers as signed or unsigned, and both are accepted if not
    // negative. -1 and 2.0 are refused.
    if (!version->is_number_unsigned() && !(version->is_number_integer() && version->get<std::int64_t>() >= 0)) {
      throw Malformed("invalid type for `schemaVersion`: expected u32");
    }
    auto v = version->get<std::uint64_t>();
    // Tested before the narrowing cast, which would turn 4294967296 into 0.
    if (v > UINT32_MAX) throw Malformed("invalid value for `schemaVersion`: expected u32");
    m.schema_version = static_cast<std::uint32_t>(v);
    if (!tools->is_object()) throw Malformed("invalid type for `tools`: expected a map");
    for (const auto& [engine, versions] : tools->items()) {
      if (!versions.is_object()) throw Malformed("invalid type for a version map: expected a map");
      for (const auto& [ver, platforms] : versions.items()) {
        if (!platforms.is_object()) throw Malformed("invalid type for a platform map: expected a map");
        for (const auto& [platform, release] : platforms.items()) {
          // Map levels are created on the way to a release, so an engine whose version map is
          // empty leaves no entry in m.tools.
          m.tools[engine][ver][platform] = release_of(release);
        }
      }
    }
    return m;
  } catch (const Malformed& e) {
    throw AppError(code, fmt::format("Malformed manifest JSON: {}", e.what()));
  } catch (const support::json::JsonError& e) {
    throw AppError(code, fmt::format("Malformed manifest JSON: {}", e.what()));
  }
}

ToolManifest fetch_verified_manifest(ManifestSource& source) {
  {
    // The lock covers the cache lookup and the copy returned from it, but not the downloads.
    // Callers that find the entry stale at the same time may each fetch, and the last to finish
    // sets the cache.
    std::scoped_lock lock(source.cache_->mutex);
    // The age is cut to whole seconds: 299.9 s counts as 299 and is still served, and from 300 s
    // on the manifest is fetched again. A steady clock keeps changes to the system time out of
    // this.
    if (source.cache_->entry &&
        std::chrono::duration_cast<std::chrono::seconds>(source.clock_->steady_now() - source.cache_->entry->first)
                .count() <= 299) {
      return source.cache_->entry->second;
    }
  }
  auto body = fetch_file(source, "manifest.json");
  auto signature = fetch_file(source, "manifest.json.sig");
  if (signature.size() != 64) throw AppError(source.error_code(), "Malformed manifest signature");
  // Must stay ahead of parse_manifest, so that unverified bytes do not reach the parser or the
  // cache.
  if (!verify_signature(body, signature, source.key_)) {
    throw AppError(source.error_code(), "Manifest signature verification failed");
  }
  auto manifest = parse_manifest(body, source.error_code());
  std::scoped_lock lock(source.cache_->mutex);
  // Reached only after verification and parsing succeed, so a failed refresh leaves the cache
  // unchanged and the next call tries again. The age counts from this moment, not from the start
  // of the download.
  source.cache_->entry.emplace(source.clock_->steady_now(), manifest);
  return manifest;
}

std::optional<ToolRelease> find_release(const ToolMap& tools, const std::string& engine, std::uint32_t major,
                                        const std::string& platform) {
  auto e = tools.find(engine);
  if (e == tools.end()) return std::nullopt;
  // Versions are keyed by the plain decimal text of the major: 16 finds "16", but not "16.2" or
  // "016". Using find at each level avoids adding empty entries, and a miss at any level gives
  // nullopt.
  auto v = e->second.find(std::to_string(major));
  if (v == e->second.end()) return std::nullopt;
  auto p = v->second.find(platform);
  if (p == v->second.end()) return std::nullopt;
  return p->second;
}

}  // namespace quorvelin::services::tool_manifest
