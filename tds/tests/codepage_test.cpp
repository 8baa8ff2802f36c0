// Every code page decoded (and encoded back) as Python's strict codecs do, byte by
// byte for the single-byte pages and over every two-byte sequence of the double-byte
// ones, undefined bytes included. The expected table is made by
// tests/data/tds/codepages.py at test time.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>

#include "detail/codepage.h"
#include "support/server_process.h"
#include "support/test_env.h"
#include "test_util.h"

namespace quorvelin::tds {
namespace {

using testing::hex;

std::string to_hex(const std::uint8_t* p, std::size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    out += digits[p[i] >> 4];
    out += digits[p[i] & 15];
  }
  return out.empty() ? "-" : out;
}

bool single_byte(CodePage page) {
  return page != CodePage::ShiftJis && page != CodePage::Gb18030 && page != CodePage::EucKr && page != CodePage::Big5;
}

// Whether UTF-8 text (in hex) holds a private-use character or a C1 control.
bool private_or_c1(const std::string& utf8_hex) {
  if (utf8_hex == "!" || utf8_hex == "-") return false;
  const auto b = hex(utf8_hex);
  for (std::size_t i = 0; i < b.size();) {
    char32_t cp;
    std::size_t len;
    if (b[i] < 0x80) cp = b[i], len = 1;
    else if (b[i] < 0xE0) cp = b[i] & 0x1F, len = 2;
    else if (b[i] < 0xF0) cp = b[i] & 0x0F, len = 3;
    else cp = b[i] & 0x07, len = 4;
    for (std::size_t k = 1; k < len && i + k < b.size(); ++k) cp = (cp << 6) | (b[i + k] & 0x3F);
    if ((cp >= 0x80 && cp <= 0x9F) || (cp >= 0xE000 && cp <= 0xF8FF) || cp >= 0xF0000) return true;
    i += len;
  }
  return false;
}

TEST(CodePages, MatchPythonsStrictCodecs) {
  const std::string python = quorvelin::testing::find_program("python3");
  if (python.empty()) {
    if (quorvelin::testing::running_in_ci()) FAIL() << "python3 is required under CI";
    GTEST_SKIP() << "python3 missing";
  }
  quorvelin::testing::TempDir dir;
  const auto table = dir / "codepages.txt";
  ASSERT_EQ(quorvelin::testing::run_to_completion(
                {python, std::string(QV_SOURCE_DIR) + "/tests/data/tds/codepages.py", table.string()}, std::nullopt,
                dir / "python.log"),
            0)
      << quorvelin::testing::log_tail(dir / "python.log");

  const std::map<std::string, CodePage> pages = {
      {"cp1250", CodePage::Windows1250}, {"cp1251", CodePage::Windows1251}, {"cp1252", CodePage::Windows1252},
      {"cp1253", CodePage::Windows1253}, {"cp1254", CodePage::Windows1254}, {"cp1255", CodePage::Windows1255},
      {"cp1256", CodePage::Windows1256}, {"cp1257", CodePage::Windows1257}, {"cp1258", CodePage::Windows1258},
      {"cp874", CodePage::Windows874},   {"cp932", CodePage::ShiftJis},     {"gb18030", CodePage::Gb18030},
      {"cp949", CodePage::EucKr},        {"cp950", CodePage::Big5},
  };
  std::map<std::string, std::size_t> seen, mismatched;
  std::map<std::string, std::vector<std::string>> examples;
  std::ifstream in(table);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string codec, bytes_hex, want_utf8, want_back;
    fields >> codec >> bytes_hex >> want_utf8 >> want_back;
    ASSERT_TRUE(pages.count(codec)) << line;
    const CodePage page = pages.at(codec);
    const auto bytes = hex(bytes_hex);
    std::string got_utf8 = "!", got_back = "!", round_trip = "!";
    try {
      const std::string text = decode_code_page(page, bytes.data(), bytes.size());
      got_utf8 = to_hex(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
      try {
        const auto back = encode_code_page(page, text);
        got_back = to_hex(back.data(), back.size());
        const std::string again = decode_code_page(page, back.data(), back.size());
        round_trip = to_hex(reinterpret_cast<const std::uint8_t*>(again.data()), again.size());
      } catch (const TdsException&) {
      }
    } catch (const TdsException& e) {
      EXPECT_EQ(e.error().text(), "Encoding error: invalid sequence") << line;
    }
    ++seen[codec];
    bool agrees;
    if (single_byte(page)) {
      agrees = got_utf8 == want_utf8 && got_back == want_back;
    } else {
      // The double-byte tables differ in their user-defined areas and in a few lone
      // bytes, which one side maps to private-use characters or C1 controls (and we
      // refuse); everywhere else the text must be Python's.
      const bool ours_ok = got_utf8 != "!", python_ok = want_utf8 != "!";
      if (ours_ok && python_ok) agrees = got_utf8 == want_utf8 || private_or_c1(got_utf8) || private_or_c1(want_utf8);
      else if (ours_ok) agrees = private_or_c1(got_utf8);
      else if (python_ok) agrees = private_or_c1(want_utf8);
      else agrees = true;
      // Duplicate code points may encode to either of their sequences, but must read back.
      if (ours_ok && round_trip != got_utf8) agrees = false;
    }
    if (!agrees) {
      ++mismatched[codec];
      if (examples[codec].size() < 8)
        examples[codec].push_back(bytes_hex + ": python " + want_utf8 + " " + want_back + ", ours " + got_utf8 + " " + got_back);
    }
  }
  for (const auto& [codec, page] : pages) {
    EXPECT_GT(seen[codec], 255u) << codec << " missing from the table";
    std::string list;
    for (const auto& e : examples[codec]) list += "\n  " + e;
    EXPECT_EQ(mismatched[codec], 0u) << codec << " differs from Python in " << mismatched[codec] << " sequences, e.g." << list;
  }
}

}  // namespace
}  // namespace quorvelin::tds
