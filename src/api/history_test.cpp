// The history_ commands through the dispatcher on a real store file; the sqlite3
// shell plants rows (old, damaged, from outside clients) the commands cannot write.
#include <sqlite3.h>

#include <algorithm>
#include <sstream>
#include <tuple>

#include <gtest/gtest.h>

#include "base/store/sqlite_statement.h"
#include "services/history/service.h"
#include "support/store_commands.h"

namespace quorvelin::api {

// Runs the history commands against a real store and checks both their answers and the rows they
// leave. The registering function is declared by hand and given to the store harness, through
// which ok(), fails() and add() send commands. plant() and the shell write rows directly, for
// times, statuses and damage that the commands do not accept. Several tests compare two ways to
// one result, such as cursor pages with offset pages, or kept counts with an aggregate over the
// rows.
void register_history_commands(lib::CommandTable& table);

namespace {

using lib::Json;
using Answer = testing::CommandAnswer;

class HistoryCommands : public ::testing::Test {
 protected:
  // History rows refer to a connection by foreign key, so both must exist before any entry is
  // written.
  void SetUp() override {
    store.add_connection("c1");
    store.add_connection("c2");
  }
  // Uses EXPECT because gtest's ASSERT macros need a function returning void. After a failure the
  // body is still returned and the test goes on.
  Json ok(const std::string& cmd, Json args = Json::object()) {
    auto a = store.call(cmd, std::move(args));
    EXPECT_EQ(a.kind, Answer::Ok) << cmd << ": " << a.text;
    return a.body;
  }
  // A failed ASSERT leaves only this helper; the calling test continues.
  void fails(const std::string& cmd, Json args, const std::string& code, const std::string& message) {
    auto a = store.call(cmd, std::move(args));
    ASSERT_EQ(a.kind, Answer::Err) << cmd << ": " << a.text;
    EXPECT_EQ(a.body["code"], code) << cmd;
    EXPECT_EQ(a.body["message"], message) << cmd;
  }
  // The members of `extra` are merged over the basic entry, so they can add to it or replace what
  // is there.
  Json add(const std::string& conn, const std::string& sql, Json extra = Json::object()) {
    Json entry = {{"connectionId", conn}, {"database", "main"}, {"query", sql}};
    entry.update(extra);
    return ok("history_add_entry", {{"entry", entry}});
  }
  // A row at a fixed time, written by the shell.
  void plant(int id, const std::string& conn, const std::string& sql, const std::string& at,
             const std::string& status = "success", const std::string& duration = "1",
             const std::string& origin = "NULL, NULL, NULL, NULL") {
    // The insert names no columns, so the values must follow the table's own order. They are
    // pasted in as SQL text: a quote inside `sql` has to be doubled by the caller, and `duration`
    // and `origin` are raw SQL, so a text duration brings its own quotes.
    store.shell("INSERT INTO history VALUES (" + std::to_string(id) + ", '" + conn + "', '" + sql + "', '" + status +
                "', " + duration + ", NULL, NULL, '" + at + "', " + origin + ", NULL);");
  }
  std::vector<std::string> queries(const Json& list) {
    std::vector<std::string> out;
    for (const auto& e : list) out.push_back(e["query"]);
    return out;
  }
  // Gives the shell's output as it is, with the newline, which is why the tests compare with "1\n"
  // and not with a number.
  std::string count() { return store.shell("SELECT COUNT(*) FROM history;"); }

