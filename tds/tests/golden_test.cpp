// Golden responses rendered by the scripted server's own encoder, stored with the
// values the independent clients read from the same bytes; ours must read the same,
// fed whole and split into packets at every payload size.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>

#include "detail/token_stream.h"
#include "support/tds_text.h"
#include "test_util.h"

namespace quorvelin::tds {
namespace {

using namespace testing;

struct Outcome {
  std::vector<std::vector<std::string>> rows;
  std::string error;
};

Outcome read_all(const std::vector<std::uint8_t>& payload, std::size_t max_payload) {
  auto conn = offline(response(payload, max_payload));
  detail::TokenStream stream(*conn);
  Outcome out;
  try {
    while (auto t = stream.next_token()) {
      if (t->kind != ReceivedToken::Kind::Row) continue;
      std::vector<std::string> cells;
      for (const auto& v : t->row) cells.push_back(quorvelin::testing::tds_text(v));
      out.rows.push_back(cells);
    }
  } catch (const TdsException& e) {
    out.error = e.error().text();
  }
  return out;
}

TEST(Golden, OurClientReadsWhatTheIndependentClientsRead) {
  std::ifstream in(std::string(QV_SOURCE_DIR) + "/tests/data/tds/golden.json");
  ASSERT_TRUE(in) << "tests/data/tds/golden.json";
  const auto doc = nlohmann::json::parse(in);
  ASSERT_FALSE(doc["cases"].empty());
  for (const auto& c : doc["cases"]) {
    const auto payload = hex(c["payload"].get<std::string>());
    const auto expected_rows = c["rows"].get<std::vector<std::vector<std::string>>>();
    const std::string expected_error = c.value("error", "");
    for (std::size_t size = 1; size <= payload.size(); ++size) {
      const Outcome got = read_all(payload, size);
      ASSERT_EQ(got.rows, expected_rows) << c["name"] << " at " << size << " bytes per packet";
      ASSERT_EQ(got.error, expected_error) << c["name"] << " at " << size << " bytes per packet";
    }
  }
}

}  // namespace
}  // namespace quorvelin::tds
