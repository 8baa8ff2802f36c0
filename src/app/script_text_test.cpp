#include "app/script_text.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/test_env.h"

namespace quorvelin::app {
namespace {

// Each case is JSON text as the core writes it (UTF-8, not ASCII-escaped). A real
// script engine evaluates the expression, and compares what it got with what it
// parses from the same text read from a file: nothing may be lost or altered.
TEST(ScriptText, JsonTextSurvivesTheTripThroughAScriptEngine) {
  const std::string node = testing::find_program("node");
  if (node.empty()) {
    if (testing::running_in_ci()) FAIL() << "node is needed";
    GTEST_SKIP() << "no node";
  }
  const std::vector<std::string> cases = {
      R"({"type":"rows","data":{"rows":[["1","it's"],["2",null]],"rowKeys":["1","2"]}})",
      R"(["back\\slash","\\'","quote\"inside","\\\"","\n\r\t as escapes"])",
      "[\"line\xE2\x80\xA8sep\",\"para\xE2\x80\xA9sep\",\"\xE2\x80\xA8\xE2\x80\xA9\"]",
      "[\"\xE2\x82\xAC euro, \xE2\x98\x83, \xF0\x9F\x98\x80, \xC3\xBC, \xE2\x80\xA7\"]",
      R"(["\u2028 written escaped","\u0000","'''","\\\\\\"])",
      R"(["</script>","${x}","`tick`","' + (globalThis.hit = 1) + '"])",
      "[\"a\\\\\xE2\x80\xA8\",\"\xE2\x80\xA8'\"]",
      R"([])",
      R"("")",
  };
  testing::TempDir dir;
  std::string script = "const fs = require('fs');\nconst bad = [];\n";
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const std::string file = (dir / ("case" + std::to_string(i) + ".json")).string();
    { std::ofstream(file, std::ios::binary) << cases[i]; }
    script += "{ const got = JSON.stringify(" + js_json_parse(cases[i]) + ");\n";
    script += "  const want = JSON.stringify(JSON.parse(fs.readFileSync('" + file + "', 'utf8')));\n";
    script += "  if (got !== want) bad.push(" + std::to_string(i) + " + ': ' + got + ' != ' + want); }\n";
  }
  script += "if (globalThis.hit) bad.push('text ran as code');\n";
  script += "process.stdout.write(bad.length ? bad.join('\\n') : 'same');\n";
  { std::ofstream(dir / "check.js", std::ios::binary) << script; }
  testing::ChildOptions options;
  options.argv = {node, (dir / "check.js").string()};
  const auto result = testing::run_child(options, dir.path());
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, "same");
}

}  // namespace
}  // namespace quorvelin::app
