/* The floor a PostgreSQL stream is measured against: libpq's single-row mode,
 * PQgetvalue per cell, nothing kept or printed but the row count. Run by hand:
 *
 *   cc -O2 -o /tmp/pg_raw_read bench/pg_raw_read.c -I"$(pg_config --includedir)" -lpq
 *   /usr/bin/time -f '%e s %M KiB' /tmp/pg_raw_read "host=127.0.0.1 port=5432 user=postgres" "SELECT * FROM t"
 */
#include <libpq-fe.h>
#include <stdio.h>

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: %s CONNINFO QUERY\n", argv[0]);
    return 2;
  }
  PGconn* conn = PQconnectdb(argv[1]);
  if (PQstatus(conn) != CONNECTION_OK) {
    fprintf(stderr, "%s", PQerrorMessage(conn));
    return 1;
  }
  if (!PQsendQuery(conn, argv[2]) || !PQsetSingleRowMode(conn)) {
    fprintf(stderr, "%s", PQerrorMessage(conn));
    return 1;
  }
  long rows = 0;
  unsigned long touched = 0;  // each cell's first byte, so no read is skipped
  int failed = 0;
  PGresult* result;
  while ((result = PQgetResult(conn)) != NULL) {
    if (PQresultStatus(result) == PGRES_SINGLE_TUPLE) {
      for (int c = 0; c < PQnfields(result); ++c) touched += (unsigned char)PQgetvalue(result, 0, c)[0];
      ++rows;
    } else if (PQresultStatus(result) != PGRES_TUPLES_OK) {
      fprintf(stderr, "%s", PQresultErrorMessage(result));
      failed = 1;
    }
    PQclear(result);
  }
  printf("%ld rows (%lu)\n", rows, touched);
  PQfinish(conn);
  return failed;
}
