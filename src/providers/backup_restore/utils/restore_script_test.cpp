#include "providers/backup_restore/utils/restore_script.h"

#include <gtest/gtest.h>

namespace quorvelin::providers::backup_restore::restore_script {
namespace {

const std::string kPgEnd = "\n--\n-- PostgreSQL database dump complete\n--\n\n\\unrestrict abc123\n\n";
const std::string kMyEnd = "\n-- Dump completed on 2026-12-28 10:00:00\n";

std::optional<Refusal> scan(Dialect dialect, const std::string& text, std::size_t chunk = 7) {
  Scanner scanner(dialect, "shop");
  // Small chunks: every state has to survive a chunk boundary.
  for (std::size_t i = 0; i < text.size(); i += chunk) {
    if (!scanner.feed(std::string_view(text).substr(i, chunk))) break;
  }
  return scanner.finish();
}

struct Case {
  const char* name;
  std::string body;
  std::uint64_t line;  // 0: allowed
  const char* reason = "";
};

void run(Dialect dialect, const std::string& end, const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (std::size_t chunk : {1u, 7u, 1u << 16}) {
      const auto r = scan(dialect, c.body + end, chunk);
      if (c.line == 0) {
        EXPECT_FALSE(r) << r->line << ": " << r->reason;
      } else {
        ASSERT_TRUE(r);
        EXPECT_EQ(r->line, c.line);
        EXPECT_NE(r->reason.find(c.reason), std::string::npos) << r->reason;
      }
    }
  }
}

TEST(RestoreScript, PsqlCommandsOutsideLiteralsCommentsAndCopyData) {
  run(Dialect::Psql, kPgEnd,
      {
          {"what pg_dump writes", "\\restrict abc123\nSET x = 1;\nCOPY public.t (a, b) FROM stdin;\n1\t\\N\n\\.\n", 0},
          {"\\connect to the target, both forms",
           "\\connect shop\n\\connect -reuse-previous=on \"dbname='shop'\"\n\\c \"shop\"\n", 0},
          {"ON_ERROR_STOP on", "\\set ON_ERROR_STOP on\n\\set ON_ERROR_STOP\n", 0},
          {"backslashes inside literals, names, comments and dollar quotes",
           "SELECT E'\\\\! x', '\\! y', \"a\\b\";\n-- \\! z\n/* \\! /* nested */ \\o f */\n"
           "CREATE FUNCTION f() RETURNS text AS $body$ \\! ls $x$ $body$ LANGUAGE sql;\nSELECT $$\\!$$;\n",
           0},
          {"COPY data holding a backslash line", "COPY t FROM STDIN;\n\\! not a command here\n\\.\n", 0},
          {"COPY after comments, as pg_dump writes it",
           "SELECT 1;\n\n--\n-- Data for Name: t; Type: TABLE DATA\n--\n\nCOPY public.t (a) FROM stdin;\n1\t\\N\n\\.\n", 0},
          {"shell", "SELECT 1;\n\\! touch /tmp/x\n", 2, "\\!"},
          {"output file", "\\o /tmp/out\n", 1, "\\o"},
          {"mid-line after a statement", "SELECT 1; \\! id\n", 1, "\\!"},
          {"\\connect to another host", "SELECT 1;\n\n\\connect \"host=127.0.0.2 dbname=shop\"\n", 3, "\\connect"},
          {"\\connect to another database", "\\c other\n", 1, "\\c"},
          {"\\c with a second command", "\\c shop \\\\ \\! id\n", 1, "\\c"},
          {"\\copy program", "\\copy t from program 'id'\n", 1, "\\copy"},
          {"include", "\\i /etc/passwd\n", 1, "\\i"},
          {"ON_ERROR_STOP off", "\\set ON_ERROR_STOP off\n", 1, "ON_ERROR_STOP"},
          {"a variable", "\\set x 1\n", 1, "\\set"},
          {"backquote in an argument", "\\restrict `id`\n", 1, "\\restrict"},
          {"after the end of COPY data", "COPY t FROM stdin;\n1\n\\.\n\\! id\n", 4, "\\!"},
          // The same bytes read with standard_conforming_strings off end the
          // literal elsewhere: psql could run the command.
          {"literal whose end depends on the setting", "SELECT 'a\\';\n\\! id\n';\n", 1, "standard_conforming"},
          {"an unterminated dollar quote hides nothing", "SELECT $$ x;\n\\! id\n", 0},
      });
}

TEST(RestoreScript, MysqlClientCommands) {
  run(Dialect::Mysql, kMyEnd,
      {
          {"what mariadb-dump writes",
           "/*M!999999\\- enable the sandbox mode */ \n/*!40101 SET NAMES utf8mb4 */;\nINSERT INTO `t` VALUES "
           "(1,'a\\'b\\\\'),(2,\"c\\\"\");\nDELIMITER ;;\n/*!50003 CREATE TRIGGER x BEFORE INSERT ON t FOR EACH ROW "
           "SET NEW.a = 1 */;;\nDELIMITER ;\n",
           0},
          {"commands inside comments and literals", "-- source /etc/passwd\n# system id\n/* \\! id */\nSELECT 'use x';\n",
           0},
          {"system", "SELECT 1;\nsystem touch /tmp/x\n", 2, "system"},
          {"\\! shell", "SELECT 1; \\! id\n", 1, "\\!"},
          {"\\r reconnect", "\\r shop 127.0.0.2\n", 1, "\\r"},
          {"connect", "CONNECT shop 127.0.0.2;\n", 1, "CONNECT"},
          {"source", "  source /tmp/other.sql\n", 1, "source"},
          {"use another database", "USE other;\n", 1, "USE"},
          {"tee", "tee /tmp/log\n", 1, "tee"},
          {"quit stops the file early", "SELECT 1;\nquit\nDROP TABLE t;\n", 2, "quit"},
          {"a command inside a version comment", "/*!40101 \\! id */;\n", 1, "\\!"},
          {"DELIMITER without one", "DELIMITER\n", 1, "DELIMITER"},
      });
}

TEST(RestoreScript, TheClosingLineDecidesWhetherTheFileIsWhole) {
  const std::string pg = "SET x = 1;\nCOPY t FROM stdin;\n1\n2\n\\.\n";
  const std::string my = "INSERT INTO t VALUES (1);\n";
  struct Whole {
    const char* name;
    Dialect dialect;
    std::string text;
    bool whole;
  };
  const std::vector<Whole> cases = {
      {"pg_dump's end", Dialect::Psql, pg + kPgEnd, true},
      {"pg_dump's end before 15.14", Dialect::Psql, pg + "\n--\n-- PostgreSQL database dump complete\n--\n\n", true},
      {"without a last line feed", Dialect::Psql, pg + "-- PostgreSQL database dump complete", true},
      {"cut inside COPY", Dialect::Psql, pg.substr(0, 25), false},
      {"empty", Dialect::Psql, "", false},
      {"SQL after the closing line", Dialect::Psql, pg + kPgEnd + "DROP TABLE t;\n", false},
      {"a MariaDB dump", Dialect::Psql, my + kMyEnd, false},
      {"the dump tool's end", Dialect::Mysql, my + kMyEnd, true},
      {"cut inside INSERT", Dialect::Mysql, my.substr(0, 15), false},
      {"a pg_dump file", Dialect::Mysql, pg + kPgEnd, false},
      {"empty", Dialect::Mysql, "", false},
      {"garbage", Dialect::Mysql, std::string("\x1f\x8b\x08\0\xff\xfe", 6), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = scan(c.dialect, c.text);
    if (c.whole) {
      EXPECT_FALSE(r) << r->reason;
    } else {
      ASSERT_TRUE(r);
    }
  }
  const auto cut = scan(Dialect::Psql, pg);
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->line, 0u);
  EXPECT_NE(cut->reason.find("PostgreSQL database dump complete"), std::string::npos) << cut->reason;
}

}  // namespace
}  // namespace quorvelin::providers::backup_restore::restore_script
