// Cross-check of the value conversion against an independent reader: the official
// Node bson package reads the Extended JSON this library produces (EJSON.parse,
// relaxed: false) and writes it with BSON.serialize; the bytes must equal libbson's
// document for the same shell value. Known differences between the two readers are
// listed by name below, and each must still show, so the list cannot go stale.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include <nlohmann/json.hpp>

#include "providers/database/mongodb/command/literals.h"
#include "providers/database/mongodb/command/parser.h"

namespace quorvelin::providers::mongodb {
namespace {

namespace fs = std::filesystem;
using mongo_literals::Json;

// The reasons are shared by the table of named values and by classify, so a difference reads the
// same wherever it is reported.
const char* const kRegexFlags = "bson refuses non-BSON regex flags";
const char* const kDateOnly = "bson accepts a date-only $date";
const char* const kIntegralDouble = "JavaScript reads an integral double as an integer";
// The limit is 9007199254740992: the table's 9007199254740991 lies below it and must match, while
// 9007199254740993 has no exact double and is listed as a difference.
const char* const kAbove2p53 = "JavaScript numbers lose precision above 2^53";
const char* const kShortUuid = "bson refuses a subtype 4 binary that is not 16 bytes";

struct NamedValue {
  // Answers are matched to values by this name, so it must be unique within the table; a repeated
  // name would overwrite the other row's answer.
  const char* name;
  const char* text;        // a shell value
  const char* difference;  // nullptr when the readers must agree
};

// Each text becomes the only argument of a find call. A row with a reason must really differ, so
// one that starts to agree fails the test and has to be given nullptr. BinData(4, 'AAAA'), for
// instance, holds 3 bytes where a UUID has 16.
const NamedValue kValues[] = {
    {"empty object", "{}", nullptr},
    {"nested", "{a: {b: [1, -2, 'x', true, false, null, {}]}}", nullptr},
    {"int32 edges", "{a: 2147483647, b: -2147483648}", nullptr},
    {"int64 edges", "{a: 2147483648, b: -2147483649}", nullptr},
    {"safe int64", "{a: 9007199254740991}", nullptr},
    {"above 2^53", "{a: 9007199254740993}", kAbove2p53},
    {"short UUID binary", "{a: BinData(4, 'AAAA')}", kShortUuid},
    {"doubles", "{a: 2.5, b: -1.5e-3, c: 0.1}", nullptr},
    {"integral double", "{a: 5.0}", kIntegralDouble},
    {"exponent double", "{a: 1e3}", kIntegralDouble},
    {"double above int64", "{a: 9223372036854775808}", kIntegralDouble},
    {"negative zero integer", "{a: -0}", nullptr},
    {"strings", "{a: 'it\\'s', b: 'tab\\there', c: '\\u00e9x', d: '\\uD83D', e: '\\q'}", nullptr},
    {"unicode keys", "{'é': 1, 'k y': 2, $set: {_id: 3}}", nullptr},
    {"ObjectId", "{a: ObjectId('507f1f77bcf86cd799439011')}", nullptr},
    {"ISODate", "{a: ISODate('2024-01-01T00:00:00Z')}", nullptr},
    {"Date with offset", "{a: new Date('2024-02-29T12:30:00.123+0100')}", nullptr},
    {"date only", "{a: ISODate('2024-01-01')}", kDateOnly},
    {"UUID", "{a: UUID('123e4567-e89b-12d3-a456-426614174000')}", nullptr},
    {"regex literal", "{a: /ab+c/i}", nullptr},
    {"regex sorted flags", "{a: /x/smi}", nullptr},
    {"regex escaped slash", "{a: /a\\/b/}", nullptr},
    {"regex global flag", "{a: /a/gi}", kRegexFlags},
    {"RegExp", "{a: RegExp('^x', 'm')}", nullptr},
    {"NumberInt", "{a: NumberInt(5), b: NumberInt('-7')}", nullptr},
    {"NumberLong", "{a: NumberLong(5), b: NumberLong('9223372036854775807')}", nullptr},
    {"NumberDecimal", "{a: NumberDecimal('1.10'), b: Decimal128(3), c: NumberDecimal('-0.0')}", nullptr},
    {"Timestamp", "{a: Timestamp(1700000000, 7)}", nullptr},
    {"Timestamp max", "{a: Timestamp(4294967295, 4294967295)}", nullptr},
    {"BinData", "{a: BinData(0, 'AAECAw=='), b: BinData(128, '')}", nullptr},
    {"identifiers", "{a: MinKey, b: MaxKey, c: NaN, d: Infinity}", nullptr},
    {"duplicate keys", "{a: 1, b: 2, a: 3}", nullptr},
    {"array top", "[{a: 1}, 2]", nullptr},
};

struct StringCase {
  // The key for the peer's answer, so it must be unique here as well.
  const char* name;
  // The literal with its quotes, as both the shell parser and the peer receive it. The C++
  // escaping comes off first, so a doubled backslash here is a single one for them.
  const char* literal;
  bool agrees;  // false: the shell's decoding differs from JavaScript's, by design
};

const StringCase kStrings[] = {
    {"newline", "'a\\nb'", true},
    {"tab", "'a\\tb'", true},
    {"e acute", "'\\u00e9'", true},
    {"apostrophe", "'it\\'s'", true},
    {"quote", "\"say \\\"hi\\\"\"", true},
    {"backslash", "'a\\\\b'", true},
    {"control escapes", "'\\b\\f\\r'", true},
    {"unknown escape", "'\\q'", true},
    {"lone surrogate kept as written", "'\\uD83D'", false},
    {"hex escape not read", "'\\x41'", false},
    {"NUL escape not read", "'\\0'", false},
    {"vertical tab not read", "'\\v'", false},
};

std::string hex(const std::uint8_t* data, std::size_t size) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < size; ++i) {
    // The high half comes first, so byte 10 becomes "0a"; every byte gives exactly two digits,
    // which keeps the strings comparable position by position.
    out.push_back(digits[data[i] >> 4]);
    out.push_back(digits[data[i] & 15]);
  }
  return out;
}

