// Rows inserted through one prepared one-row statement stepped per row: each
// row binds its own values, and the run is all or nothing like the multi-row
// INSERT it stands for, in autocommit, inside an open transaction and when
// cancelled.
#include <thread>

#include "sqlite_fixture.h"

namespace quorvelin::providers::sqlite {
namespace {

using domain::ParamList;
using domain::ParamValue;
using lib::ErrorCode;

std::string column_text(const domain::QueryResult& result) {
  std::string out;
  for (std::size_t r = 0; r < result.rows.size(); ++r) {
    out += (r == 0 ? "" : "; ") + std::string(result.rows.at(r).at(0).text());
  }
  return out;
}

TEST_F(SqliteFileTest, InsertRowsBindEachRowsOwnValues) {
  write("CREATE TABLE k (i INTEGER, r REAL, t TEXT, b BLOB, n)");
  ParamList values{std::int64_t{1},  0.5,       std::string("a"),  std::vector<std::uint8_t>{0, 1, 2}, ParamValue{},
                   ParamValue{},     ParamValue{}, ParamValue{},   ParamValue{},                       std::string("x"),
                   INT64_MAX,        -1e300,    std::string(""),   std::vector<std::uint8_t>{},        2.5,
                   true,             std::int32_t{-7}, std::string("it's \"q\""), std::vector<std::uint8_t>{255}, std::int64_t{0}};
  EXPECT_EQ(provider_->execute_insert_rows_tracked("ins", R"(INSERT INTO "k" ("i", "r", "t", "b", "n") VALUES (?, ?, ?, ?, ?))",
                                                   std::move(values), 5),
            4u);
  EXPECT_EQ(column_text(read("SELECT quote(i) || '|' || quote(r) || '|' || quote(t) || '|' || quote(b) || '|' || "
                             "quote(n) FROM k ORDER BY rowid")),
            "1|0.5|'a'|X'000102'|NULL; NULL|NULL|NULL|NULL|'x'; 9223372036854775807|-1.0e+300|''|X''|2.5; "
            "1|-7.0|'it''s \"q\"'|X'FF'|0");
  EXPECT_FALSE(provider_->is_in_transaction());
}

TEST_F(SqliteFileTest, InsertRowsAreAllOrNothing) {
  write("CREATE TABLE s (id INTEGER PRIMARY KEY, name TEXT NOT NULL)");
  const std::string insert = R"(INSERT INTO "s" ("id", "name") VALUES (?, ?))";
  auto rows = [](std::initializer_list<std::pair<std::int64_t, std::optional<std::string>>> list) {
    ParamList out;
    for (const auto& [id, name] : list) {
      out.emplace_back(id);
      out.push_back(name ? ParamValue(*name) : ParamValue{});
    }
    return out;
  };
  // In autocommit: the third row fails, the two before it are taken back.
  auto e = error_of([&] {
    provider_->execute_insert_rows_tracked("a", insert, rows({{1, "a"}, {2, "b"}, {3, std::nullopt}, {4, "d"}}), 2);
  });
  EXPECT_TRUE(e.is(ErrorCode::QUERY_004)) << e.code();
  EXPECT_EQ(e.message(), "Failed to execute update: NOT NULL constraint failed: s.name");
  EXPECT_EQ(column_text(read("SELECT CAST(count(*) AS TEXT) FROM s")), "0");
  EXPECT_FALSE(provider_->is_in_transaction());

  // Inside the user's transaction: only the run is undone, the transaction and
  // what it wrote before stay.
  provider_->begin_transaction();
  write("INSERT INTO s VALUES (10, 'kept')");
  e = error_of([&] { provider_->execute_insert_rows_tracked("b", insert, rows({{11, "x"}, {10, "dup"}}), 2); });
  EXPECT_NE(e.message().find("UNIQUE constraint failed"), std::string::npos) << e.message();
  EXPECT_TRUE(provider_->is_in_transaction());
  EXPECT_EQ(provider_->execute_insert_rows_tracked("c", insert, rows({{11, "x"}, {12, "y"}}), 2), 2u);
  provider_->commit_transaction();
  EXPECT_EQ(column_text(read("SELECT group_concat(id || name, ',') FROM s")), "10kept,11x,12y");

  // Texts that cannot stand for rows are refused before anything runs.
  struct Misuse {
    std::string sql;
    ParamList values;
    std::size_t per_row;
    std::string message;
  };
  const Misuse misuses[] = {
      {insert, rows({{20, "a"}}), 3, "Failed to execute update: 2 values do not make rows of 3"},
      {insert, rows({{20, "a"}}), 0, "Failed to execute update: 2 values do not make rows of 0"},
      {"SELECT ?, ?", rows({{20, "a"}}), 2,
       "Failed to execute update: Rows can only be inserted by a statement that writes"},
      {insert + "; DELETE FROM s", rows({{20, "a"}}), 2,
       "Failed to execute update: Rows can only be inserted by a text of one statement"},
      {R"(INSERT INTO "s" ("id") VALUES (?))", rows({{20, "a"}}), 2,
       "Failed to execute update: Wrong number of parameters passed to query. Got 2, needed 1"},
  };
  for (const auto& m : misuses) {
    SCOPED_TRACE(m.sql);
    e = error_of([&] { provider_->execute_insert_rows_tracked("m", m.sql, m.values, m.per_row); });
    EXPECT_EQ(e.message(), m.message);
    EXPECT_FALSE(provider_->is_in_transaction());
  }
  EXPECT_EQ(column_text(read("SELECT CAST(count(*) AS TEXT) FROM s")), "3");
}

// An import's batches on a connection of their own: one transaction that only
// commit() keeps, while the provider's connection sees none of it and stays out
// of a transaction; a refused row names its place and takes back its batch only.
TEST_F(SqliteFileTest, InsertBatchesHoldOneTransactionOfTheirOwn) {
  write("CREATE TABLE s (id INTEGER PRIMARY KEY, name TEXT NOT NULL)");
  const std::string insert = R"(INSERT INTO "s" ("id", "name") VALUES (?, ?))";
  const std::string swapped = R"(INSERT INTO "s" ("name", "id") VALUES (?, ?))";
  auto count = [&] { return column_text(read("SELECT CAST(count(*) AS TEXT) FROM s")); };
  auto batches = provider_->open_insert_batches();
  ASSERT_TRUE(batches);
  EXPECT_EQ(batches->insert_rows(insert, ParamList{std::int64_t{1}, std::string("a"), std::int64_t{2}, std::string("b")}, 2),
            2u);
  EXPECT_EQ(count(), "0") << "not committed yet";
  EXPECT_FALSE(provider_->is_in_transaction());
  // Another statement text; its second row is refused, and only its rows go back.
  auto e = error_of([&] {
    batches->insert_rows(swapped, ParamList{std::string("c"), std::int64_t{3}, ParamValue{}, std::int64_t{4}}, 2);
  });
  EXPECT_TRUE(e.is(ErrorCode::QUERY_004)) << e.code();
  EXPECT_EQ(e.message(), "Failed to execute update: NOT NULL constraint failed: s.name");
  EXPECT_EQ(e.context_value(domain::QueryPort::kRefusedRow), "1");
  EXPECT_EQ(batches->insert_rows(insert, ParamList{std::int64_t{5}, std::string("e")}, 2), 1u);
  batches->commit();
  EXPECT_EQ(column_text(read("SELECT group_concat(id || name) FROM s")), "1a,2b,5e");

  // Dropped uncommitted, nothing of it stays.
  batches = provider_->open_insert_batches();
  ASSERT_TRUE(batches);
  EXPECT_EQ(batches->insert_rows(insert, ParamList{std::int64_t{6}, std::string("f")}, 2), 1u);
  batches.reset();
  EXPECT_EQ(count(), "3");

  // A tab's open transaction keeps the writes in it: none offered then.
  provider_->begin_transaction();
  EXPECT_FALSE(provider_->open_insert_batches());
  provider_->rollback_transaction();
  EXPECT_TRUE(provider_->open_insert_batches());
}

TEST_F(SqliteFileTest, CancelledInsertRowsWriteNothingAndLeaveNoTransaction) {
  write("CREATE TABLE c (id INTEGER PRIMARY KEY, v TEXT)");
  // Half-way through, a trigger computes for minutes, so the run cannot end
  // before the cancel lands however fast the rows before it go in.
  write("CREATE TRIGGER c_slow BEFORE INSERT ON c WHEN NEW.id = 200000 BEGIN "
        "SELECT count(*) FROM (WITH RECURSIVE r(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM r LIMIT 10000000000) "
        "SELECT x FROM r); END");
  ParamList values;
  constexpr std::int64_t kRows = 400000;
  for (std::int64_t i = 1; i <= kRows; ++i) {
    values.emplace_back(i);
    values.emplace_back(std::string("value ") + std::to_string(i));
  }
  std::thread cancel([this] {
    const auto& gate = provider_->cancel_gate();
    while (true) {
      {
        std::scoped_lock lock(gate.parts()->state_mutex);
        if (gate.parts()->state.current == "long") break;
      }
      std::this_thread::yield();
    }
    provider_->cancel_query("long");
  });
  auto e = error_of([&] {
    provider_->execute_insert_rows_tracked("long", R"(INSERT INTO "c" ("id", "v") VALUES (?, ?))", std::move(values),
                                           2);
  });
  cancel.join();
  EXPECT_TRUE(e.is(ErrorCode::QUERY_002)) << e.code() << " " << e.message();
  EXPECT_EQ(column_text(read("SELECT CAST(count(*) AS TEXT) FROM c")), "0");
  EXPECT_FALSE(provider_->is_in_transaction());
  // The connection takes the next run as usual.
  ParamList one{std::int64_t{1}, std::string("after")};
  EXPECT_EQ(provider_->execute_insert_rows_tracked("next", R"(INSERT INTO "c" ("id", "v") VALUES (?, ?))",
                                                   std::move(one), 2),
            1u);
  EXPECT_EQ(column_text(read("SELECT v FROM c")), "after");
}

}  // namespace
}  // namespace quorvelin::providers::sqlite
