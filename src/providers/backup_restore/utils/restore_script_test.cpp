/*
 * Runs small dump texts through the scanner, and real temporary files through the check and the
 * feed, comparing exact outcomes. The table tests append a closing block to each body, cut the
 * text into chunks and expect either no refusal or a given line and reason. The file tests follow
 * the order a restore needs: write the file, open it, check it, then feed it through a pipe that
 * the test drains in place of the client. The feed depends on the check having run first, since it
 * compares each block with the digest noted then.
 */
#include "providers/backup_restore/utils/restore_script.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>
#include <zlib.h>

#include <fstream>

#include <gtest/gtest.h>

#include "base/error/app_error.h"
#include "support/test_env.h"

namespace quorvelin::providers::backup_restore::restore_script {
namespace {

const std::string kPgEnd = "\n--\n-- PostgreSQL database dump complete\n--\n\n\\unrestrict abc123\n\n";
const std::string kMyEnd = "\n-- Dump completed on 2026-12-28 10:00:00\n";

// Returns the first refusal, or nothing when the text may run. `chunk` must be above 0, or the
// loop would never advance.
std::optional<Refusal> scan(Dialect dialect, const std::string& text, std::size_t chunk = 7) {
  Scanner scanner(dialect, "shop");
  // Small chunks: every state has to survive a chunk boundary.
  for (std::size_t i = 0; i < text.size(); i += chunk) {
    // A false return means that a refusal is already held; `finish` below hands it out, so
    // stopping early loses nothing.
    if (!scanner.feed(std::string_view(text).substr(i, chunk))) break;
  }
  return scanner.finish();
}

// Rows of COPY data, tab-separated as pg_dump writes them.
std::string many_rows(int n) {
  // One row is one line: n = 2 gives "1\tname 1\t\\N\n2\tname 2\t\\N\n". The expected line numbers
  // in the cases rely on that, so a line feed added inside a row would shift them.
  std::string out;
  for (int i = 1; i <= n; ++i) out += std::to_string(i) + "\tname " + std::to_string(i) + "\t\\N\n";
  return out;
}

// One row of a table for `run`. The body leaves out the closing block, which `run` appends, and
// `line` counts from the start of the body. `reason` is a part of the refusal's text, matched with
// its case, and is not looked at when `line` is 0.
struct Case {
  const char* name;
  std::string body;
  std::uint64_t line;  // 0: allowed
  const char* reason = "";
};

void run(Dialect dialect, const std::string& end, const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A chunk of 1 puts a boundary between any two bytes, 7 puts boundaries at varying places
    // within tokens, and 65536 hands over each of these texts in a single call.
    for (std::size_t chunk : {1u, 7u, 1u << 16}) {
      const auto r = scan(dialect, c.body + end, chunk);
      if (c.line == 0) {
        // The streamed text is evaluated only when the expectation fails, which is when `r` holds
        // a value, so reading through it here is sound.
        EXPECT_FALSE(r) << r->line << ": " << r->reason;
      } else {
        // ASSERT rather than EXPECT, because the next lines read through `r`. It leaves `run` at
        // once, so the remaining cases of that table are not tried after such a failure.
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
          {"\\connect to the target, which psql refuses under our key",
           "SELECT 1;\n\\connect shop\n", 2, "is not run in a restore file"},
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
          // COPY data is read a line at a time: the lines still count, and its end
          // is found however the rows around it look.
          {"after many COPY rows", "COPY t FROM stdin;\n" + many_rows(500) + "\\.\n\\! id\n", 503, "\\!"},
          {"after COPY data ended by CRLF", "COPY t FROM stdin;\r\n1\r\n\\.\r\n\\! id\n", 4, "\\!"},
          {"a COPY row that only starts like its end", "COPY t FROM stdin;\n\\.x\n\\! y\n\\.\nSELECT 1;\n", 0},
          {"a NUL in a COPY row", "COPY t FROM stdin;\n" + many_rows(20) + std::string("a\0b\n", 4) + "\\.\n", 22,
           "NUL"},
          // The same bytes read with standard_conforming_strings off end the
          // literal elsewhere: psql could run the command.
          {"literal whose end depends on the setting", "SELECT 'a\\';\n\\! id\n';\n", 1, "standard_conforming"},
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

// Pairs texts that reach their closing line between statements with texts that are cut, or that
// show the same words where the client reads them as data, as a comment's inside or as part of an
// open statement.
TEST(RestoreScript, TheClosingLineDecidesWhetherTheFileIsWhole) {
  const std::string pg = "SET x = 1;\nCOPY t FROM stdin;\n1\n2\n\\.\n";
  const std::string my = "INSERT INTO t VALUES (1);\n";
  struct Whole {
    const char* name;
    Dialect dialect;
    std::string text;
    bool whole;
  };
  // The cuts are counted in bytes: 25 of `pg` leave "SET x = 1;\nCOPY t FROM st", and 15 of `my`
  // leave "INSERT INTO t V". Cases without a closing block are written out in full, because this
  // test appends nothing by itself.
  const std::vector<Whole> cases = {
      {"pg_dump's end", Dialect::Psql, pg + kPgEnd, true},
      {"pg_dump's end before 15.14", Dialect::Psql, pg + "\n--\n-- PostgreSQL database dump complete\n--\n\n", true},
      {"without a last line feed", Dialect::Psql, pg + "-- PostgreSQL database dump complete", true},
      {"cut inside COPY", Dialect::Psql, pg.substr(0, 25), false},
      // The closing line counts only where psql reads it as a comment between statements.
      {"the closing line as a COPY row", Dialect::Psql,
       "COPY t FROM stdin;\n1\n-- PostgreSQL database dump complete\n", false},
      {"the closing line inside a quoted text", Dialect::Psql,
       "INSERT INTO t VALUES ('\n-- PostgreSQL database dump complete\n", false},
      {"the closing line inside a dollar quote", Dialect::Psql,
       "SELECT $x$\n-- PostgreSQL database dump complete\n", false},
      {"the closing line inside a block comment", Dialect::Psql,
       "/*\n-- PostgreSQL database dump complete\n", false},
      {"the closing line inside an unfinished statement", Dialect::Psql,
       "DELETE FROM t\n-- PostgreSQL database dump complete\n", false},
      {"an unterminated dollar quote", Dialect::Psql, "SELECT $$ x;\n\\! id\n" + kPgEnd, false},
      {"empty", Dialect::Psql, "", false},
      {"SQL after the closing line", Dialect::Psql, pg + kPgEnd + "DROP TABLE t;\n", false},
      {"a MariaDB dump", Dialect::Psql, my + kMyEnd, false},
      {"the dump tool's end", Dialect::Mysql, my + kMyEnd, true},
      {"cut inside INSERT", Dialect::Mysql, my.substr(0, 15), false},
      {"the closing line inside a routine body", Dialect::Mysql,
       "DELIMITER ;;\nCREATE PROCEDURE p() BEGIN\nSELECT 1;\n-- Dump completed on 2026-12-28\n", false},
      {"the closing line inside a quoted text", Dialect::Mysql,
       "INSERT INTO t VALUES ('\n-- Dump completed on 2026-12-28\n", false},
      {"the closing line inside a block comment", Dialect::Mysql, "/*\n-- Dump completed on 2026-12-28\n", false},
      {"a routine body ended by its delimiter", Dialect::Mysql,
       "DELIMITER ;;\nCREATE PROCEDURE p() BEGIN\nSELECT 1;\nEND ;;\nDELIMITER ;\n" + kMyEnd, true},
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

// Bytes psql's lexer could read differently from this check are refused, so a
// command hidden by the difference never runs.
TEST(RestoreScript, PsqlReadingsThatCouldDiffer) {
  run(Dialect::Psql, kPgEnd,
      {
          {"E-string after a name holding $", "SELECT a$E'\\';\n\\! id\n';\n", 1, "$"},
          {"dollar quote after a number", "SELECT 1$q$;\n\\! id\n$q$;\n", 1, "$"},
          {"dollar quote after a name", "SELECT a1$q$;\n\\! id\n$q$;\n", 1, "$"},
          {"a $ that opens no quote", "SELECT $E'\\';\n\\! id\n';\n", 1, "opens no dollar quote"},
          {"a quote after a name", "SELECT ab'\\';\n\\! id\n';\n", 1, "quote right after"},
          {"a NUL byte", std::string("SELECT 'a\0';\n\\! id\n", 19), 1, "NUL"},
          {"client_encoding to SJIS", "SET client_encoding = 'SJIS';\nSELECT '\x95\\';\n", 1, "SJIS"},
          {"client_encoding to BIG5 unquoted", "SET client_encoding TO big5;\n", 1, "big5"},
          {"client_encoding through set_config",
           "SELECT pg_catalog.set_config('client_encoding', 'SJIS', false);\n", 1, "client_encoding"},
          {"SET NAMES", "SET NAMES 'GBK';\n", 1, "client_encoding"},
          {"prefixed strings and dump encodings",
           "SET client_encoding = 'UTF8';\nSET client_encoding TO 'LATIN1';\nSET client_encoding = 'WIN1252';\n"
           "SELECT E'\\'', N'x', B'01', X'ff', U&'d\\0061t';\n",
           0},
      });
}

// Statements that end or split psql's one transaction: refused, but for the
// BEGIN and COMMIT pg_dump writes around large objects, which the scan reports.
TEST(RestoreScript, TransactionStatementsAtTheTopLevel) {
  // Only statements at the top level count. The same words inside a dollar-quoted body or a string
  // belong to the server or are data, so the last case passes. A comment before the word does not
  // hide it, as the ROLLBACK TO case shows.
  run(Dialect::Psql, kPgEnd,
      {
          {"END", "INSERT INTO t VALUES (1);\nEND;\n", 2, "\"end\""},
          {"ROLLBACK", "INSERT INTO t VALUES (1);\nrollback;\n", 2, "rollback"},
          {"COMMIT AND CHAIN", "COMMIT AND CHAIN;\n", 1, "commit and chain"},
          {"SAVEPOINT", "SAVEPOINT a;\n", 1, "savepoint"},
          {"ROLLBACK TO after a comment", "/* undo */ ROLLBACK TO a;\n", 1, "rollback to"},
          {"START TRANSACTION", "--x\nSTART TRANSACTION;\n", 2, "start transaction"},
          {"ABORT", "ABORT;\n", 1, "abort"},
          {"PREPARE TRANSACTION", "PREPARE TRANSACTION 'x';\n", 1, "PREPARE TRANSACTION"},
          {"inside a function body or a string",
           "DO $$ BEGIN COMMIT; END $$;\nSELECT 'rollback';\nCREATE FUNCTION f() RETURNS void AS $_$ BEGIN END $_$ "
           "LANGUAGE plpgsql;\n",
           0},
      });
  struct Fact {
    const char* name;
    std::string body;
    bool commits;
  };
  for (const Fact& f : {Fact{"large objects", "BEGIN;\n\nSELECT pg_catalog.lo_open('1', 131072);\n\nCOMMIT;\n", true},
                        Fact{"none", "SELECT 1;\n", false}}) {
    SCOPED_TRACE(f.name);
    Scanner scanner(Dialect::Psql, "shop");
    // The result of `feed` can be ignored because a refusal would come out of `finish` below. That
    // call also has to come first: the facts count only after a finish without a refusal.
    scanner.feed(f.body + kPgEnd);
    ASSERT_FALSE(scanner.finish());
    EXPECT_EQ(scanner.facts().transaction_control, f.commits);
    EXPECT_EQ(scanner.facts().transaction_control_line, f.commits ? 1u : 0u);
  }
}

TEST(RestoreScript, MysqlModesAndSpacesThatChangeTheClientsReading) {
  run(Dialect::Mysql, kMyEnd,
      {
          {"what mysqldump writes around modes",
           "/*!40101 SET @OLD_SQL_MODE=@@SQL_MODE, SQL_MODE='NO_AUTO_VALUE_ON_ZERO' */;\n"
           "/*!50003 SET @saved_sql_mode       = @@sql_mode */ ;\n"
           "/*!50003 SET sql_mode              = 'STRICT_TRANS_TABLES,NO_ENGINE_SUBSTITUTION' */ ;\n"
           "/*!50003 SET sql_mode              = @saved_sql_mode */ ;\n/*!40101 SET SQL_MODE=@OLD_SQL_MODE */;\n",
           0},
          {"NO_BACKSLASH_ESCAPES", "SET sql_mode = 'NO_BACKSLASH_ESCAPES';\nSELECT '\\';\nsystem id\n", 1,
           "no_backslash_escapes"},
          {"ANSI_QUOTES in a version comment", "/*!40101 SET SQL_MODE='ANSI_QUOTES' */;\n", 1, "ansi"},
          {"the ANSI mode", "SET @@SESSION.sql_mode='ANSI';\n", 1, "ansi"},
          {"a mode from another variable", "SET @m = 'x';\nSET sql_mode = @m;\n", 2, "@m"},
          {"a mode built by a function", "SET sql_mode = CONCAT(@@sql_mode, ',NO_BACKSL', 'ASH_ESCAPES');\n", 1,
           "function"},
          {"a mode inside a routine body", "DELIMITER ;;\nCREATE PROCEDURE p() SET sql_mode='ansi_quotes' ;;\n", 2,
           "ansi"},
          {"a form feed before a command", "SELECT 1;\n\fsystem id\n", 2, "system"},
          {"a vertical tab before a command", "SELECT 1;\n\v connect other\n", 2, "connect"},
          {"a NUL byte", std::string("SELECT 'a\0';\n", 13), 1, "NUL"},
      });
}


// ---- the file as checked and as fed --------------------------------------

std::string gzip_member(const std::string& text) {
  // Compresses the text into one complete gzip member, so that joining two results gives a file
  // with two members.
  z_stream z{};
  // Adding 16 to the window bits makes zlib write a gzip header and trailer instead of its own.
  // The checks are EXPECT because ASSERT cannot be used in a function that returns a value.
  EXPECT_EQ(deflateInit2(&z, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
  // Room for the worst case, so that the single `deflate` call with Z_FINISH can reach the end of
  // the stream. The string is cut to the bytes really written afterwards.
  std::string out(deflateBound(&z, text.size()) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// Uses the same name each time, so a later call in the same directory replaces the earlier
// content. Binary mode keeps the bytes as given, and the temporary stream is closed, and so
// flushed, before the path is returned.
std::string write_file(const testing::TempDir& dir, const std::string& bytes) {
  const auto path = (dir.path() / "restore.sql").string();
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
  return path;
}

// Everything the feed writes until it ends (or stops and holds the pipe open).
std::string drain(CheckedFeed& feed) {
  // The descriptor belongs to this function from here on, which is why it closes it. It is made
  // non-blocking because a stopped feed keeps its end of the pipe open: a blocking read would then
  // wait forever instead of reporting an end.
  const int fd = feed.take_read_fd();
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  std::string out;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      out.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0 || feed.stop_flag()->load()) {
      // The end, or a stop: nothing more comes once the pipe is empty.
      pollfd p{fd, POLLIN, 0};
      // The feed may write its last bytes and set the flag between the read above and the load of
      // the flag. Polling without waiting catches that: if bytes are there, the loop reads on, and
      // it ends only when the pipe is empty.
      if (n == 0 || ::poll(&p, 1, 0) == 0) break;
    } else {
      // Nothing to read yet and no stop: wait for bytes or the end of the pipe, but at most 100
      // ms, because setting the flag does not wake the poll.
      pollfd p{fd, POLLIN, 0};
      ::poll(&p, 1, 100);
    }
  }
  ::close(fd);
  // Joins the feed's thread; `changed` and `error`, which the tests read next, hold their results
  // only after this.
  feed.finish();
  return out;
}

TEST(CheckedRestoreFile, GzipMembersAndTheirEndsAreReadAsTheClientWouldGetThem) {
  const std::string script = "SELECT 1;\n" + kPgEnd;
  // Decompressed, exactly one output buffer long: the member ends as the buffer fills.
  std::string exact = "-- " + std::string(65536 - 4 - script.size(), 'x') + "\n" + script;
  // Guards the arithmetic above: "-- " and the line feed take 4 bytes and `script` 75, which
  // leaves 65457 times 'x'. If the length were off by one, the member would no longer end exactly
  // where the buffer fills and the case would test nothing special.
  ASSERT_EQ(exact.size(), 65536u);
  const std::string whole = gzip_member(script);
  struct GzCase {
    const char* name;
    std::string bytes;
    std::string text;  // empty: refused
    const char* reason;
  };
  // The two members split the script after "SEL", so a word runs across the border and both parts
  // must be read as one stream. A gzip trailer is 8 bytes long, so cutting 10 also takes the last
  // 2 bytes of the compressed data.
  const std::vector<GzCase> cases = {
      {"one member", whole, script, ""},
      {"two members", gzip_member(script.substr(0, 3)) + gzip_member(script.substr(3)), script, ""},
      {"a member ending with the output buffer", gzip_member(exact), exact, ""},
      {"cut before its trailer", whole.substr(0, whole.size() - 10), "", "unexpected end of file"},
      {"bytes after the member", whole + "xyz", "", "not run"},
  };
  testing::TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = write_file(dir, c.bytes);
    RestoreFile file(path);
    if (c.text.empty()) {
      try {
        check(file, Dialect::Psql, "shop", true);
        // Reached only when `check` returned. Without it a file wrongly accepted would pass this
        // case silently.
        ADD_FAILURE() << "not refused";
      } catch (const lib::AppError& e) {
        EXPECT_NE(e.message().find(c.reason), std::string::npos) << e.message();
        EXPECT_NE(e.message().find("nothing was restored"), std::string::npos) << e.message();
      }
      continue;
    }
    check(file, Dialect::Psql, "shop", true);
    CheckedFeed feed(file, true);
    EXPECT_EQ(drain(feed), c.text);
    EXPECT_FALSE(feed.changed());
    EXPECT_FALSE(feed.error());
  }
}

// A file written to after its check: the feed hands over the blocks before
// the change, then stops with the pipe open; an unchanged file goes whole.
TEST(CheckedRestoreFile, TheFeedStopsAtTheFirstBlockThatDiffersFromTheChecked) {
  const std::size_t block = CheckedBlocks::kBlock;
  // The length is 3 + 3 * block + 1 + 10 + 65, that is three full blocks and a last one of 79
  // bytes. Offsets 5 and 2 * block + 5 both fall on an 'x', so writing '!' there really changes a
  // byte.
  const std::string text = "-- " + std::string(3 * block, 'x') + "\n" + "SELECT 1;\n" + kPgEnd;
  struct FeedCase {
    const char* name;
    std::size_t at;  // where one byte is changed; npos: unchanged, or appended to when `grow`
    bool grow;
    std::size_t fed;
  };
  // `fed` is always a whole number of blocks unless the file goes through unchanged. Appending 6
  // bytes alters the last, partly filled block, so its 79 old bytes are held back too and only 3 *
  // block arrive.
  const std::vector<FeedCase> cases = {
      {"unchanged", std::string::npos, false, text.size()},
      {"a byte in the third block", 2 * block + 5, false, 2 * block},
      {"a byte in the first block", 5, false, 0},
      {"grown at the end", std::string::npos, true, 3 * block},
  };
  testing::TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = write_file(dir, text);
    RestoreFile file(path);
    check(file, Dialect::Psql, "shop");
    {
      // Through another descriptor, as another process would.
      std::fstream other(path, std::ios::in | std::ios::out | std::ios::binary);
      // The file is opened for reading and writing without truncation, so the change lands in the
      // very file that `file` holds open. A changed byte leaves the size as it was, so the size
      // alone could not reveal it.
      if (c.at != std::string::npos) {
        other.seekp(static_cast<std::streamoff>(c.at));
        other.put('!');
      } else if (c.grow) {
        other.seekp(0, std::ios::end);
        other << "\\! id\n";
      }
    }
    // Built after the inner scope has closed the other stream, so the change is in the file before
    // the feed reads its first block.
    CheckedFeed feed(file, false);
    const std::string fed = drain(feed);
    EXPECT_EQ(fed, text.substr(0, c.fed));
    const bool changed = c.at != std::string::npos || c.grow;
    EXPECT_EQ(feed.changed(), changed);
    EXPECT_EQ(feed.stop_flag()->load(), changed);
  }
}

// psql is fed our "\restrict" line, then the file with pg_dump's own pair of
// lines emptied (their line ends kept); nothing else of the file changes,
// wherever the chunks end.
TEST(CheckedRestoreFile, PsqlGetsOurRestrictLineAndNotTheDumpsOwn) {
  const std::string head = "--\n-- PostgreSQL database dump\n--\n\n";
  const std::string body = "SET a = 1;\nCOPY t FROM stdin;\n\\unrestrict other\n\\.\n";
  struct LineCase {
    const char* name;
    std::string in;
    std::string out;
  };
  const std::vector<LineCase> cases = {
      {"pg_dump's pair", head + "\\restrict K1\n\n" + body + "\\unrestrict K1\n",
       head + "\n\n" + body + "\n"},
      {"a \\restrict after a statement", "SELECT 1;\n\\restrict K1\n\\unrestrict K1\n",
       "SELECT 1;\n\\restrict K1\n\\unrestrict K1\n"},
      {"a second \\restrict", "\\restrict A\n\\restrict B\n\\unrestrict B\n", "\n\\restrict B\n\\unrestrict B\n"},
      {"a key of other characters", "\\restrict a-b\n\\unrestrict a-b\n", "\\restrict a-b\n\\unrestrict a-b\n"},
      {"CRLF", "\\restrict K1\r\nSELECT 1;\r\n", "\\restrict K1\r\nSELECT 1;\r\n"},
      {"a long backslash line", "\\" + std::string(300, 'x') + "\n\\restrict K1\n", "\\" + std::string(300, 'x') + "\n\\restrict K1\n"},
      {"the last line without its end", head + "\\restrict K1", head + "\\restrict K1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (std::size_t chunk : {1u, 7u, 1u << 16}) {
      DumpRestrictLines lines;
      std::string out;
      const DumpRestrictLines::Sink sink = [&](std::string_view b) {
        out += b;
        return true;
      };
      for (std::size_t i = 0; i < c.in.size(); i += chunk) {
        ASSERT_TRUE(lines.feed(std::string_view(c.in).substr(i, chunk), sink));
      }
      // Needed for the case whose last line has no line feed: that line may still be held back,
      // and without this call it would be missing from the output.
      ASSERT_TRUE(lines.finish(sink));
      EXPECT_EQ(out, c.out) << chunk;
    }
  }
  // Through the feed, gzipped or not: our line first, then the same stream.
  const std::string dump = head + "\\restrict K1\n\nSELECT 1;\n" + kPgEnd;
  const std::string fed = "\\restrict OURS\n" + head + "\n\nSELECT 1;\n" + kPgEnd;
  testing::TempDir dir;
  for (const bool gzipped : {false, true}) {
    SCOPED_TRACE(gzipped);
    const auto path = write_file(dir, gzipped ? gzip_member(dump) : dump);
    RestoreFile file(path);
    check(file, Dialect::Psql, "shop", gzipped);
    CheckedFeed feed(file, gzipped, "OURS");
    EXPECT_EQ(drain(feed), fed);
  }
  const auto a = fresh_restrict_key();
  const auto b = fresh_restrict_key();
  EXPECT_EQ(a.size(), 32u);
  EXPECT_NE(a, b);
  // The cast matters because `isalnum` is undefined for negative values, which a plain char can
  // hold.
  EXPECT_TRUE(std::all_of(a.begin(), a.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }));
}

}  // namespace
}  // namespace quorvelin::providers::backup_restore::restore_script