// The argument values of every method call of an accepted text.
std::vector<ShellValue> argument_values(const std::string& text) {
  std::vector<ShellValue> out;
  std::unique_ptr<ShellTree> tree;
  try {
    tree = parse_query_tree(text);
  } catch (...) {
    // A text the parser refuses gives an empty list instead of an error, so a seed of that kind
    // adds no items; the named cases guard against it by requiring exactly one value.
    return out;
  }
  // A std::function, because the lambda has to call itself by name.
  std::function<void(ShellNode)> walk = [&](ShellNode n) {
    if (n.rule() == ShellRule::method_call) {
      try {
        // A ShellError from one call drops that call only; values collected from other calls stay.
        for (ShellValue& v : mongo_command::parse_method_call(n).args) out.push_back(std::move(v));
      } catch (const ShellError&) {
      }
      // The walk stops at a method call, so calls nested below it are not collected a second time
      // as values of their own.
      return;
    }
    for (ShellNode c : n.children()) walk(c);
  };
  walk(tree->root());
  return out;
}

// Why the two readers may differ on this value, or nullptr.
const char* classify(const Json& j) {
  if (j.is_number_float()) {
    double d = j.get<double>();
    // Matches 5.0 and 1e3 but not 2.5. The test for finite values keeps infinity out, since it
    // equals its own floor.
    if (std::isfinite(d) && d == std::floor(d)) return kIntegralDouble;
  }
  if (j.is_number_integer() && std::llabs(j.get<long long>()) > (1LL << 53)) return kAbove2p53;
  if (j.is_object()) {
    if (auto r = j.find("$regularExpression"); r != j.end() && r->is_object()) {
      auto o = r->find("options");
      // Any option outside this set is enough: "gi" is excused because of its g, while "smi" has
      // to match.
      if (o != r->end() && o->is_string() &&
          o->get<std::string>().find_first_not_of("imxslu") != std::string::npos)
        return kRegexFlags;
    }
    // Sixteen bytes take six groups of four base64 characters, 24 in all, so a subtype 4 value of
    // another length, such as 'AAAA', is excused.
    if (auto b = j.find("$binary"); b != j.end() && b->is_object() &&
                                    b->value("subType", "") == "04" &&
                                    b->value("base64", "").size() != 24)
      return kShortUuid;
    // The time part of a date string starts at its T. A $date that holds an object instead of a
    // string is left to the check of the children below.
    if (auto d = j.find("$date"); d != j.end() && d->is_string() &&
                                  d->get<std::string>().find('T') == std::string::npos)
      return kDateOnly;
  }
  // Looks into objects and arrays alike; the first reason found at any depth excuses the whole
  // value, since one differing part changes the bytes of the document.
  if (j.is_structured())
    for (const auto& item : j)
      if (const char* why = classify(item)) return why;
  return nullptr;
}

