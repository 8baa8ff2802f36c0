// The signed tool manifest against a loopback file server, with a manifest signed
// by a key made for the test (python3-cryptography, an independent Ed25519).
#include "services/tools/tool_manifest.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "runtime/clock.h"
#include "support/child_process.h"
#include "support/test_env.h"

namespace quorvelin::testing {
namespace {

namespace fs = std::filesystem;
namespace tm = services::tool_manifest;
using lib::ErrorCode;

// Holds the tolerated variations in one text: leading white space, an unknown field, and a release
// written as an array with its values in field order. The key "016" is there to show that versions
// are not matched as numbers with leading zeros.
constexpr const char* kManifest = R"( {"schemaVersion": 1, "extra": true, "tools": {"oracle-instantclient": {"23":
  {"linux-x86_64": {"url": "http://h/ic.zip", "sha256": "AB", "sizeMb": 80, "format": "zip",
  "binaries": ["libclntsh.so"]}, "other": ["http://h/x.tgz", "cd", 1.5, "tgz", []]}, "016": {}}}} )";

// The server publishes root_, while dir_ keeps its port file, its log and the signing key's file
// out of the served tree. Tests call publish() first and then build a source from base() and key_.
class ManifestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root_ / "svc");
    auto port_file = dir_ / "port";
    ChildOptions options;
    options.argv = {find_program("python3"), std::string(QV_SOURCE_DIR) + "/tests/integration/tools/file_server.py",
                    port_file.string(), (root_ / "").string(), (dir_ / "log").string()};
    server_ = std::make_unique<ChildProcess>(options, dir_.path());
    // The server reports its port through a file, so the loop waits until that file exists, for at
    // most 20 seconds. If it never appears, port_ stays 0 and the assertion below stops the test.
    for (const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
         !fs::exists(port_file) && std::chrono::steady_clock::now() < end;)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::ifstream(port_file) >> port_;
    ASSERT_GT(port_, 0);
  }
  // Writes the body, signs exactly those bytes and reads the public key back into key_. A source
  // must be created after this call, because it takes the key as it stands then.
  void publish(const std::string& body) {
    std::ofstream(root_ / "svc/manifest.json", std::ios::binary) << body;
    run_child({.argv = {find_program("python3"),
                                      std::string(QV_SOURCE_DIR) + "/tests/integration/tools/sign.py",
                                      (root_ / "svc/manifest.json").string(), (root_ / "svc/manifest.json.sig").string(),
                                      (dir_ / "key").string()}},
                            dir_.path());
    std::string hex;
    std::ifstream(dir_ / "key") >> hex;
    ASSERT_EQ(hex.size(), 64u);
    // Two hex digits make one byte: for i = 1 the characters at 2 and 3 are read, and "0a" becomes
    // 10. The size check above keeps substr within the text.
    for (std::size_t i = 0; i < 32; ++i) key_[i] = static_cast<std::uint8_t>(std::stoi(hex.substr(i * 2, 2), nullptr, 16));
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_) + "/svc"; }
  // Returns the error for the caller to inspect and checks that it carries the code given to
  // verifying_key. The SYS_001 value at the end only satisfies the return type after the failure
  // has been recorded.
  lib::AppError failure(const std::string& base_url) {
    auto source = tm::verifying_key(base_url, key_, ErrorCode::DRIVER_002);
    try {
      tm::fetch_verified_manifest(source);
    } catch (const lib::AppError& e) {
      EXPECT_TRUE(e.is(ErrorCode::DRIVER_002)) << e.to_string();
      return e;
    }
    ADD_FAILURE() << "fetched";
    return lib::AppError(ErrorCode::SYS_001, "");
  }
  // Counts the lines of the server's log. A complete fetch adds two, one for the manifest and one
  // for its signature.
  std::size_t requests() {
    std::ifstream log(dir_ / "log");
    std::size_t n = 0;
    for (std::string line; std::getline(log, line);) ++n;
    return n;
  }

  TempDir dir_;
  TempDir root_;
  std::unique_ptr<ChildProcess> server_;
  int port_ = 0;
  tm::PublicKey key_{};
};

