// The headless driver with the scripted Oracle client in place of the client
// library, for journeys and benchmarks where no Oracle client or server exists.
// Built only with the tests; the application and the shipped driver never carry
// it.
//
//   quorvelin-headless-oracle-scripted SCRIPT.json   (or QV_ORACLE_SCRIPT=SCRIPT.json)
//
// With QV_ORACLE_CALL_LOG=FILE, every client call is written there at exit, one
// JSON object per line: {"op": ..., "sql": ..., "thread": ...}.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>

#include <nlohmann/json.hpp>

#include "headless/process.h"
#include "providers/database/oracle/client/process_context.h"
#include "support/oracle/script_file.h"

namespace so = quorvelin::testsupport::oracle;

int main(int argc, char** argv) {
  const char* script = argc > 1 ? argv[1] : std::getenv("QV_ORACLE_SCRIPT");
  if (script == nullptr || *script == '\0') {
    std::fprintf(stderr, "usage: %s SCRIPT.json (or QV_ORACLE_SCRIPT)\n", argv[0]);
    return 2;
  }
  std::shared_ptr<so::ScriptedServer> server;
  try {
    server = so::load_script_file(script);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 2;
  }
  quorvelin::providers::oracle_client::testing::set_context_factory(server->context_factory());
  const int status = quorvelin::headless::run_headless_process();
  if (const char* log = std::getenv("QV_ORACLE_CALL_LOG"); log != nullptr && *log != '\0') {
    std::ofstream out(log, std::ios::trunc);
    for (const auto& call : server->calls()) {
      out << nlohmann::ordered_json{{"op", call.op}, {"sql", call.sql}, {"thread", call.thread}}.dump() << '\n';
    }
  }
  return status;
}
