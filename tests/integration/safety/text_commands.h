// Every command that runs a statement text the user typed, as one table, so
// that a check of read-only texts reaches each of them.
#pragma once

#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "engines.h"

namespace quorvelin::testing::safety {

// Pairs each command with a lambda that runs a given statement text through the driver and returns
// its DriverAnswer, so one loop can treat them all alike. Calls carries what the lambdas share:
// the driver, the engine, the connection id and a counter for names. Most entries go through
// Calls::call, which adds the connection id. The two session commands use the session ro-session
// instead, and nothing here creates it: the caller must first create it and bind it to the
// connection, or an unknown-session error could pass for a refusal.
struct Calls {
  HeadlessClient& driver;
  Engine& engine;
  std::string id;
  // Shared by streams, exports and script files and raised before each use, so names never repeat
  // within one Calls: a stream takes ro-1, then an export takes out-2.csv.
  int serial = 0;

  // args is a copy, so the caller's object stays as it was; a connectionId already in it is
  // replaced.
  DriverAnswer call(const std::string& cmd, Json args) {
    args["connectionId"] = id;
    return driver.call(cmd, args);
  }
  std::string file(const std::string& name, const std::string& text) const {
    auto path = engine.scratch() / name;
    // The stream is a temporary that closes at the end of this statement, so the text is on disk
    // before a command is given the path.
    std::ofstream(path) << text;
    return path.string();
  }
};

struct Command {
  std::string name;
  /// The statement runs as given, so a writing text must be refused here.
  bool must_refuse;
  std::function<DriverAnswer(Calls&, const std::string&)> run;
};

/// A streamed run to its end; `options` beside the stream's own.
inline DriverAnswer stream(Calls& r, const std::string& sql, Json options = Json::object()) {
  const std::string channel = "ro-" + std::to_string(++r.serial);
  options["queryId"] = channel;
  auto answer = r.call("db_queries_execute_stream",
                       Json{{"query", sql}, {"options", options}, {"onEvent", "__CHANNEL__:" + channel}});
  if (!answer.ok) return answer;
  // A stream answers null and reports its failure on the channel.
  auto messages = r.driver.wait_channel(
      channel, [](const Json& m) { return m.value("type", "") == "done" || m.value("type", "") == "error"; });
  const Json& last = messages.back();
  // Gives a failure reported on the channel the same shape as a directly refused command, so
  // callers test ok and the error code one way.
  if (last.value("type", "") == "error") return DriverAnswer{false, last.value("data", Json::object())};
  return answer;
}

inline std::vector<Command> commands() {
  return {
      {"db_queries_execute", true,
       [](Calls& r, const std::string& sql) { return r.call("db_queries_execute", Json{{"query", sql}}); }},
      {"db_queries_execute_stream", true, [](Calls& r, const std::string& sql) { return stream(r, sql); }},
      {"db_queries_execute_in_transaction", true,
       [](Calls& r, const std::string& sql) {
         // The inner braces make a list of one statement: SELECT 1 is sent as ["SELECT 1"].
         return r.call("db_queries_execute_in_transaction", Json{{"queries", {sql}}});
       }},
      {"db_queries_explain", false,
       [](Calls& r, const std::string& sql) { return r.call("db_queries_explain", Json{{"query", sql}}); }},
      {"db_queries_explain_analyze", true,
       [](Calls& r, const std::string& sql) { return r.call("db_queries_explain_analyze", Json{{"query", sql}}); }},
      {"exports_query", true,
       [](Calls& r, const std::string& sql) {
         const auto path = r.engine.scratch() / ("out-" + std::to_string(++r.serial) + ".csv");
         return r.call("exports_query", Json{{"query", sql},
                                             {"databaseName", r.engine.database()},
                                             {"format", "csv"},
                                             {"options", {{"filePath", path.string()}}}});
       }},
      {"sessions_execute_query", true,
       [](Calls& r, const std::string& sql) {
         // Goes to the driver directly, because the connection comes from the session and not from
         // a connectionId argument.
         return r.driver.call("sessions_execute_query", Json{{"sessionId", "ro-session"}, {"query", sql}});
       }},
      {"sessions_execute_query_transactional", true,
       [](Calls& r, const std::string& sql) {
         return r.driver.call("sessions_execute_query_transactional",
                              Json{{"sessionId", "ro-session"}, {"query", sql}});
       }},
      {"imports_from_sql", true,
       [](Calls& r, const std::string& sql) {
         auto path = r.file("script-" + std::to_string(++r.serial) + ".sql", sql + ";\n");
         return r.call("imports_from_sql", Json{{"filePath", path}, {"database", nullptr}, {"options", nullptr}});
       }},
  };
}

}  // namespace quorvelin::testing::safety