TEST_F(ManifestTest, FetchesVerifiesParsesAndCaches) {
  publish(kManifest);
  // The extra slashes at the end of the base address must not break the two paths built from it.
  auto source = tm::verifying_key(base() + "//", key_, ErrorCode::DRIVER_002);
  auto m = tm::fetch_verified_manifest(source);
  EXPECT_EQ(m.schema_version, 1u);
  auto r = tm::find_release(m.tools, "oracle-instantclient", 23, "linux-x86_64");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->url, "http://h/ic.zip");
  EXPECT_EQ(r->format, tm::ArchiveKind::Zip);
  EXPECT_EQ(r->binaries, (std::vector<std::string>{"libclntsh.so"}));
  auto other = tm::find_release(m.tools, "oracle-instantclient", 23, "other");
  ASSERT_TRUE(other);
  EXPECT_EQ(other->format, tm::ArchiveKind::Tgz);
  EXPECT_EQ(other->size_mb, 1.5);
  // Lookups are exact in every part: version, platform, and the tool's name with its case.
  EXPECT_FALSE(tm::find_release(m.tools, "oracle-instantclient", 16, "linux-x86_64")) << "016 is not 16";
  EXPECT_FALSE(tm::find_release(m.tools, "oracle-instantclient", 23, "macos-arm64"));
  EXPECT_FALSE(tm::find_release(m.tools, "Oracle-instantclient", 23, "linux-x86_64"));
  auto before = requests();
  EXPECT_EQ(before, 2u);
  tm::fetch_verified_manifest(source);
  EXPECT_EQ(requests(), before) << "the second fetch is answered from memory";
}