  testing::StoreCommands store{{&register_history_commands}};
};

TEST_F(HistoryCommands, AddEntryStoresTheStoredFormAndAnswersTheEntry) {
  const Json e = add("c1", "SELECT 1");
  // The entry was sent with "main", but the database is not stored and comes back empty.
  EXPECT_EQ(e["database"], "");
  EXPECT_EQ(e["executionTime"], 0);
  EXPECT_EQ(e["status"], "success");
  // Values that were not given are left out of the entry, not sent as null.
  for (const char* key : {"rowCount", "error", "origin", "memoryUsage"}) EXPECT_FALSE(e.contains(key)) << key;
  std::string at = e["executedAt"];
  // The store writes a space between date and time where the answer has a "T", at index 10 of the
  // text. Putting the space back gives the stored text that the shell query is compared with.
  EXPECT_EQ(at[10], 'T');
  EXPECT_TRUE(at.ends_with("+00:00")) << at;
  at[10] = ' ';
  EXPECT_EQ(store.shell("SELECT id, status, duration_ms, executed_at FROM history;"),
            e["id"].get<std::string>() + "|success|0|" + at + "\n");

  const Json full = add("c1", "x", {{"executionTime", 12}, {"rowCount", 3}, {"status", "timeout"}, {"error", "slow"}});
  EXPECT_EQ(full["rowCount"], 3);
  EXPECT_EQ(full["status"], "timeout");
  EXPECT_EQ(full["error"], "slow");

  struct Bad {
    Json entry;
    const char* text;
  };
  // These fail in decoding, so the answer is plain text and nothing is stored. A null status is
  // refused even though the status may be left out, and 1.5 is refused because durations are whole
  // numbers.
  const Bad bad[] = {
      {{{"connectionId", "c1"}, {"query", "q"}}, "missing field `database`"},
      {{{"connectionId", "c1"}, {"database", ""}, {"query", "q"}, {"status", "failed"}}, "unknown variant `failed`"},
      {{{"connectionId", "c1"}, {"database", ""}, {"query", "q"}, {"status", nullptr}}, "invalid type: null"},
      {{{"connectionId", "c1"}, {"database", ""}, {"query", "q"}, {"executionTime", 1.5}}, "invalid type"},
  };
  for (const auto& b : bad) {
    auto a = store.call("history_add_entry", {{"entry", b.entry}});
    ASSERT_EQ(a.kind, Answer::Text) << b.entry.dump();
    EXPECT_NE(a.text.find(b.text), std::string::npos) << a.text;
  }
  fails("history_add_entry", {{"entry", {{"connectionId", "nope"}, {"database", ""}, {"query", "q"}}}}, "SYS_004",
        "FOREIGN KEY constraint failed");
  // Only the two good entries were stored; the refused ones and the one with an unknown connection
  // left no row.
  EXPECT_EQ(count(), "2\n");
}

// Entries written within the same instant still page as one newest-first sequence:
// every entry on exactly one page, later writes first.
TEST_F(HistoryCommands, PagesOfEntriesWithTheSameTimeCoverEachOnceNewestFirst) {
  std::string rows;
  // With 23 rows on one instant the time cannot order them, so the later id has to come first for
  // the pages to be stable.
  for (int i = 1; i <= 23; ++i) {
    rows += "INSERT INTO history (id, connection_id, sql, status, duration_ms, executed_at) VALUES (" +
            std::to_string(i) + ", 'c1', 'q" + std::to_string(i) + "', 'success', 1, '2099-01-01 00:00:00+00:00');";
  }
  store.shell(rows);
  std::vector<std::string> seen;
  // Six pages of 5 are asked for: four full ones, one with the last 3 entries, and an empty one
  // past the end.
  for (int offset = 0; offset < 30; offset += 5) {
    for (auto& q : queries(ok("history_list", {{"connectionId", "c1"}, {"limit", 5}, {"offset", offset}}))) {
      seen.push_back(q);
    }
  }
  std::vector<std::string> expected;
  for (int i = 23; i >= 1; --i) expected.push_back("q" + std::to_string(i));
  EXPECT_EQ(seen, expected);
}

// The keyset pages walk the same sequence as the offset pages: each entry once,
// newest first, across a run of entries sharing one time, times stored in a form
// the answer writes differently (the cursor holds the stored text), and pages that
// end exactly on the last entry.
TEST_F(HistoryCommands, KeysetPagesCoverEachEntryOnceInTheOffsetOrder) {
  std::string rows;
  // Gathers the inserts into one text, so that the shell is called once for all rows.
  const auto row = [&rows](int id, const std::string& conn, const std::string& at) {
    rows += "INSERT INTO history (id, connection_id, sql, status, duration_ms, executed_at) VALUES (" +
            std::to_string(id) + ", '" + conn + "', 'q" + std::to_string(id) + "', 'success', 1, '" + at + "');";
  };
  for (int i = 1; i <= 40; ++i) {
    // Ids out of time order, a block of 23 on one instant, others a half second
    // later in the store's short form, and another connection's rows between.
    const std::string at = i % 7 == 0 ? "2099-01-01 00:00:00.5+00:00"
                           : i % 3 == 0 ? "2099-01-02 00:00:00+00:00"
                                        : "2099-01-01 00:00:00+00:00";
    // Every fifth row goes to c2: 8 of 40, which leaves 32 for c1.
    row(i, i % 5 == 0 ? "c2" : "c1", at);
  }
  store.shell(rows);
  const auto whole = queries(ok("history_list", {{"connectionId", "c1"}, {"limit", 1000}}));
  ASSERT_EQ(whole.size(), 32u);
  // Limits of 1, 8 and 32 divide the 32 entries exactly, 5 leaves 2 for the last page, and 33 is
  // more than there is.
  for (const int limit : {1, 5, 8, 32, 33}) {
    SCOPED_TRACE(limit);
    std::vector<std::string> seen;
    std::string after;
    int pages = 0;
    for (;;) {
      // A cursor that did not move forward would loop for ever. The smallest limit needs 32 pages,
      // well under this bound.
      ASSERT_LT(++pages, 100) << "paging does not end";
      const Json page = ok("history_list", {{"connectionId", "c1"}, {"limit", limit}, {"after", after}});
      for (auto& q : queries(page["entries"])) seen.push_back(q);
      const auto offset_page = queries(
          ok("history_list", {{"connectionId", "c1"}, {"limit", limit}, {"offset", (pages - 1) * limit}}));
      EXPECT_EQ(queries(page["entries"]), offset_page) << "page " << pages;
      if (page["next"].is_null()) {
        // The last page holds what is left, full or not, and is never empty after
        // a cursor: no cursor points past the last entry.
        EXPECT_LE(page["entries"].size(), static_cast<std::size_t>(limit));
        EXPECT_EQ(seen.size(), whole.size());
        break;
      }
      EXPECT_EQ(page["entries"].size(), static_cast<std::size_t>(limit));
      // A cursor promises at least one more entry, so the entries seen so far must be fewer than
      // all.
      EXPECT_LT(seen.size(), whole.size()) << "a cursor after the last entry";
      after = page["next"];
    }
    EXPECT_EQ(seen, whole);
    // The division rounds up: a limit of 5 gives (32 + 4) / 5 = 7 pages, and 8 gives 39 / 8 = 4,
    // with no empty page at the end.
    EXPECT_EQ(pages, (static_cast<int>(whole.size()) + limit - 1) / limit);
  }
  // A connection without history, known or not, answers an empty last page and no error.
  EXPECT_EQ(ok("history_list", {{"connectionId", "none"}, {"after", ""}}),
            (Json{{"entries", Json::array()}, {"next", nullptr}}));

  // In turn: no separator, no id before it, an id alone, a letter after the digits, and an id too
  // large for 64 bits.
  for (const char* bad : {"x", ":2099", "12", "1x:2099-01-01", "99999999999999999999:a"}) {
    fails("history_list", {{"connectionId", "c1"}, {"after", bad}}, "VALID_001", "Invalid history cursor");
  }
  // An empty "after" already chooses paging by cursor, so the offset is refused even for the
  // newest page.
  fails("history_list", {{"connectionId", "c1"}, {"after", ""}, {"offset", 5}}, "VALID_001",
        "offset cannot be used with after");
}

// Every other view pages by keyset too: every connection's history, and a search of
// one connection's or of every connection's. Their pages, across the run of entries
// sharing one time, walk the order of the whole list of every connection (read the
// old way, in one call) filtered as the view filters: each entry once, each page
// but the last full.
TEST_F(HistoryCommands, KeysetPagesOfEveryViewCoverEachEntryOnce) {
  std::string rows;
  for (int i = 1; i <= 40; ++i) {
    const std::string at = i % 7 == 0 ? "2099-01-01 00:00:00.5+00:00"
                           : i % 3 == 0 ? "2099-01-02 00:00:00+00:00"
                                        : "2099-01-01 00:00:00+00:00";
    rows += "INSERT INTO history (id, connection_id, sql, status, duration_ms, executed_at) VALUES (" +
            std::to_string(i) + ", '" + (i % 5 == 0 ? "c2" : "c1") + "', 'q" + std::to_string(i) +
            "', 'success', 1, '" + at + "');";
  }
  store.shell(rows);
  // Read without "after", so the order that the pages are checked against does not come from the
  // cursor code.
  const Json every = ok("history_list_recent", {{"limit", 1000}});
  ASSERT_EQ(every.size(), 40u);

  struct View {
    const char* cmd;
    Json args;
    const char* connection;  // the entries' connection, or every one
    const char* holds;       // what the entries' statements hold, lower-cased
  };
  // "Q1" must find q1 and q10 to q19 whatever the case: 11 entries, or 9 in c1, since q10 and q15
  // belong to c2. The last view finds nothing, to cover paging over an empty result.
  const View views[] = {
      {"history_list_recent", Json::object(), nullptr, ""},
      {"history_search", {{"searchTerm", "Q1"}}, nullptr, "q1"},
      {"history_search", {{"connectionId", "c1"}, {"searchTerm", "Q1"}}, "c1", "q1"},
      {"history_search", {{"connectionId", "c2"}, {"searchTerm", "q"}}, "c2", "q"},
      {"history_search", {{"searchTerm", "nothing"}}, nullptr, "nothing"},
  };
  for (const View& view : views) {
    SCOPED_TRACE(std::string(view.cmd) + " " + view.args.dump());
    std::vector<std::string> expected;
    for (const auto& e : every) {
      const std::string q = e["query"];
      if ((view.connection == nullptr || e["connectionId"] == view.connection) &&
          q.find(view.holds) != std::string::npos) {
        expected.push_back(q);
      }
    }
    // The last two limits follow the number of matches: one page that is exactly full and must
    // give no cursor, and one with a place to spare.
    for (const std::size_t limit : {std::size_t{1}, std::size_t{3}, std::size_t{8}, expected.size(),
                                    expected.size() + 1}) {
      // A view without matches makes its own count a limit of 0, which would also divide by zero
      // in the page count below.
      if (limit == 0) continue;
      SCOPED_TRACE(limit);
      std::vector<std::string> seen;
      std::string after;
      for (int pages = 1;; ++pages) {
        ASSERT_LT(pages, 100) << "paging does not end";
        Json args = view.args;
        args["limit"] = limit;
        args["after"] = after;
        const Json page = ok(view.cmd, args);
        ASSERT_TRUE(page.contains("entries")) << page.dump();
        for (auto& q : queries(page["entries"])) seen.push_back(q);
        if (page["next"].is_null()) {
          EXPECT_LE(page["entries"].size(), limit);
          EXPECT_EQ(seen.size(), expected.size());
          // An empty view still takes one page: with no matches and a limit of 3 the division
          // gives 0, which is raised to 1.
          EXPECT_EQ(pages, std::max<int>(1, static_cast<int>((expected.size() + limit - 1) / limit)));
          break;
        }
        EXPECT_EQ(page["entries"].size(), limit);
        EXPECT_LT(seen.size(), expected.size()) << "a cursor after the last entry";
        after = page["next"];
      }
      EXPECT_EQ(seen, expected);
    }
    // Each view has to check the cursor itself, so the bad one is tried on every command and not
    // only on history_list.
    Json bad = view.args;
    bad["after"] = "12";
    fails(view.cmd, bad, "VALID_001", "Invalid history cursor");
  }
}

TEST_F(HistoryCommands, ListPagesNewestFirstAndRecentSpansConnections) {
  for (int i = 1; i <= 5; ++i) plant(i, "c1", "q" + std::to_string(i), "2099-01-0" + std::to_string(i) + " 00:00:00+00:00");
  plant(6, "c2", "other", "2099-01-09 00:00:00.5+00:00");
  // Newest first the list is q5, q4, q3, q2, q1, so skipping two and taking two gives q3 and q2.
  EXPECT_EQ(queries(ok("history_list", {{"connectionId", "c1"}, {"limit", 2}, {"offset", 2}})),
            (std::vector<std::string>{"q3", "q2"}));
  // An offset equal to the number of entries is past the end and answers an empty list, not an
  // error.
  EXPECT_EQ(ok("history_list", {{"connectionId", "c1"}, {"offset", 5}}), Json::array());
  EXPECT_EQ(ok("history_list", {{"connectionId", "c1"}}).size(), 5u);
  // The largest accepted values together must not overflow on their way to the store.
  EXPECT_EQ(ok("history_list", {{"connectionId", "c1"}, {"limit", 2147483647}, {"offset", 2147483647}}), Json::array());
  const Json recent = ok("history_list_recent", {{"limit", 2}});
  EXPECT_EQ(queries(recent), (std::vector<std::string>{"other", "q5"}));
  // A fraction stored as ".5" is answered with three digits, while a time in whole seconds gets no
  // fraction.
  EXPECT_EQ(recent[0]["executedAt"], "2099-01-09T00:00:00.500+00:00");
  EXPECT_EQ(recent[1]["executedAt"], "2099-01-05T00:00:00+00:00");
  for (const char* key : {"limit", "offset"}) {
    fails("history_list", {{"connectionId", "c1"}, {key, -1}}, "VALID_001", std::string(key) + " must not be negative");
  }
  // One above the 32-bit maximum already fails in decoding and so answers plain text, where -1
  // decodes and gets a coded error.
  EXPECT_EQ(store.call("history_list", {{"connectionId", "c1"}, {"limit", 2147483648LL}}).kind, Answer::Text);
}

TEST_F(HistoryCommands, SearchFoldsCaseOverTheNewestCandidatesOnly) {
  plant(1, "c1", "SELECT 1", "2099-01-01 00:00:00+00:00", "error");
  // The word stands only in the error message, so the search for "needle" below has to come back
  // empty.
  store.shell("UPDATE history SET error_message = 'needle' WHERE id = 1;");
  plant(2, "c1", "école", "2099-01-02 00:00:00+00:00");
  // Ends in the final form of sigma. The capital has one form for both places, so the search for
  // "ΣΑΣ" matches only if the folding deals with the end of a word.
  plant(3, "c1", "σας", "2099-01-03 00:00:00+00:00");
  // Stored as '%_ with one quote. Percent and underscore are wildcards in SQL's LIKE, and here
  // they must match only themselves.
  plant(4, "c1", "''%_", "2099-01-04 00:00:00+00:00");
  // Older than the rest: characters outside ASCII that lower-case into it, beside
  // plain ASCII text, so that a search of ASCII text with an ASCII term (compared
  // letter by letter) and the full mappings must agree.
  plant(5, "c1", "\u212AELVIN", "2098-01-01 00:00:00+00:00");
  // Mixes plain ASCII with a dotted capital I, whose lower case is two characters: "i" and a
  // combining dot.
  plant(6, "c1", "kelvin \u0130D", "2098-01-02 00:00:00+00:00");
  plant(7, "c1", "KELVIN id", "2098-01-03 00:00:00+00:00");
  struct Case {
    const char* term;
    int limit;
    std::vector<std::string> found;
  };
  // The limit of 3 reads only rows 4, 3 and 2, so "select" in row 1 is missed although 100 finds
  // it. The empty term matches every candidate, hence the two newest. "N I" also finds row 6,
  // because the combining dot comes only after the "i".
  const Case cases[] = {
      {"select", 100, {"SELECT 1"}}, {"ÉCOLE", 100, {"école"}}, {"ΣΑΣ", 100, {"σας"}},
      {"needle", 100, {}},           {"select", 3, {}},        {"", 2, {"'%_", "σας"}},
      {"%_", 100, {"'%_"}},
      {"kelvin", 100, {"KELVIN id", "kelvin \u0130D", "\u212AELVIN"}},
      {"\u212A", 100, {"KELVIN id", "kelvin \u0130D", "\u212AELVIN"}},
      {"N I", 100, {"KELVIN id", "kelvin \u0130D"}},
      {"Id", 100, {"KELVIN id"}},  // "İ" lower-cases to "i" and a combining dot
  };
  for (const auto& c : cases) {
    EXPECT_EQ(queries(ok("history_search", {{"connectionId", "c1"}, {"searchTerm", c.term}, {"limit", c.limit}})),
              c.found)
        << c.term;
  }
}

TEST_F(HistoryCommands, DeleteChecksTheIdFirst) {
  plant(5, "c1", "a", "2099-01-01 00:00:00+00:00");
  // Blanks around the number, a sign alone or doubled, a fraction and a number beyond 64 bits are
  // all refused, so no id is read from part of a text.
  for (const char* id : {"abc", "", " 5", "5 ", "+", "-", "++5", "99999999999999999999", "5.0"}) {
    fails("history_delete", {{"id", id}}, "VALID_003", "Invalid history ID");
  }
  EXPECT_EQ(count(), "1\n");
  // The smallest 64-bit number is a valid id, so it gets as far as the lookup and is merely not
  // found.
  fails("history_delete", {{"id", "-9223372036854775808"}}, "RES_001", "History entry not found");
  // A single leading plus is accepted: "+5" deletes row 5, and the second try finds it gone.
  EXPECT_EQ(ok("history_delete", {{"id", "+5"}}), nullptr);
  fails("history_delete", {{"id", "5"}}, "RES_001", "History entry not found");
  EXPECT_EQ(count(), "0\n");

  plant(1, "c1", "a", "2099-01-01 00:00:00+00:00");
  plant(2, "c2", "b", "2099-01-01 00:00:00+00:00");
  EXPECT_EQ(ok("history_clear", {{"connectionId", "c1"}}), nullptr);
  // Clearing a connection without history succeeds, so the caller need not look first.
  EXPECT_EQ(ok("history_clear", {{"connectionId", "none"}}), nullptr);
  EXPECT_EQ(store.shell("SELECT sql FROM history;"), "b\n");
}

TEST_F(HistoryCommands, StatisticsCountStoredStatusTexts) {
  // Without rows the two times are still written as 0.0 and not as null.
  EXPECT_EQ(ok("history_get_statistics", {{"connectionId", "c1"}}).dump(),
            R"({"totalQueries":0,"successfulQueries":0,"failedQueries":0,"averageExecutionTime":0.0,"totalExecutionTime":0.0})");
  plant(1, "c1", "a", "2099-01-01 00:00:00+00:00", "success", "10");
  plant(2, "c1", "b", "2099-01-02 00:00:00+00:00", "cancelled", "25");
  plant(3, "c2", "c", "2099-01-02 00:00:00+00:00", "error", "99");
  // c1 has durations of 10 and 25, so 35 over 2 entries gives 17.5. The cancelled entry counts in
  // the total only, and the c2 row stays out.
  EXPECT_EQ(ok("history_get_statistics", {{"connectionId", "c1"}}).dump(),
            R"({"totalQueries":2,"successfulQueries":1,"failedQueries":0,"averageExecutionTime":17.5,"totalExecutionTime":35.0})");
  // The stored text "failed" is none of the command's statuses. Listing reads it as "error", but
  // the statistics compare the stored text, so it raises the total and not the failures.
  plant(4, "c1", "d", "2099-01-03 00:00:00+00:00", "failed", "0");
  EXPECT_EQ(ok("history_list", {{"connectionId", "c1"}, {"limit", 1}})[0]["status"], "error");
  const Json s = ok("history_get_statistics", {{"connectionId", "c1"}});
  EXPECT_EQ(s["totalQueries"], 3);
  EXPECT_EQ(s["failedQueries"], 0);
}

// The statistics come from counts the store keeps as rows come and go; after every kind
// of change they must be what the rows' own aggregate gives, to the last bit of the
// average, for every connection (hundreds of sums and counts at each step, so that
// another way of dividing would show), and the kept counts must be the rows' counts.
TEST_F(HistoryCommands, KeptStatisticsEqualTheRowsAggregateAfterEveryChange) {
  // Works on the same storage as the commands, so the kept averages can be compared as doubles
  // without going through JSON.
  services::history::HistoryService service(store.storage());
  // Computes the reference values from the rows themselves. The storage lock is held only until
  // the function returns, so it is free again when the service is next asked.
  const auto from_rows = [&](const std::string& id) {
    auto g = store.storage()->lock();
    lib::Statement st(g.db(), services::history::kStatisticsQuery);
    st.bind(1, id);
    services::history::HistoryCounts out;
    EXPECT_TRUE(st.step());
    out.total = st.column_int64(0);
    out.success = st.column_int64(1);
    out.error = st.column_int64(2);
    // SQL's average over no rows is null, which becomes an empty average and not 0.
    if (!st.column_is_null(3)) out.average_duration = sqlite3_column_double(st.get(), 3);
    return out;
  };
  // Durations that can go into a kept integer sum: whole numbers up to 2^30 - 1 either side of
  // zero. The others are only counted, in a column of their own.
  const std::string usual =
      "typeof(duration_ms) = 'integer' AND duration_ms BETWEEN -1073741823 AND 1073741823";
  // Rebuilds the count table from the rows, column by column in the order of history_counts. IS
  // gives 0 or 1 even for a null status, where = would give null.
  const std::string rows_counts = "SELECT connection_id, COUNT(*), SUM(status IS 'success'), SUM(status IS 'error'), "
                                  "SUM(CASE WHEN " + usual + " THEN duration_ms ELSE 0 END), SUM(NOT (" + usual +
                                  ")) FROM history GROUP BY connection_id ORDER BY 1;";
  const auto check = [&](const std::string& step) {
    SCOPED_TRACE(step);
    // Comparing the whole tables also catches a count row left behind for a connection that no
    // longer has any entries.
    EXPECT_EQ(store.shell("SELECT * FROM history_counts ORDER BY 1;"), store.shell(rows_counts));
    // UNION removes duplicates, so each connection comes once, and "none" adds one without rows.
    std::istringstream ids(store.shell("SELECT connection_id FROM history UNION SELECT 'none';"));
    int compared = 0;
    for (std::string id; std::getline(ids, id); ++compared) {
      const auto kept = service.statistics(id);
      const auto rows = from_rows(id);
      ASSERT_EQ(std::tie(kept.total, kept.success, kept.error), std::tie(rows.total, rows.success, rows.error)) << id;
      ASSERT_EQ(kept.average_duration.has_value(), rows.average_duration.has_value()) << id;
      if (rows.average_duration) {
        ASSERT_EQ(*kept.average_duration, *rows.average_duration) << id;
      }
    }
    // "none" alone would make one comparison, so more than one proves that connections with rows
    // were compared too.
    EXPECT_GT(compared, 1);
  };
  // 8,000 rows over 307 connections, durations spread so that the averages are rarely
  // whole, the statuses as stored (one the row rules read as an error).
  store.shell(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 8000) "
      "INSERT INTO history (connection_id, sql, status, duration_ms, executed_at) "
      "SELECT 'k' || (i * 7 % 307), 's', "
      "CASE i % 5 WHEN 0 THEN 'success' WHEN 1 THEN 'error' WHEN 2 THEN 'timeout' WHEN 3 THEN 'failed' "
      "ELSE 'success' END, (i * 7919) % 1000003, '2099-01-01 00:00:00+00:00' FROM n;");
  check("planted");
  // Adds ids 8001 to 8005 with durations 10, 13, 16, 19 and 22, the second and fourth as errors.
  for (int i = 0; i < 5; ++i) add("c1", "q", {{"executionTime", 10 + i * 3}, {"status", i % 2 ? "error" : "success"}});
  check("added through the command");
  // Durations the average cannot take from an integer sum: real, text, beyond 2^30.
  plant(900001, "c2", "r", "2099-01-01 00:00:00+00:00", "success", "1.5");
  // The inner quotes make this a text value in the duration column.
  plant(900002, "c2", "t", "2099-01-01 00:00:00+00:00", "success", "'slow'");
  // 2^40 is a whole number but outside the usual range, so it must be counted apart and not added
  // to the kept sum.
  plant(900003, "k7", "b", "2099-01-01 00:00:00+00:00", "error", "1099511627776");
  // A negative duration is within the usual range and has to lower the sum.
  plant(900004, "k8", "n", "2099-01-01 00:00:00+00:00", "error", "-5");
  check("unusual durations");
  ok("history_delete", {{"id", "7"}});
  // The third entry that was added to c1 through the command; id 7 above is one of the planted
  // rows.
  ok("history_delete", {{"id", "8003"}});
  // Takes away a row with an unusual duration, so the count of those must go down again.
  store.shell("DELETE FROM history WHERE id = 900002;");
  check("deleted one by one");
  ok("history_clear", {{"connectionId", "k1"}});
  ok("history_clear", {{"connectionId", "c1"}});
  check("cleared");
  // Moves all of k3 into k2, so k3 must lose its count row while k2 takes over its numbers. The
  // other updates change the status and duration together, and turn a usual duration into a real
  // one.
  store.shell("UPDATE history SET connection_id = 'k2' WHERE connection_id = 'k3';"
              "UPDATE history SET status = 'success', duration_ms = duration_ms + 1 WHERE id % 11 = 0;"
              "UPDATE history SET duration_ms = 2.25 WHERE id = 900004;"
              "DELETE FROM history WHERE id BETWEEN 100 AND 900;");
  check("changed and deleted by an outside client");
  // SQLite enforces foreign keys per connection and usually leaves them off, so the shell has to
  // switch them on for the delete to cascade into the history.
  store.shell("PRAGMA foreign_keys = ON; DELETE FROM connections WHERE id = 'c2';");
  // Dates a third of the rows far back. They stay until the insert on the next line sets off the
  // retention.
  store.shell("UPDATE history SET executed_at = '2000-01-01 00:00:00+00:00' WHERE id % 3 = 0;");
  add("c1", "new");
  check("a connection's cascade and the retention trigger");
  EXPECT_EQ(store.shell("SELECT COUNT(*) FROM history WHERE connection_id = 'c2' OR executed_at < '2001';"), "0\n");
  // c1 was cleared earlier, so only the entry just added is left.
  EXPECT_EQ(ok("history_get_statistics", {{"connectionId", "c1"}})["totalQueries"], 1);

