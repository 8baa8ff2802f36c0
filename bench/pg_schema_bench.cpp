// The PostgreSQL catalogue reads against the server's own clients, in alternating
// rounds of one run:
// - the schema snapshot (get_schema_objects) against
//   `pg_dump --schema-only -d DB > /dev/null`;
// - one table's structure (get_table_structure) against `psql -X -c '\d+ public.t500'`.
// With --setup it first builds 1,000 tables (8 columns, an identity key, a unique
// column, a foreign key to the previous table, a check, an index and comments) and
// 100 views in the database the URL names.
//
//   ./build/bench/bench/pg_schema_bench postgresql://USER:PW@HOST:PORT/DB [--setup] [rounds]
// pg_dump and psql are taken from PATH, else /usr/lib/postgresql/15/bin; PGPASSWORD
// must be set for them.
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "providers/database/postgres/provider/postgres_provider.h"
#include "providers/database/postgres/provider/schema_rows.h"
#include "runtime/runtime.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace quorvelin;

// Milliseconds with a fraction, read from the steady clock so that a change of the system time
// during a round can't distort a figure.
double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Works on a copy, so sorting leaves the caller's figures in round order. An even count gives the
// upper of the two middle values: 4 entries give index 2. The vector must hold at least one value,
// because the element is read without a check.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// `command -v` exits with 0 when the shell finds the name. The bare name is then returned and PATH
// is searched again when the command runs. Otherwise the fixed path comes back without a test that
// it exists.
std::string tool(const char* name) {
  std::string local = std::string("/usr/lib/postgresql/15/bin/") + name;
  return std::system((std::string("command -v ") + name + " > /dev/null 2>&1").c_str()) == 0 ? name : local;
}

// The time covers starting a shell, the client process and its own connection, whereas the
// provider is connected before its calls are timed. A failing command is reported on stderr but
// its time is still returned, so it enters the medians.
double timed_command(const std::string& command) {
  auto start = Clock::now();
  int rc = std::system(command.c_str());
  if (rc != 0) std::fprintf(stderr, "failed (%d): %s\n", rc, command.c_str());
  return ms_since(start);
}

