/*
 * Feeds literal log lines to a ProgressTracker and checks the reports. The trackers keep their
 * counters between calls, so the expected percentages are running totals and the order of lines
 * matters. Output sizes come from files in a temporary directory, or from a path that does not
 * exist where 0 bytes are expected.
 */
#include "providers/backup_restore/utils/progress.h"

#include <cmath>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "support/test_env.h"

namespace quorvelin::providers::backup_restore {
namespace {

namespace fs = std::filesystem;

TEST(ProgressTracker, SizedObjectsWeighTheBarAndItStopsAt99) {
  testing::TempDir dir;
  std::ofstream(dir / "out.dump") << std::string(1234, 'x');
  ProgressTrackerSetup s;
  s.marker = "dumping contents of table";
  s.output_path = (dir / "out.dump").string();
  s.sizes = {{"public.a", 100}, {"public.b", 300}};
  s.total = 400;
  s.objects_total = 2;
  ProgressTracker t(s);
  const std::string line = "pg_dump: dumping contents of table \"public.b\"";
  auto p = t.record_line(line);
  EXPECT_FLOAT_EQ(p.percent, 75.5f);
  EXPECT_EQ(p.objects_completed, 1u);
  EXPECT_EQ(p.objects_total, 2u);
  EXPECT_EQ(p.current_object, line);
  EXPECT_EQ(p.bytes_processed, 1234u);
  // No marker in this line, so the percentage stays where it was.
  EXPECT_FLOAT_EQ(t.record_line("pg_dump: reading schemas").percent, 75.5f);
  // A repeated object is weighed again: 600 of 400 would give 146, which the cap turns into 99.
  EXPECT_FLOAT_EQ(t.record_line(line).percent, 99.0f);
  // The closing quote is missing, so no name is found, yet the line is counted; that makes the 3
  // objects expected below.
  EXPECT_FLOAT_EQ(t.record_line("pg_dump: dumping contents of table \"public.a").percent, 99.0f);
  EXPECT_EQ(t.record_line("x").objects_completed, 3u);
}

TEST(ProgressTracker, WithoutEstimatesTheCountAloneMovesTheBar) {
  ProgressTrackerSetup s;
  s.marker = "Retrieving table structure for table";
  s.rule = NameRule::Backticked;
  s.output_path = "/nonexistent/out.sql";
  ProgressTracker t(s);
  const std::string line = "-- Retrieving table structure for table `t`...";
  // These are 99 * (1 - 1/d) for d = 1.3, 1.6 and 1.9, after one, two and three objects.
  const float expected[] = {22.846153f, 37.125f, 46.894737f};
  for (float e : expected) EXPECT_NEAR(t.record_line(line).percent, e, 1e-4);
  auto p = t.record_line("other");
  // With no known object total the field stays unset, and its key is left out of the JSON instead
  // of appearing as 0.
  EXPECT_FALSE(p.objects_total);
  EXPECT_EQ(p.bytes_processed, 0u);
  EXPECT_EQ(p.to_json().contains("objectsTotal"), false);
}

// mariadb-dump 10.11 names the table without backticks; either form weighs it.
TEST(ProgressTracker, BacktickRuleAlsoReadsABareName) {
  ProgressTrackerSetup s;
  s.marker = "Retrieving table structure for table";
  s.rule = NameRule::Backticked;
  s.output_path = "/nonexistent/out.sql";
  s.sizes = {{"sbtest1", 100}, {"odd name", 100}, {"q", 200}};
  s.total = 400;
  ProgressTracker t(s);
  // The sums run on from row to row: 100, 200, then 400 of 400 give 28.5, 52 and 99. The last row
  // contains the marker but no space after it, so it names no table and adds nothing.
  const std::pair<const char*, float> rows[] = {
      {"-- Retrieving table structure for table sbtest1...", 28.5f},
      {"-- Retrieving table structure for table odd name...", 52.0f},
      {"-- Retrieving table structure for table `q`...", 99.0f},
      {"-- Retrieving table structure for tablexyz...", 99.0f},
  };
  for (const auto& [line, percent] : rows) EXPECT_FLOAT_EQ(t.record_line(line).percent, percent) << line;
}

TEST(ProgressTracker, PrefixRuleAndDirectoryOutputs) {
  testing::TempDir dir;
  fs::create_directories(dir / "out" / "mydb");
  // Only these 5 bytes are reported; the file one level down is not included.
  std::ofstream(dir / "out" / "top.bson") << "12345";
  std::ofstream(dir / "out" / "mydb" / "inner.bson") << "ignored";
  ProgressTrackerSetup s;
  s.marker = "done dumping";
  s.rule = NameRule::AfterPrefix;
  s.prefix = "done dumping ";
  s.output_path = (dir / "out").string();
  s.output_is_directory = true;
  s.sizes = {{"system.views", 10}, {"c", 10}};
  s.total = 20;
  ProgressTracker t(s);
  // The prefix may stand after a timestamp, and the name ends at the next space. Without its
  // database it is "system.views", so 10 of 20 gives 0.5 * 94 + 5 = 52.
  auto p = t.record_line("2024-01-01T00:00:00 done dumping mydb.system.views (10 documents)");
  EXPECT_FLOAT_EQ(p.percent, 52.0f);
  EXPECT_EQ(p.bytes_processed, 5u);
}

}  // namespace
}  // namespace quorvelin::providers::backup_restore