  // The answer is the kept row, not another scan of the rows.
  store.shell("UPDATE history_counts SET success = success + 1000 WHERE connection_id = 'k5';");
  // The kept row was raised by 1000 behind the service's back, and the answer must show that
  // difference from the rows.
  EXPECT_EQ(service.statistics("k5").success, from_rows("k5").success + 1000);
}

TEST_F(HistoryCommands, RetentionRunsOnTheNextSuccessfulInsertOfAnyConnection) {
  // Dated back after the insert, so that the insert's own trigger keeps them.
  plant(1, "c1", "old", "2099-01-01 00:00:00+00:00");
  plant(2, "c1", "older", "2099-01-01 00:00:00+00:00");
  // Both ages are past the retention time. The second date is written with "T" and "Z", so that
  // form has to be understood as well.
  store.shell("UPDATE history SET executed_at = strftime('%Y-%m-%d %H:%M:%S+00:00', 'now', '-31 days') WHERE id = 1;"
              "UPDATE history SET executed_at = strftime('%Y-%m-%dT%H:%M:%SZ', 'now', '-40 days') WHERE id = 2;");
  // Reading removes nothing, however old the entries are.
  EXPECT_EQ(ok("history_list", {{"connectionId", "c1"}}).size(), 2u);
  // An insert that fails must leave the old rows in place, so the retention may not take effect on
  // its own.
  fails("history_add_entry", {{"entry", {{"connectionId", "nope"}, {"database", ""}, {"query", "q"}}}}, "SYS_004",
        "FOREIGN KEY constraint failed");
  EXPECT_EQ(ok("history_list", {{"connectionId", "c1"}}).size(), 2u);
  // The new entry belongs to c2, yet the old rows of c1 go, because the retention covers every
  // connection.
  add("c2", "new");
  EXPECT_EQ(ok("history_list", {{"connectionId", "c1"}}), Json::array());
  EXPECT_EQ(count(), "1\n");
}

TEST_F(HistoryCommands, OriginsAndDamagedRowsReadByTheRowRules) {
  // The four values are channel, client, tool and approval. The channel decides whether there is
  // an origin at all: row 2 has the other three and still gets none. With a channel, a missing
  // client becomes "" and a missing approval is left out.
  plant(1, "c1", "a", "2099-01-01 00:00:00+00:00", "success", "1", "'mcp', NULL, 'run_sql', NULL");
  plant(2, "c1", "b", "2099-01-02 00:00:00+00:00", "success", "1", "NULL, 'cli', 'tool', 'approved'");
  plant(3, "c1", "c", "2099-01-03 00:00:00+00:00", "success", "1", "'mcp', 'cli', 'tool', 'denied'");
  const Json list = ok("history_list", {{"connectionId", "c1"}});
  // The list is newest first, so index 0 is row 3 and index 2 is row 1.
  EXPECT_EQ(list[0]["origin"], Json::parse(R"({"channel":"mcp","client":"cli","tool":"tool","approval":"denied"})"));
  EXPECT_FALSE(list[1].contains("origin"));
  EXPECT_EQ(list[2]["origin"], Json::parse(R"({"channel":"mcp","client":"","tool":"run_sql"})"));

  for (const char* damage : {"UPDATE history SET duration_ms = 'slow' WHERE id = 9;",
                             "UPDATE history SET executed_at = 'yesterday' WHERE id = 9;",
                             "UPDATE history SET rows_affected = 'many' WHERE id = 9;"}) {
    SCOPED_TRACE(damage);
    // The row is planted afresh in each round, so that just one column is damaged at a time.
    store.shell("DELETE FROM history WHERE id = 9;");
    plant(9, "c1", "bad", "2099-02-01 00:00:00+00:00");
    store.shell(damage);
    // One unreadable row fails the whole answer and is not skipped. The same arguments serve both
    // commands, as history_list has no use for a search term.
    for (const char* cmd : {"history_list", "history_search"}) {
      auto a = store.call(cmd, {{"connectionId", "c1"}, {"searchTerm", ""}});
      ASSERT_EQ(a.kind, Answer::Err) << a.text;
      EXPECT_EQ(a.body["code"], "SYS_004");
    }
    // The damage is confined to the connection that holds the row; the list of c2 still answers.
    EXPECT_EQ(ok("history_list", {{"connectionId", "c2"}}), Json::array());
  }
}

}  // namespace
}  // namespace quorvelin::api