// Tables have to be created in ascending order, since each one after the first refers to its
// predecessor. There is no IF NOT EXISTS, so the statements expect a database without these names.
// The names carry no schema, and the later reads look for public.t500, so the search path must
// lead to public.
void setup(providers::postgres::PostgresProvider& p) {
  for (int i = 1; i <= 1000; ++i) {
    // For i = 2 the third column reads "prev_id int REFERENCES t1 (id)"; for i = 1 it stays a
    // plain int, as there is no earlier table.
    std::string sql = "CREATE TABLE t" + std::to_string(i) +
                      " (id int GENERATED ALWAYS AS IDENTITY PRIMARY KEY, code text UNIQUE, prev_id int" +
                      (i > 1 ? " REFERENCES t" + std::to_string(i - 1) + " (id)" : std::string()) +
                      ", amount numeric(12,2) CHECK (amount >= 0), label varchar(40), created timestamptz DEFAULT "
                      "now(), flag boolean, note text)";
    p.execute_write(sql, {});
    p.execute_write("CREATE INDEX t" + std::to_string(i) + "_label ON t" + std::to_string(i) + " (label)", {});
    p.execute_write("COMMENT ON TABLE t" + std::to_string(i) + " IS 'table " + std::to_string(i) + "'", {});
    p.execute_write("COMMENT ON COLUMN t" + std::to_string(i) + ".note IS 'the note'", {});
  }
  // View i selects from table i * 10, so v1 reads t10 and v100 reads t1000. That needs the table
  // loop to have finished.
  for (int i = 1; i <= 100; ++i) {
    p.execute_write("CREATE VIEW v" + std::to_string(i) + " AS SELECT id, code FROM t" + std::to_string(i * 10), {});
  }
  // Without a table name, ANALYZE covers every table the user may analyze. For a superuser that
  // includes the system catalogues, which have just grown by thousands of rows and which the timed
  // reads query.
  p.execute_write("ANALYZE", {});
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s postgresql://... [--setup] [rounds]\n", argv[0]);
    return 2;
  }
  const std::string url = argv[1];
  bool do_setup = false;
  int rounds = 5;
  // The arguments after the URL may come in any order. Whatever is not --setup is read as the
  // number of rounds, the last one winning; it must be at least 1 for the medians to have a value.
  for (int i = 2; i < argc; ++i) {
    if (std::string(argv[i]) == "--setup") do_setup = true;
    else rounds = std::atoi(argv[i]);
  }
  // Declared before the provider that receives it, so it is destroyed after the provider.
  runtime::Runtime rt;
  providers::postgres::PostgresProvider provider(domain::ProviderSettings::defaults(),
                                                 providers::postgres::PostgresVariant::PostgreSQL, rt);
  provider.connect(url);
  if (do_setup) setup(provider);
  const std::string database = provider.current_database().value_or("");
  // Single quotes keep the shell from acting on characters such as & or ? in the URL. The client
  // still produces its whole output, but no disk or terminal slows it.
  const std::string dump = tool("pg_dump") + " --schema-only -d '" + url + "' > /dev/null";
  // The doubled backslash reaches psql as \d+, and the single quotes stop the shell from consuming
  // it. -X skips the user's psqlrc, whose settings could change the work being timed.
  const std::string describe = tool("psql") + " -X -d '" + url + "' -c '\\d+ public.t500' > /dev/null";

  std::vector<double> snapshot_ratio, structure_ratio, ours_snapshot, theirs_snapshot, ours_structure, theirs_structure;
  // Both sides of a comparison run back to back within a round, so a slow spell of the machine
  // tends to affect both and shows less in the ratio than in the times.
  for (int r = 0; r < rounds; ++r) {
    auto start = Clock::now();
    auto objects = provider.get_schema_objects(database);
    const double a = ms_since(start);
    const double b = timed_command(dump);
    start = Clock::now();
    auto structure = provider.get_table_structure(database, "public.t500");
    const double c = ms_since(start);
    const double d = timed_command(describe);
    ours_snapshot.push_back(a);
    theirs_snapshot.push_back(b);
    ours_structure.push_back(c);
    theirs_structure.push_back(d);
    snapshot_ratio.push_back(a / b);
    structure_ratio.push_back(c / d);
    std::printf("round %d: snapshot %.0f ms (%zu tables) vs pg_dump %.0f ms, ratio %.2f; structure %.1f ms vs psql "
                "\\d+ %.1f ms, ratio %.2f\n",
                r + 1, a, objects.value["tables"].size(), b, a / b, c, d, c / d);
    (void)structure;
  }
  // The last figure is the median of the per-round ratios, not the ratio of the two medians.
  // Rounds of 100/200, 300/200 and 200/400 ms give ratios 0.5, 1.5 and 0.5, so 0.50 is printed,
  // although both medians are 200 ms.
  std::printf("median snapshot: %.0f ms vs pg_dump %.0f ms, ratio %.2f\n", median(ours_snapshot),
              median(theirs_snapshot), median(snapshot_ratio));
  std::printf("median structure: %.1f ms vs psql %.1f ms, ratio %.2f\n", median(ours_structure),
              median(theirs_structure), median(structure_ratio));

  // Where the snapshot's time goes: each of its statements alone.
  const auto texts = providers::postgres::postgres_schema::snapshot_statements();
  // The pointers refer to members of texts, which must therefore outlive the loop below.
  const std::pair<const char*, const std::string*> steps[] = {{"tables", &texts.tables},
                                                              {"columns", &texts.columns},
                                                              {"constraints", &texts.constraints},
                                                              {"foreign keys", &texts.foreign_keys},
                                                              {"views", &texts.views},
                                                              {"functions", &texts.functions},
                                                              {"procedures", &texts.procedures}};
  for (const auto& [label, sql] : steps) {
    std::vector<double> times;
    std::size_t rows = 0;
    // Statements take the database name as their one parameter. The row count is overwritten, not
    // summed, so the line shows the rows of the last run.
    for (int r = 0; r < rounds; ++r) {
      auto start = Clock::now();
      rows = provider.execute_read(*sql, {database}).rows.size();
      times.push_back(ms_since(start));
    }
    std::printf("snapshot step %s: %.1f ms median, %zu rows\n", label, median(times), rows);
  }
  provider.disconnect();
  return 0;
}
