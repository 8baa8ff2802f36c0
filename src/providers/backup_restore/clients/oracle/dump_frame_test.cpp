/*
 * Checks the dump framing from both sides: the exact bytes that write_frame produces, the round
 * trip through read_frames, and the error text for each kind of damage. StringOutput gathers the
 * written bytes in memory, so no test touches a file. The damage cases are built by hand as raw
 * text, since write_frame cannot produce a wrong count.
 */
#include "providers/backup_restore/clients/oracle/dump_frame.h"

#include <gtest/gtest.h>

namespace quorvelin::providers::backup_restore::oracle_dump {
namespace {

struct StringOutput final : DumpOutput {
  std::string bytes;
  void write(std::string_view b) override { bytes.append(b); }
};

// Builds a whole dump, header first, the way a backup does.
std::string framed(std::initializer_list<std::string_view> statements) {
  StringOutput out;
  out.write(kHeader);
  for (auto s : statements) write_frame(out, s);
  return out.bytes;
}

TEST(OracleDumpFrames, FramesCarryTheByteCountAndNothingElse) {
  // The counts are bytes, not characters: the last statement has 38 characters, but é takes two
  // bytes in UTF-8, which gives 39. The empty statement still gets a frame, with a zero count and
  // its own line feed.
  EXPECT_EQ(framed({"COMMIT", "", "INSERT INTO \"A\".\"T\" (\"N\") VALUES ('é')"}),
            std::string(kHeader) +
                "--@@ORA-STMT bytes=6\nCOMMIT\n"
                "--@@ORA-STMT bytes=0\n\n"
                "--@@ORA-STMT bytes=39\nINSERT INTO \"A\".\"T\" (\"N\") VALUES ('é')\n");
}

TEST(OracleDumpFrames, BodiesComeBackByteForByteWhateverTheyHold) {
  // The second body holds a marker with a false count. It must come back as plain text, because
  // the reader jumps over a body by its length and does not search it.
  const std::vector<std::string> statements{
      "INSERT INTO \"HR\".\"T\" (\"V\") VALUES ('line one\nline two')",
      "INSERT INTO \"HR\".\"T\" (\"V\") VALUES ('--@@ORA-STMT bytes=99\n')",
      "INSERT INTO \"HR\".\"T\" (\"V\") VALUES ('O''Brien', N'Ünïcode ✓')",
      "",
      "\n",
      "COMMIT",
  };
  StringOutput out;
  out.write(kHeader);
  for (const auto& s : statements) write_frame(out, s);
  auto read = read_frames(out.bytes);
  ASSERT_TRUE(std::holds_alternative<std::vector<std::string>>(read)) << std::get<std::string>(read);
  EXPECT_EQ(std::get<std::vector<std::string>>(read), statements);
}

TEST(OracleDumpFrames, TextWithoutAnyFrameIsAnEmptyList) {
  // A file without a marker is not an error at this level, even when it is a plain SQL script; the
  // restore turns the empty list into a refusal of its own.
  for (std::string_view file : {std::string_view(""), std::string_view("short"), kHeader,
                                std::string_view("CREATE TABLE t (id NUMBER);\nINSERT INTO t VALUES (1);\n")}) {
    auto read = read_frames(file);
    ASSERT_TRUE(std::holds_alternative<std::vector<std::string>>(read)) << file;
    EXPECT_TRUE(std::get<std::vector<std::string>>(read).empty()) << file;
  }
}

TEST(OracleDumpFrames, DamagedDumpsAreRefusedWithTheirReason) {
  // One good frame stands first in most cases, which shows that a later fault rejects the whole
  // dump and not just its tail.
  const std::string head = std::string(kHeader) + "--@@ORA-STMT bytes=6\nCOMMIT\n";
  const std::string between =
      "dump: unexpected bytes between framed statements (not a Quorvelin Oracle dump, or it is corrupt)";
  struct Case {
    const char* what;
    std::string file;
    const char* error;
  };
  // The counts sit right at the edges. 18446744073709551616 is 2^64, one more than the length can
  // hold. With a count of 7, "COMMIT" takes its line feed into the body and none is left to end
  // the frame; with 8, one byte more is asked for than the file has. The bytes ED A0 80 would
  // encode the surrogate U+D800, which UTF-8 forbids. The literal before "B" is split because B
  // would otherwise be read as part of the hex escape.
  const std::vector<Case> cases{
      {"an extra line feed after the last frame", head + "\n", between.c_str()},
      {"a trailing comment", head + "-- end\n", between.c_str()},
      {"a blank line between frames", head + "\n--@@ORA-STMT bytes=6\nCOMMIT\n", between.c_str()},
      {"a cut marker", head + "--@@ORA-STMT", between.c_str()},
      {"no count", head + "--@@ORA-STMT bytes=\nCOMMIT\n", "dump: statement header has no byte count"},
      {"a signed count", head + "--@@ORA-STMT bytes=-6\nCOMMIT\n", "dump: statement header has no byte count"},
      {"the marker ends the file", head + "--@@ORA-STMT bytes=", "dump: statement header has no byte count"},
      {"a count past 64 bits", head + "--@@ORA-STMT bytes=18446744073709551616\nCOMMIT\n",
       "dump: unparseable statement length"},
      {"CRLF line ends", std::string(kHeader) + "--@@ORA-STMT bytes=6\r\nCOMMIT\r\n",
       "dump: statement header missing newline"},
      {"digits end the file", head + "--@@ORA-STMT bytes=6", "dump: statement header missing newline"},
      {"a blank after the count", head + "--@@ORA-STMT bytes=6 \nCOMMIT\n", "dump: statement header missing newline"},
      {"a truncated body", head + "--@@ORA-STMT bytes=60\nINSERT INTO", "dump: truncated statement body"},
      {"a count that swallows the last line feed", std::string(kHeader) + "--@@ORA-STMT bytes=7\nCOMMIT\n",
       "dump: statement body missing trailing newline"},
      {"a count two too large on the last frame", std::string(kHeader) + "--@@ORA-STMT bytes=8\nCOMMIT\n",
       "dump: truncated statement body"},
      {"a count one too large on an earlier frame",
       std::string(kHeader) + "--@@ORA-STMT bytes=7\nCOMMIT\n--@@ORA-STMT bytes=6\nCOMMIT\n",
       "dump: statement body missing trailing newline"},
      {"a count one too small", std::string(kHeader) + "--@@ORA-STMT bytes=5\nCOMMIT\n",
       "dump: statement body missing trailing newline"},
      {"a body that is not UTF-8", head + "--@@ORA-STMT bytes=4\nA\xff\xfe" "B\n", "dump: non-utf8 statement body"},
      {"a surrogate in the body", head + "--@@ORA-STMT bytes=3\n\xed\xa0\x80\n", "dump: non-utf8 statement body"},
  };
  for (const auto& c : cases) {
    auto read = read_frames(c.file);
    ASSERT_TRUE(std::holds_alternative<std::string>(read)) << c.what;
    EXPECT_EQ(std::get<std::string>(read), c.error) << c.what;
  }
}

TEST(OracleDumpFrames, TextBeforeTheFirstMarkerIsIgnoredAndLeadingZerosAreRead) {
  auto read = read_frames("any preface at all\n--@@ORA-STMT bytes=006\nCOMMIT\n");
  ASSERT_TRUE(std::holds_alternative<std::vector<std::string>>(read));
  EXPECT_EQ(std::get<std::vector<std::string>>(read), std::vector<std::string>{"COMMIT"});
}

}  // namespace
}  // namespace quorvelin::providers::backup_restore::oracle_dump
