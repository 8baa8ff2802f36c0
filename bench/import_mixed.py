#!/usr/bin/env python3
"""By hand, never as a test: imports and the plain restore on a table of ten mixed
column types (bigint, int, double, numeric(12,2), text with 2 % NULL, varchar,
boolean, date, timestamp, uuid) beside the engines' own clients, alternating in one
run, with both peaks. Reuses bench/e2e/e2e.py's servers, driver runs and table.

    bench/import_mixed.py DRIVER [--rows N] [--rounds R] [--only pg sqlite restore]

Rows: "pg" (CSV import vs psql \\copy ... CSV HEADER), "sqlite" (CSV import vs
sqlite3 .import --csv --skip 1), "restore" (a plain pg_dump of the mixed table and
pgbench_accounts restored through backups vs psql -1 -f).
"""
import argparse
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "e2e"))
import e2e  # noqa: E402
from e2e import NotRun, quiet  # noqa: E402

MIXED = ("CREATE TABLE {name} (id bigint, n integer, d double precision, amount numeric(12,2), note text, "
         "label varchar(40), flag boolean, day date, at timestamp, uid uuid)")
FILL = ("INSERT INTO mixed SELECT g, (g * 7919) % 2000000 - 1000000, (g * 0.618033988749895) - 300000.125, "
        "round(((g * 48271) % 1000000000)::numeric / 100, 2), "
        "CASE WHEN g % 50 = 0 THEN NULL ELSE 'note ' || md5(g::text) END, 'label-' || g, g % 3 = 0, "
        "date '2000-01-01' + (g % 9000)::int, timestamp '2020-01-01' + g * interval '1.234567 second', "
        "md5(g::text)::uuid FROM generate_series(1::bigint, {rows}) g")
SQLITE_MIXED = ("CREATE TABLE IF NOT EXISTS mixed_copy (id INTEGER, n INTEGER, d REAL, amount NUMERIC(12,2), "
                "note TEXT, label VARCHAR(40), flag BOOLEAN, day DATE, at TIMESTAMP, uid TEXT)")


