#!/usr/bin/env python3
"""Writes src/services/mcp/catalogue_functions.inc: the built-in functions each
engine's own catalogue lists as computing only, for the read-only allow-lists.

  PGCONN='host=... port=... user=...' scripts/function-tables.py

PostgreSQL: pg_proc's built-ins (OID below 16384) that are immutable or stable
and callable from SQL. MariaDB: the function topics of its help tables
(fill_help_tables.sql). SQLite: PRAGMA function_list of the system library.
Names a reviewed reason keeps off are left out here; the checks against the
engines (tests/integration/checks/catalogue_tables_test.cpp) fail when the
catalogue and the table part."""
import os
import re
import sqlite3
import subprocess

# Stable or immutable, but they run a query over a table, a schema or a database
# that the statement does not show, or assign a transaction id.
PG_KEPT_OFF = {
    "table_to_xml", "table_to_xmlschema", "table_to_xml_and_xmlschema", "schema_to_xml", "schema_to_xmlschema",
    "schema_to_xml_and_xmlschema", "database_to_xml", "database_to_xmlschema", "database_to_xml_and_xmlschema",
    "txid_current", "pg_current_xact_id",
}
# The help categories of functions; category 35 holds the crypto, dynamic-column,
# JSON, window and vector topics between these two names.
MARIADB_CATEGORIES = {4, 7, 12, 14, 16, 17, 19, 31, 34, 37, 38}
MARIADB_FROM, MARIADB_TO = "_rowid", "SQL Statements"
# Reads a server file, or waits on replication.
MARIADB_KEPT_OFF = {"load_file", "wsrep_sync_wait_upto_gtid", "master_gtid_wait", "master_pos_wait",
                    "binlog_gtid_pos", "get_lock", "release_lock", "release_all_locks", "benchmark",
                    "procedure", "uuid_short"}
# Loads code or writes to the process's log.
SQLITE_KEPT_OFF = {"load_extension", "sqlite_log", "fts3_tokenizer", "->", "->>"}


def postgres():
    query = ("SELECT DISTINCT proname FROM pg_proc WHERE oid < 16384 AND prokind IN ('f', 'a', 'w') "
             "AND provolatile IN ('i', 's') "
             "AND NOT ('internal'::regtype = ANY (proargtypes::regtype[])) "
             "AND NOT ('cstring'::regtype = ANY (proargtypes::regtype[])) "
             "AND prorettype NOT IN ('internal'::regtype, 'cstring'::regtype, 'trigger'::regtype, "
             "'event_trigger'::regtype, 'language_handler'::regtype, 'fdw_handler'::regtype, "
             "'index_am_handler'::regtype, 'table_am_handler'::regtype, 'tsm_handler'::regtype) ORDER BY 1")
    out = subprocess.run(["psql", os.environ["PGCONN"], "-Atc", query], check=True, capture_output=True, text=True)
    return sorted(set(out.stdout.split()) - PG_KEPT_OFF)


def mariadb(path="/usr/share/mysql/fill_help_tables.sql"):
    topic = re.compile(r"INSERT INTO help_topic \(help_topic_id, help_category_id, name, description, example, url\) "
                       r"VALUES \((\d+), (\d+), '((?:[^'\\]|\\.)*)'")
    names, inside = set(), False
    for line in open(path, encoding="utf-8", errors="replace"):
        m = topic.match(line)
        if not m:
            continue
        category, name = int(m.group(2)), m.group(3).replace("\\\\_", "_").replace("\\_", "_")
        if category == 35:
            if name == MARIADB_FROM:
                inside = True
                continue
            if name == MARIADB_TO:
                inside = False
            if not inside:
                continue
        elif category not in MARIADB_CATEGORIES:
            continue
        name = re.sub(r" (Function|FUNCTION)$", "", name)
        for one in name.split(" / "):
            if re.fullmatch(r"[A-Za-z_][A-Za-z0-9_]*", one):
                names.add(one.lower())
    return sorted(names - MARIADB_KEPT_OFF)


def sqlite():
    db = sqlite3.connect(":memory:")
    rows = db.execute("SELECT DISTINCT name FROM pragma_function_list WHERE builtin = 1").fetchall()
    return sorted({r[0] for r in rows} - SQLITE_KEPT_OFF)


def table(name, names):
    body = "\n".join(f'    "{n}",' for n in names)
    return f"inline constexpr std::array<std::string_view, {len(names)}> {name}{{\n{body}\n}};\n"


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    target = os.path.join(here, "..", "src", "services", "mcp", "catalogue_functions.inc")
    with open(target, "w") as out:
        out.write("// Written by scripts/function-tables.py from the engines' own catalogues; sorted.\n")
        out.write("// clang-format off\n")
        out.write(table("kPostgresCatalogue", postgres()))
        out.write(table("kMariadbCatalogue", mariadb()))
        out.write(table("kSqliteCatalogue", sqlite()))
        out.write("// clang-format on\n")


if __name__ == "__main__":
    main()