struct Item {
  std::string name;
  Json ejson;
  std::string libbson_hex;  // empty when libbson refused the value
  // Null means that the bytes must be equal.
  const char* difference = nullptr;
  // True for rows of the table, whose listed difference must show. A seed is only excused by its
  // reason and may still agree.
  bool named = false;
};

class BsonCrossCheck : public testing::Test {
 protected:
  void SetUp() override {
    peer_ = fs::path(QV_SOURCE_DIR) / "tests" / "peers" / "bson-crosscheck";
    if (!fs::exists(peer_ / "node_modules" / "bson")) {
      // Only the presence of the variable counts, not its value: where it is set, a missing peer
      // fails the test instead of skipping it.
      if (std::getenv("CI")) FAIL() << "bson peer not installed: run scripts/install-node-peers.sh";
      GTEST_SKIP() << "bson peer not installed (scripts/install-node-peers.sh)";
    }
    // A writable array, because mkdtemp replaces the X characters in place.
    char tmpl[] = "/tmp/qv-bson-crosscheck-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    // Empty when SetUp skipped or failed before making the directory; GoogleTest calls TearDown in
    // those cases too.
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  // Runs the peer on the lines and returns its answers by name.
  std::map<std::string, Json> run_peer(const std::vector<Json>& lines) {
    {
      // The inner scope closes the stream, which flushes it, before node starts; otherwise the
      // peer could read a cut-off file.
      std::ofstream in(dir_ / "in.jsonl");
      for (const Json& l : lines) in << l.dump() << "\n";
    }
    // The single quotes keep a path with spaces together as one argument for the shell.
    std::string cmd = "node '" + (peer_ / "crosscheck.js").string() + "' '" +
                      (dir_ / "in.jsonl").string() + "' '" + (dir_ / "out.jsonl").string() + "'";
    // An EXPECT, because the fatal assertions work only in functions returning void. After a
    // failed run the method still returns what it can read, and with no output file that is an
    // empty map.
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    std::map<std::string, Json> answers;
    std::ifstream out(dir_ / "out.jsonl");
    std::string line;
    while (std::getline(out, line))
      if (!line.empty()) {
        Json a = Json::parse(line);
        answers[a["name"].get<std::string>()] = a;
      }
    return answers;
  }

  fs::path peer_;
  fs::path dir_;
};

// Derives both sides of the comparison from the same shell value: the Extended JSON for the peer
// and the bytes from libbson. The JSON conversion stands outside the try, so its ShellError
// reaches the caller, while a refusal by to_bson only leaves the hex empty.
Item make_item(std::string name, const ShellValue& v) {
  Item item;
  item.name = std::move(name);
  // The wrapper lets any value be serialised, since a BSON document needs a key for each value; an
  // argument such as [{a: 1}, 2] could not stand at the top as it is.
  Json holder = Json::object();
  holder["v"] = mongo_literals::shell_value_to_json(v);
  item.ejson = std::move(holder);
  try {
    BsonValue b = mongo_command::to_bson(v);
    // The holder document {"v": value} is what both sides serialise.
    bson_iter_t it;
    if (b.iter(it)) {
      bson_t doc = BSON_INITIALIZER;
      bson_append_iter(&doc, "v", 1, &it);
      // Copied out before the document is destroyed, because the pointer from bson_get_data is
      // only good while the document exists.
      item.libbson_hex = hex(bson_get_data(&doc), doc.len);
      // Needed although the document is a local variable, since libbson moves its data to the heap
      // once it outgrows the inline buffer.
      bson_destroy(&doc);
    }
  } catch (const ShellError&) {
  }
  return item;
}

// Collects the named values and the seeds first, then runs the peer once over all of them, so node
// starts a single time however many values there are.
TEST_F(BsonCrossCheck, ValuesMatchTheIndependentReader) {
  std::vector<Item> items;
  for (const NamedValue& nv : kValues) {
    auto values = argument_values(std::string("db.c.find(") + nv.text + ")");
    ASSERT_EQ(values.size(), 1u) << nv.text;
    Item item = make_item(nv.name, values[0]);
    item.difference = nv.difference;
    item.named = true;
    items.push_back(std::move(item));
  }
  // Texts the fuzzer accepted, kept as seeds.
  fs::path seeds = fs::path(QV_MONGOSHELL_DIR) / "fuzz" / "seeds";
  // The order of the directory entries is unspecified; that does no harm, as answers are looked up
  // by name.
  for (const auto& entry : fs::directory_iterator(seeds)) {
    std::ifstream in(entry.path(), std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    auto values = argument_values(text.str());
    for (std::size_t i = 0; i < values.size(); ++i) {
      Item item;
      try {
        // The file name and argument index keep seed names apart when one text holds several
        // values: its second argument ends in "#1".
        item = make_item(entry.path().filename().string() + "#" + std::to_string(i), values[i]);
      } catch (const ShellError&) {
        continue;  // not a value the reader ever sees
      }
      item.difference = classify(item.ejson);
      items.push_back(std::move(item));
    }
  }
  std::vector<Json> lines;
  // The Extended JSON travels as a string inside the line, so parsing the line leaves its text
  // untouched and 5.0 is still written as 5.0 when the peer reads it.
  for (const Item& item : items) lines.push_back(Json{{"name", item.name}, {"ejson", item.ejson.dump()}});
  auto answers = run_peer(lines);

  std::size_t compared = 0;
  for (const Item& item : items) {
    SCOPED_TRACE(item.name + ": " + item.ejson.dump());
    // Tested before the lookup, because operator[] on the map would insert a null answer and hide
    // that the peer gave none.
    ASSERT_TRUE(answers.count(item.name));
    const Json& a = answers[item.name];
    std::string node_hex = a.contains("hex") ? a["hex"].get<std::string>() : "";
    // Two empty strings do not count as agreement: a value refused by both sides has shown
    // nothing, and without a listed reason it fails.
    bool same = !node_hex.empty() && node_hex == item.libbson_hex;
    if (!item.difference) {
      EXPECT_TRUE(same) << "libbson " << item.libbson_hex << "\nbson    " << a.dump();
      ++compared;
    } else if (item.named) {
      EXPECT_FALSE(same) << "listed as a difference (" << item.difference << ") but both agree";
    }
  }
  // Keeps the excuses from swallowing the test. The table alone gives 26 strict comparisons out of
  // 33 rows; the seeds must not bring the share down to half or below.
  EXPECT_GT(compared, items.size() / 2);
}

TEST_F(BsonCrossCheck, StringEscapesMatchJavaScript) {
  std::vector<Json> lines;
  for (const StringCase& c : kStrings) lines.push_back(Json{{"name", c.name}, {"literal", c.literal}});
  auto answers = run_peer(lines);
  for (const StringCase& c : kStrings) {
    SCOPED_TRACE(c.name);
    auto values = argument_values(std::string("db.c.find(") + c.literal + ")");
    ASSERT_EQ(values.size(), 1u);
    const std::string& ours = values[0].as<ShellString>()->text;
    // Compared as bytes, so control characters show up in a failure message: 'a\nb' becomes 610a62
    // once its escape is decoded.
    std::string ours_hex = hex(reinterpret_cast<const std::uint8_t*>(ours.data()), ours.size());
    const Json& a = answers[c.name];
    std::string js_hex = a.contains("text") ? a["text"].get<std::string>() : "";
    // Rows marked as differing must differ, so a change in the shell's decoding that brings it in
    // line with JavaScript also fails here until the table is updated.
    if (c.agrees)
      EXPECT_EQ(ours_hex, js_hex) << a.dump();
    else
      EXPECT_NE(ours_hex, js_hex) << a.dump();
  }
}

}  // namespace
}  // namespace quorvelin::providers::mongodb
