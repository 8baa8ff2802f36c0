// The adversarial corpus gets its verdicts, and the verdict properties hold on the
// corpus and on a bounded, seeded run of its mutants (the libFuzzer target runs
// the same properties longer by hand).
#include <gtest/gtest.h>

#include "support/classifier_properties.h"
#include "support/sql_mutations.h"
#include "support/statement_checks_corpus.h"

namespace quorvelin::services::assistant::dialects {
namespace {

using domain::DatabaseType;
namespace corpus = testing::statement_checks;

// One dialect can serve several engines: Postgres gives PostgreSQL, CockroachDB and Redshift.
// Engines whose profile has no dialect never match, since an empty optional is unequal to every
// value.
std::vector<DatabaseType> types_of(domain::SqlDialect dialect) {
  std::vector<DatabaseType> out;
  for (DatabaseType t : domain::all_database_types()) {
    if (engine_profile(t).dialect == dialect) out.push_back(t);
  }
  return out;
}

TEST(StatementChecksCorpus, EveryRowGetsItsVerdict) {
  auto rows = corpus::adversarial_corpus();
  auto extra = corpus::engine_accepts_rows();
  auto gaps = corpus::known_gap_rows();
  // All three row sets go through the same loop, each row compared with the verdict it carries, on
  // every engine of its dialect.
  rows.insert(rows.end(), extra.begin(), extra.end());
  rows.insert(rows.end(), gaps.begin(), gaps.end());
  for (const auto& row : rows) {
    for (DatabaseType type : types_of(row.dialect)) {
      StatementVerdict v = classifier_for(type)->classify(row.text);
      // Names are compared instead of the enum values, so a failure prints readable verdicts.
      EXPECT_EQ(verdict_kind_name(v.kind), verdict_kind_name(row.verdict))
          << domain::wire_name(type) << ": " << row.text << " -> " << v.reason;
    }
  }
}

TEST(StatementChecksCorpus, PropertiesHoldOnSeededMutants) {
  testing::SqlMutator mutator(7);
  for (const auto& row : corpus::adversarial_corpus()) {
    for (DatabaseType type : types_of(row.dialect)) {
      EXPECT_EQ(testing::classifier_property_failure(type, row.text), "") << row.text;
    }
    // The row itself is checked on every engine of the dialect, but its 60 mutants only on the
    // first, which keeps the run short. front() needs the dialect to have at least one engine.
    DatabaseType type = types_of(row.dialect).front();
    for (const auto& m : mutator.mutants(row.text, 60)) {
      EXPECT_EQ(testing::classifier_property_failure(type, m), "") << m;
    }
  }
}

TEST(StatementChecksCorpus, LargeAndDeepTextsEndInAVerdict) {
  std::string big = "SELECT a FROM t WHERE b IN (";
  while (big.size() < 1024 * 1024) big += "'x', ";
  // The loop leaves a trailing comma and space, so this last item closes the list into a valid
  // statement.
  big += "'y')";
  for (auto type : {DatabaseType::Postgresql, DatabaseType::Mysql, DatabaseType::Sqlite, DatabaseType::Mssql,
                    DatabaseType::Clickhouse, DatabaseType::Oracle}) {
    auto classifier = classifier_for(type);
    // A megabyte of one statement still parses as a read.
    StatementVerdict v = classifier->classify(big);
    EXPECT_TRUE(v.is_read()) << domain::wire_name(type) << ": " << v.reason;
    // Each text is about 1,048,576 characters long: open parentheses, a string that never closes,
    // a comment that never closes, bare semicolons, and NUL bytes. The count-and-character
    // constructor is needed for the last, as a literal would end at its first NUL.
    for (const std::string& text : {std::string(1 << 20, '('), "SELECT '" + std::string(1 << 20, 'x'),
                                    "SELECT /*" + std::string(1 << 20, '*'), std::string(1 << 20, ';'),
                                    std::string(1 << 20, '\0')}) {
      EXPECT_EQ(classifier->classify(text).kind, VerdictKind::Blocked) << domain::wire_name(type);
    }
  }
}

}  // namespace
}  // namespace quorvelin::services::assistant::dialects