class MixedBench(e2e.Bench):
    def mixed_csv(self):
        pg = self.postgres()
        source = os.path.join(self.work, "mixed.csv")
        if not os.path.exists(source):
            quiet(pg["psql"] + ["-c", MIXED.format(name="mixed"), "-c", FILL.format(rows=self.rows),
                                "-c", "VACUUM ANALYZE mixed"])
            with open(source, "wb") as f:
                subprocess.run(pg["psql"] + ["-c", "COPY mixed TO STDOUT (FORMAT csv, HEADER true)"], stdout=f,
                               check=True)
            os.chmod(source, 0o644)
        return pg, source

    def row_pg(self):
        pg, source = self.mixed_csv()
        quiet(pg["psql"] + ["-c", MIXED.format(name="IF NOT EXISTS mixed_copy")])
        empty = lambda: quiet(pg["psql"] + ["-c", "TRUNCATE mixed_copy", "-c", "CHECKPOINT"])

        def same(_=None):
            # Every value exactly as the source holds it, not only the count.
            got = quiet(pg["psql"] + ["-At", "-c", "SELECT count(*) FROM mixed_copy", "-c",
                                      "SELECT count(*) FROM (SELECT * FROM mixed EXCEPT SELECT * FROM mixed_copy) x"])
            if got.split() != [str(self.rows), "0"]:
                raise NotRun(f"the import left {got.split()}, not {self.rows} equal rows")

        calls = [("connections_connect", {"id": pg["id"]}),
                 ("imports_from_csv", {"config": {"connectionId": pg["id"], "tableName": "mixed_copy",
                                                  "filePath": source, "format": "csv", "database": "postgres",
                                                  "options": {"hasHeader": True}}})]
        copy = self.theirs(pg["psql"] + ["-c", f"\\copy mixed_copy FROM '{source}' CSV HEADER"], expect_bytes=False)

        def theirs():
            empty()
            result = copy()
            same()
            return result
        self.measure("CSV import (PostgreSQL, mixed)", self.rows, self.ours(calls, before=empty, check=same, warm=True),
                     theirs, aim="import")

    def row_sqlite(self):
        _, source = self.mixed_csv()
        path = os.path.join(self.work, "mixed.db")
        conn_id = getattr(self, "_mixed_lite", None)
        if conn_id is None:
            quiet(["sqlite3", path, SQLITE_MIXED])
            conn_id = self._mixed_lite = self.driver.create("mixed-lite", "sqlite", {"filePath": path})
        empty = lambda: quiet(["sqlite3", path, "DELETE FROM mixed_copy", "VACUUM"])

        def count_rows(_=None):
            got = int(quiet(["sqlite3", path, "SELECT count(*) FROM mixed_copy"]).strip())
            if got != self.rows:
                raise NotRun(f"the import left {got} rows, not {self.rows}")

        calls = [("connections_connect", {"id": conn_id}),
                 ("imports_from_csv", {"config": {"connectionId": conn_id, "tableName": "mixed_copy",
                                                  "filePath": source, "format": "csv",
                                                  "options": {"hasHeader": True}}})]
        cli = self.theirs(["sqlite3", path, f".import --csv --skip 1 {source} mixed_copy"], expect_bytes=False)

        def theirs():
            empty()
            result = cli()
            count_rows()
            return result
        self.measure("CSV import (SQLite, mixed)", self.rows, self.ours(calls, before=empty, check=count_rows, warm=True),
                     theirs, aim="import-sqlite")

    def row_restore(self):
        pg, _ = self.mixed_csv()
        dump = os.path.join(self.work, "plain.sql")
        quiet(["pg_dump", "-Fp", "-f", dump, "-t", "mixed", "-t", "pgbench_accounts"] + pg["conn"] + ["postgres"])
        os.chmod(dump, 0o644)
        admin = ["psql", "-X", "-q"] + pg["conn"] + ["-d", "postgres"]
        fresh = lambda: quiet(admin + ["-c", "DROP DATABASE IF EXISTS rst", "-c", "CREATE DATABASE rst"])

        def check(answer=None):
            if answer is not None and not answer.get("success"):
                raise NotRun(f"the restore failed: {str(answer)[:300]}")
            got = quiet(["psql", "-X", "-At"] + pg["conn"] + ["-d", "rst", "-c", "SELECT count(*) FROM mixed"])
            if got.strip() != str(self.rows):
                raise NotRun(f"the restore left {got.strip()} rows")

        calls = [("connections_connect", {"id": pg["id"]}),
                 ("restores_start", {"config": {"connectionId": pg["id"], "inputPath": dump, "database": "rst",
                                                "serverMajor": 15}})]
        tool = self.theirs(["psql", "-X", "-q", "-v", "ON_ERROR_STOP=1", "-1", "-f", dump] + pg["conn"] + ["-d", "rst"],
                           expect_bytes=False)

        def theirs():
            fresh()
            result = tool()
            check()
            return result
        self.measure("Plain restore (PostgreSQL, mixed + pgbench_accounts)", self.rows,
                     self.ours(calls, before=fresh, check=check, warm=True), theirs, aim="import")

    ROWS = [("pg", row_pg), ("sqlite", row_sqlite), ("restore", row_restore)]
    LABELS = {"pg": "CSV import (PostgreSQL, mixed)", "sqlite": "CSV import (SQLite, mixed)",
              "restore": "Plain restore (PostgreSQL)"}
    OPT_IN = set()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("driver")
    parser.add_argument("--rows", type=int, default=1_000_000)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--warmup", type=int, default=1)
    parser.add_argument("--base-driver", default="")
    parser.add_argument("--only", nargs="*", default=[])
    args = parser.parse_args()
    bench = MixedBench(args)
    try:
        bench.run()
    finally:
        bench.close()
    print(e2e.markdown(bench.table))
    if bench.base:
        print("\nBase driver " + args.base_driver + ", same rounds:\n" + e2e.base_markdown(bench.table))


if __name__ == "__main__":
    main()
