// Archive extraction and bundle installation against archives a test builds with
// Python's own zipfile and tarfile, hostile entries included.
#include "services/tools/tool_downloader.h"

#include <gtest/gtest.h>

#include <fstream>

#include "support/child_process.h"
#include "support/test_env.h"

namespace quorvelin::testing {
namespace {

namespace fs = std::filesystem;
namespace td = services::tool_downloader;
namespace tm = services::tool_manifest;
using lib::ErrorCode;
using Json = nlohmann::json;

// Archives and extraction folders share one counter and one temporary directory, so no two calls
// use the same path. The first extract() of a zip, for example, unpacks a-2.zip into x-1, because
// the destination takes its number first.
class Downloader : public ::testing::Test {
 protected:
  // The entries travel to the Python script as JSON in a single argument. The archive is thus made
  // by an independent writer, which can also store names and links that are hostile.
  fs::path archive(const std::string& kind, const Json& entries) {
    auto out = dir_ / ("a-" + std::to_string(++count_) + "." + kind);
    run_child({.argv = {find_program("python3"), std::string(QV_SOURCE_DIR) + "/tests/integration/tools/make_archive.py",
                        kind, out.string(), entries.dump()}},
              dir_.path());
    EXPECT_TRUE(fs::exists(out));
    return out;
  }
  // Any kind other than "zip" is unpacked as tgz. Errors leave as exceptions carrying the code
  // passed here.
  fs::path extract(const std::string& kind, const Json& entries) {
    auto dest = dir_ / ("x-" + std::to_string(++count_));
    fs::create_directories(dest);
    td::extract_archive(archive(kind, entries), dest, kind == "zip" ? tm::ArchiveKind::Zip : tm::ArchiveKind::Tgz,
                        ErrorCode::DRIVER_002);
    return dest;
  }
  // Without an exception it returns "extracted", which matches no expected message, so a missing
  // refusal shows up in the caller's check.
  std::string extract_error(const std::string& kind, const Json& entries) {
    try {
      extract(kind, entries);
    } catch (const lib::AppError& e) {
      EXPECT_TRUE(e.is(ErrorCode::DRIVER_002));
      return e.message();
    }
    return "extracted";
  }
  // A file that is missing or cannot be opened reads as an empty string.
  static std::string read(const fs::path& p) {
    std::ifstream in(p);
    return std::string((std::istreambuf_iterator<char>(in)), {});
  }
  TempDir dir_;
  int count_ = 0;
};

// The first archive wraps everything in "ic", and the slot must receive the contents without that
// folder. The second has two entries at its top level, so there is nothing to unwrap.
TEST_F(Downloader, BothKindsExtractAndInstallTheSingleTopFolder) {
  for (std::string kind : {"zip", "tgz"}) {
    auto x = extract(kind, Json::array({{{"name", "ic/"}, {"dir", true}},
                                        {{"name", "ic/libclntsh.so"}, {"data", "lib"}},
                                        {{"name", "ic/network/admin/README"}, {"data", "r"}}}));
    auto slot = dir_ / ("tools-" + kind) / "oracle-instantclient-23";
    EXPECT_EQ(td::install_bundle(slot, x, {"libclntsh.so"}, ErrorCode::DRIVER_002), 1u);
    EXPECT_EQ(read(slot / "libclntsh.so"), "lib");
    EXPECT_EQ(read(slot / "network/admin/README"), "r");
    // The binary named in the list must end with exactly these permissions.
    EXPECT_EQ(fs::status(slot / "libclntsh.so").permissions() & fs::perms::all, fs::perms(0755));
    // Reinstalling replaces the folder and leaves no work folder behind.
    auto y = extract(kind, Json::array({{{"name", "libclntsh.so"}, {"data", "new"}}, {{"name", "other"}, {"data", "o"}}}));
    td::install_bundle(slot, y, {"libclntsh.so"}, ErrorCode::DRIVER_002);
    EXPECT_EQ(read(slot / "libclntsh.so"), "new");
    EXPECT_FALSE(fs::exists(slot / "network"));
    for (const auto& e : fs::directory_iterator(slot.parent_path())) EXPECT_EQ(e.path(), slot);
  }
}

// The three names all lead to the same place. From x-1, "../escaped" and "a/../../escaped" both
// resolve to "escaped" beside it, and the third is that path in absolute form. One existence check
// therefore covers them all.
TEST_F(Downloader, HostileEntriesNeverLandOutside) {
  for (std::string kind : {"zip", "tgz"}) {
    auto outside = dir_ / "escaped";
    for (const auto& name : {std::string("../escaped"), std::string("a/../../escaped"), outside.string()}) {
      auto message = extract_error(kind, Json::array({{{"name", name}, {"data", "x"}}}));
      EXPECT_NE(message.find("unsafe entry name '" + name + "'"), std::string::npos) << message;
    }
    EXPECT_FALSE(fs::exists(outside)) << kind;
    // A link pointing out, then an entry written through it.
    auto through = extract_error(kind, Json::array({{{"name", "link"}, {"symlink", dir_.path().string()}},
                                                    {{"name", "link/escaped"}, {"data", "x"}}}));
    EXPECT_EQ(through.rfind(kind == "zip" ? "Failed to extract zip archive: " : "Failed to extract tgz archive: ", 0), 0u)
        << through;
    EXPECT_FALSE(fs::exists(outside)) << kind;
  }
}

// A good bundle is installed first, and every refusal must then leave its "v1" content in place.
TEST_F(Downloader, InstallRefusals) {
  auto slot = dir_ / "tools/slot";
  auto good = extract("tgz", Json::array({{{"name", "libclntsh.so"}, {"data", "v1"}}}));
  td::install_bundle(slot, good, {"libclntsh.so"}, ErrorCode::DRIVER_002);
  auto refused = [&](const fs::path& x, std::vector<std::string> names) {
    try {
      td::install_bundle(slot, x, names, ErrorCode::DRIVER_002);
    } catch (const lib::AppError& e) {
      return e.message();
    }
    return std::string("installed");
  };
  // The link is not in the list of binaries, yet its presence is enough to refuse the whole
  // bundle.
  auto linked = extract("tgz", Json::array({{{"name", "libclntsh.so"}, {"data", "v2"}},
                                            {{"name", "libnnz.so"}, {"symlink", "libclntsh.so"}}}));
  EXPECT_EQ(refused(linked, {"libclntsh.so"}).rfind("Refusing to install a symlink from the bundle: ", 0), 0u);
  // The second top-level entry "b" keeps "a" from being the single folder that is unwrapped, so
  // the binary stays one level too deep.
  auto nested = extract("zip", Json::array({{{"name", "a/libclntsh.so"}, {"data", "v2"}}, {{"name", "b"}, {"data", ""}}}));
  EXPECT_EQ(refused(nested, {"libclntsh.so"}), "Binary 'libclntsh.so' missing from the top level of the downloaded bundle");
  // The valid name comes first and exists in the bundle, so only the second can cause the refusal.
  // Two dots in a row are refused even inside a name such as "x..y".
  for (std::string bad : {"", ".", "a/b", "a\\b", "c:d", "x..y"}) {
    EXPECT_EQ(refused(good, {"libclntsh.so", bad}), "Unsafe binary name in manifest: '" + bad + "'");
  }
  EXPECT_EQ(refused(good, {}), "No binaries listed in the manifest for this bundle");
  EXPECT_EQ(read(slot / "libclntsh.so"), "v1") << "every refusal left the installation alone";
  for (const auto& e : fs::directory_iterator(slot.parent_path())) EXPECT_EQ(e.path(), slot);
}

TEST(DownloaderText, DigestsAndSizes) {
  // Passes by not throwing: hex digits compare without regard to case. The first argument is the
  // digest that was found, the second the one expected.
  td::verify_sha256("abcdef", "ABCDEF", "x", ErrorCode::DRIVER_002);
  try {
    td::verify_sha256("abcdef", "abcde", "Downloaded oracle-instantclient 23 driver", ErrorCode::DRIVER_002);
    ADD_FAILURE();
  } catch (const lib::AppError& e) {
    EXPECT_EQ(e.message(), "Downloaded oracle-instantclient 23 driver failed sha256 verification (expected abcde, got "
                           "abcdef); refusing to install");
  }
  EXPECT_EQ(td::format_size(1023), "1023 B");
  EXPECT_EQ(td::format_size(1024), "1.0 KB");
  EXPECT_EQ(td::format_size(1536), "1.5 KB");
  EXPECT_EQ(td::format_size(1048576), "1.0 MB");
  // 1572864 is 1.5 times 1048576, and 84095795 divided by 1048576 rounds to 80.2. Without a total,
  // as in the next check, only the amount done is shown.
  EXPECT_EQ(td::format_progress(1572864, 84095795), "1.5 MB / 80.2 MB");
  EXPECT_EQ(td::format_progress(10, std::nullopt), "10 B");
}

}  // namespace
}  // namespace quorvelin::testing