TEST_F(ManifestTest, CacheServesForLessThanThreeHundredSeconds) {
  publish(kManifest);
  // The clock moves only when the test advances it, so the limit can be checked to the millisecond
  // without waiting.
  runtime::ManualClock clock;
  auto source = tm::verifying_key(base(), key_, ErrorCode::DRIVER_002, clock);
  tm::fetch_verified_manifest(source);
  ASSERT_EQ(requests(), 2u);
  clock.advance(std::chrono::milliseconds(299'999));
  tm::fetch_verified_manifest(source);
  EXPECT_EQ(requests(), 2u) << "299.999 s is 299 whole seconds";
  clock.advance(std::chrono::milliseconds(1));
  tm::fetch_verified_manifest(source);
  EXPECT_EQ(requests(), 4u) << "at 300 s the cache is stale";
  // A failed refetch keeps the old entry: the next call still goes out.
  fs::rename(root_ / "svc/manifest.json", root_ / "svc/aside");
  // Makes the entry stale again, so the next call has to go to the server, where the manifest is
  // now missing.
  clock.advance(std::chrono::seconds(300));
  EXPECT_THROW(tm::fetch_verified_manifest(source), lib::AppError);
  fs::rename(root_ / "svc/aside", root_ / "svc/manifest.json");
  // Taken after the failed attempt, so its requests are not counted. Two new ones show that the
  // old entry was not served as fresh.
  const auto before = requests();
  tm::fetch_verified_manifest(source);
  EXPECT_EQ(requests(), before + 2);
}

TEST_F(ManifestTest, RefusesWhatTheSignatureDoesNotCover) {
  publish(kManifest);
  {
    // Replaces the manifest but not its signature. The added space leaves the JSON valid, so the
    // refusal can come only from the signed bytes having changed.
    std::ofstream(root_ / "svc/manifest.json", std::ios::binary) << kManifest << " ";
  }
  EXPECT_EQ(failure(base()).message(), "Manifest signature verification failed");
  publish(kManifest);
  {
    // One byte too many makes the signature malformed, which is reported differently from a
    // well-formed signature that does not match. The empty file below gets the same answer.
    std::ofstream(root_ / "svc/manifest.json.sig", std::ios::binary | std::ios::app) << "\n";
  }
  EXPECT_EQ(failure(base()).message(), "Malformed manifest signature");
  std::ofstream(root_ / "svc/manifest.json.sig", std::ios::binary | std::ios::trunc).close();
  EXPECT_EQ(failure(base()).message(), "Malformed manifest signature");
  fs::remove(root_ / "svc/manifest.json.sig");
  EXPECT_EQ(failure(base()).message(), "Manifest fetch failed with status: 404 Not Found");
  EXPECT_EQ(failure(base() + "/missing").message(), "Manifest fetch failed with status: 404 Not Found");
  // No server is expected on this port, so the connection itself fails. Only the prefix is
  // compared, as the rest depends on the system.
  auto refused = failure("http://127.0.0.1:1/svc");
  EXPECT_EQ(refused.message().rfind("Manifest fetch failed: ", 0), 0u) << refused.message();
}

// Every body is properly signed, so the errors can come only from parsing. A null needle marks a
// body that must be accepted, here the top level written as an array in field order. An empty
// needle matches any text and leaves just the common prefix to check.
TEST_F(ManifestTest, MalformedManifestsAreRefusedAfterVerifying) {
  struct Case {
    const char* body;
    const char* needle;
  };
  for (const auto& c : std::vector<Case>{
           {R"({"schemaVersion":1,"tools":{"e":{"1":{"p":{"url":"u","sha256":"s","sizeMb":1,"format":"tar","binaries":[]}}}}})",
            "unknown variant `tar`, expected `zip` or `tgz`"},
           {R"({"schemaVersion":1,"tools":{"e":{"1":{"p":{"url":"u","sha256":"s","sizeMb":1,"format":"zip"}}}}})",
            "missing field `binaries`"},
           {R"({"schemaVersion":1,"tools":{"e":{"1":{"p":{"url":"u","sha256":"s","sizeMb":"1","format":"zip","binaries":[]}}}}})",
            "sizeMb"},
           {R"({"schemaVersion":1,"schemaVersion":2,"tools":{}})", "duplicate field"},
           {R"({"tools":{}})", "missing field `schemaVersion`"},
           {R"({"schemaVersion":1,"tools":{}} x)", ""},
           {R"([1, {}])", nullptr},
       }) {
    publish(c.body);
    auto source = tm::verifying_key(base(), key_, ErrorCode::DRIVER_002);
    if (c.needle == nullptr) {
      EXPECT_NO_THROW(tm::fetch_verified_manifest(source)) << c.body;
      continue;
    }
    auto e = failure(base());
    EXPECT_EQ(e.message().rfind("Malformed manifest JSON: ", 0), 0u) << e.message();
    EXPECT_NE(e.message().find(c.needle), std::string::npos) << e.message();
  }
}

// An Ed25519 public key is the y coordinate in little-endian order, with the sign of x in the top
// bit of the last byte. A key is valid only if y is below p = 2^255 - 19 and some x exists for it.
TEST(ToolManifestKey, OnlyCurvePointsAreKeys) {
  auto key = [](std::initializer_list<std::pair<std::size_t, std::uint8_t>> bytes) {
    tm::PublicKey k{};
    for (auto [at, value] : bytes) k[at] = value;
    return k;
  };
  tm::PublicKey all_ones;
  all_ones.fill(0xff);
  // Clearing the top bit removes the sign, which leaves y = 2^255 - 1.
  all_ones[31] = 0x7f;
  tm::PublicKey p_plus_3 = all_ones;
  // The lowest byte of p is 0xed, and adding 3 gives 0xf0; the other bytes stay as in p. Reduced
  // modulo p this would be the valid point y = 3, so the refusal shows that y must be in canonical
  // form.
  p_plus_3[0] = 0xf0;
  struct Case {
    const char* what;
    tm::PublicKey key;
    bool point;
  };
  for (const auto& c : std::vector<Case>{
           {"y = 1, x = 0 (the neutral point)", key({{0, 1}}), true},
           {"y = 3", key({{0, 3}}), true},
           {"y = 2: no x exists", key({{0, 2}}), false},
           {"y = 7: no x exists", key({{0, 7}}), false},
           {"y = 1 with the sign of a negative zero x", key({{0, 1}, {31, 0x80}}), false},
           {"y = 2^255 - 1 is not below p", all_ones, false},
           {"y = p + 3 (non-canonical form of 3)", p_plus_3, false},
       }) {
    EXPECT_EQ(tm::is_curve_point(c.key), c.point) << c.what;
    if (c.point) {
      EXPECT_NO_THROW(tm::verifying_key("http://h", c.key, ErrorCode::BACKUP_010)) << c.what;
      continue;
    }
    try {
      // A different error code from the other tests shows that the caller's code is the one used.
      tm::verifying_key("http://h", c.key, ErrorCode::BACKUP_010);
      ADD_FAILURE() << c.what << " was taken as a key";
    } catch (const lib::AppError& e) {
      EXPECT_TRUE(e.is(ErrorCode::BACKUP_010)) << e.to_string();
      EXPECT_EQ(e.message(), "Invalid CLI-tools public key");
    }
  }
}

TEST(ToolManifestText, StatusPhrases) {
  EXPECT_EQ(tm::status_text(404), "404 Not Found");
  EXPECT_EQ(tm::status_text(304), "304 Not Modified");
  // A number without a registered phrase gets a placeholder text in its place.
  EXPECT_EQ(tm::status_text(599), "599 <unknown status code>");
}

}  // namespace
}  // namespace quorvelin::testing
