/*
 * Turns a JSON script into answers registered on a ScriptedServer. load_script_file parses the
 * file and apply_script walks its sections, while read_result builds each answer from read_column
 * and read_value. Shape errors found here, and exceptions from the JSON library, reach the caller
 * as one std::runtime_error form through bad. Answers are registered as they are read, so a script
 * that fails halfway leaves its earlier entries on the server.
 */
#include "support/oracle/script_file.h"

#include <chrono>
#include <fstream>
#include <map>
#include <stdexcept>

namespace quorvelin::testsupport::oracle {

namespace {

using Json = nlohmann::ordered_json;
using N = oc::NativeType;

// The names are matched exactly, including case: "Number" is found, "NUMBER" is not.
const std::map<std::string, N>& type_names() {
  static const std::map<std::string, N> names{
      {"VarChar", N::VarChar},       {"NVarChar", N::NVarChar},         {"Char", N::Char},
      {"NChar", N::NChar},           {"RowId", N::RowId},               {"Raw", N::Raw},
      {"BinaryFloat", N::BinaryFloat}, {"BinaryDouble", N::BinaryDouble}, {"Number", N::Number},
      {"Float", N::Float},           {"Date", N::Date},                 {"Timestamp", N::Timestamp},
      {"TimestampTz", N::TimestampTz}, {"TimestampLtz", N::TimestampLtz}, {"IntervalDs", N::IntervalDs},
      {"IntervalYm", N::IntervalYm}, {"Clob", N::Clob},                 {"NClob", N::NClob},
      {"Blob", N::Blob},             {"BFile", N::BFile},               {"RefCursor", N::RefCursor},
      {"Boolean", N::Boolean},       {"Object", N::Object},             {"Long", N::Long},
      {"LongRaw", N::LongRaw},       {"Json", N::Json},                 {"XmlType", N::XmlType},
      {"NativeInteger", N::NativeInteger}, {"Other", N::Other},
  };
  return names;
}

// Being noreturn lets read_value end in a call to it without a return value. The runtime_error is
// not a JSON exception, so it passes the catch in apply_script without getting a second prefix.
[[noreturn]] void bad(const std::string& what) { throw std::runtime_error("Oracle script: " + what); }

oc::ColumnInfo read_column(const Json& j) {
  if (!j.is_object() || !j.contains("name") || !j.contains("type")) bad("a column needs a name and a type");
  auto type = type_names().find(j.at("type").get<std::string>());
  if (type == type_names().end()) bad("unknown column type " + j.at("type").dump());
  return column(j.at("name").get<std::string>(), type->second, j.value("typeName", std::string()),
                j.value("precision", std::int16_t{0}), j.value("scale", std::int8_t{0}), j.value("nullable", true));
}

// Two digits make one byte, so "00ff" gives 0x00 and 0xff, and empty text gives no bytes.
std::vector<std::uint8_t> from_hex(const std::string& hex) {
  if (hex.size() % 2 != 0) bad("odd hex length");
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i < hex.size(); i += 2) out.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

ScriptValue read_value(const Json& j) {
  if (j.is_null()) return std::monostate{};
  if (j.is_string()) return j.get<std::string>();
  if (j.is_boolean()) return j.get<bool>();
  // Must come before the is_number test, which also accepts integers. A cell 1 becomes the text
  // "1", while 1.0 goes on to the next test and stays a double.
  if (j.is_number_integer()) return std::to_string(j.get<std::int64_t>());
  if (j.is_number()) return j.get<double>();
  if (j.is_object() && j.contains("datetime")) {
    auto parts = j.at("datetime").get<std::vector<std::int64_t>>();
    // Short lists are padded with zeros and entries past the ninth are dropped, so [2026, 1, 2, 3,
    // 4, 5, 0] gets a zone offset of 0:00 and the indexing below stays in range.
    parts.resize(9, 0);
    oc::DateTime t;
    t.year = static_cast<std::int32_t>(parts[0]);
    t.month = static_cast<std::uint32_t>(parts[1]);
    t.day = static_cast<std::uint32_t>(parts[2]);
    t.hour = static_cast<std::uint32_t>(parts[3]);
    t.minute = static_cast<std::uint32_t>(parts[4]);
    t.second = static_cast<std::uint32_t>(parts[5]);
    t.nanosecond = static_cast<std::uint32_t>(parts[6]);
    t.tz_hour = static_cast<std::int32_t>(parts[7]);
    t.tz_minute = static_cast<std::int32_t>(parts[8]);
    return t;
  }
  if (j.is_object() && j.contains("bytes")) return oc::Bytes{from_hex(j.at("bytes").get<std::string>())};
  if (j.is_object() && j.contains("readError")) return ReadError{j.at("readError").get<std::string>()};
  bad("unknown cell " + j.dump());
}

// An absent key and an explicit null both mean "no text", while an empty string counts as a value.
// A key that holds another kind of JSON value throws from get.
std::optional<std::string> optional_text(const Json& j, const char* key) {
  if (!j.contains(key) || j.at(key).is_null()) return std::nullopt;
  return j.at(key).get<std::string>();
}

// Absent keys fall back to empty or zero values, so {} is a valid answer: the statement succeeds
// with no columns, no rows and a row count of 0.
ScriptedResult read_result(const Json& j) {
  if (!j.is_object()) bad("a statement's answer must be an object");
  ScriptedResult r;
  for (const auto& c : j.value("columns", Json::array())) r.columns.push_back(read_column(c));
  for (const auto& row : j.value("rows", Json::array())) {
    // A braced pair of texts in C++ becomes an object, not a row of two cells.
    if (!row.is_array()) bad("a row must be an array, not " + row.dump());
    std::vector<ScriptValue> cells;
    for (const auto& v : row) cells.push_back(read_value(v));
    r.rows.push_back(std::move(cells));
  }
  if (j.contains("generate")) {
    const auto& g = j.at("generate");
    r.generated_rows = g.at("rows").get<std::size_t>();
    auto cells = g.at("cells").get<std::vector<std::string>>();
    // Unknown kinds have to be refused here, because generate_row treats whatever is neither
    // "index" nor "text" as a timestamp.
    for (const auto& c : cells)
      if (c != "index" && c != "text" && c != "timestamp") bad("unknown generated cell " + c);
    // The cell list is captured by copy because the function is stored in the result and runs long
    // after this scope has ended.
    r.generate = [cells](std::size_t i, std::vector<ScriptValue>& row) { generate_row(cells, i, row); };
  }
  r.row_count = j.value("rowCount", std::uint64_t{0});
  r.execute_error = optional_text(j, "executeError");
  r.block_until_break = j.value("blockUntilBreak", false);
  if (auto mark = optional_text(j, "markOnExecute")) {
    // Lets another process see that the statement has reached the client.
    r.on_execute = [file = *mark] { std::ofstream(file) << "executing\n"; };
  }
  if (j.contains("fetchErrorAfter")) r.fetch_error_after = j.at("fetchErrorAfter").get<std::size_t>();
  // The text is used once fetchErrorAfter is set too; fetchError alone does not make a fetch fail.
  if (auto e = optional_text(j, "fetchError")) r.fetch_error = *e;
  r.row_count_error = optional_text(j, "rowCountError");
  r.out_clob = optional_text(j, "outClob");
  return r;
}

}  // namespace

void generate_row(const std::vector<std::string>& cells, std::size_t i, std::vector<ScriptValue>& row) {
  using namespace std::chrono;
  // The caller's vector is resized and overwritten in place, so one buffer can serve a whole run
  // of rows.
  row.resize(cells.size());
  for (std::size_t c = 0; c < cells.size(); ++c) {
    const std::string& kind = cells[c];
    if (kind == "index") {
      row[c] = std::to_string(i + 1);
    } else if (kind == "text") {
      row[c] = "row " + std::to_string(i + 1);
    } else {
      // Row i lies i seconds after midnight on 2026-01-01. For i = 90061 the day part is 1 and the
      // rest is 3661 seconds, which gives 2026-01-02 01:01:01.
      const auto secs = static_cast<long long>(i);
      const sys_days day = sys_days{year{2026} / January / 1} + days{secs / 86400};
      const year_month_day ymd{day};
      oc::DateTime t;
      t.year = static_cast<int>(ymd.year());
      t.month = static_cast<unsigned>(ymd.month());
      t.day = static_cast<unsigned>(ymd.day());
      t.hour = static_cast<std::uint32_t>(secs % 86400 / 3600);
      t.minute = static_cast<std::uint32_t>(secs % 3600 / 60);
      t.second = static_cast<std::uint32_t>(secs % 60);
      row[c] = t;
    }
  }
}

void apply_script(ScriptedServer& server, const Json& script) {
  if (!script.is_object()) bad("the script must be an object");
  try {
    if (script.contains("version")) {
      auto v = script.at("version").get<std::vector<int>>();
      // Missing trailing parts count as zero: [23, 6] becomes 23.6.0.0.0.
      v.resize(5, 0);
      server.set_version(oc::ClientVersion{v[0], v[1], v[2], v[3], v[4]});
    }
    // These three are set on each call, so applying a script without the keys clears errors set
    // earlier. The version and the registered statements, by contrast, stay unless the script
    // replaces them.
    server.fail_commit(optional_text(script, "commitError"));
    server.fail_rollback(optional_text(script, "rollbackError"));
    server.fail_connect(optional_text(script, "connectError"));
    // Kept in a named variable because items() refers to the object it was called on, and a
    // temporary could be gone before the loop body runs.
    const Json statements = script.value("statements", Json::object());
    for (const auto& [sql, answer] : statements.items()) {
      server.on(sql, read_result(answer));
    }
    for (const auto& bound : script.value("boundStatements", Json::array())) {
      server.on_bound(bound.at("sql").get<std::string>(), bound.at("binds").get<std::vector<std::string>>(),
                      read_result(bound.at("answer")));
    }
  } catch (const nlohmann::json::exception& e) {
    bad(e.what());
  }
}

std::shared_ptr<ScriptedServer> load_script_file(const std::filesystem::path& file) {
  std::ifstream in(file);
  if (!in) bad("cannot read " + file.string());
  // With exceptions turned off, a syntax error or an empty file yields a discarded value, which
  // lets the message name the file.
  Json script = Json::parse(in, nullptr, false);
  if (script.is_discarded()) bad(file.string() + " is not JSON");
  auto server = ScriptedServer::create();
  apply_script(*server, script);
  return server;
}

}  // namespace quorvelin::testsupport::oracle
