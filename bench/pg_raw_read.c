/* The floor of a PostgreSQL stream: libpq alone reading a query's rows in single-row
 * mode and writing them as psql -A -t does (fields joined by '|', NULL as nothing),
 * through stdio's buffer. The e2e bench times our stream against it.
 *
 *   pg_raw_read CONNINFO QUERY > rows
 */
#define _GNU_SOURCE /* the unlocked stdio calls: one thread writes */
#include <libpq-fe.h>
#include <stdio.h>

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: %s CONNINFO QUERY\n", argv[0]);
    return 2;
  }
  PGconn* conn = PQconnectdb(argv[1]);
  if (PQstatus(conn) != CONNECTION_OK || !PQsendQuery(conn, argv[2]) || !PQsetSingleRowMode(conn)) {
    fprintf(stderr, "%s", PQerrorMessage(conn));
    PQfinish(conn);
    return 1;
  }
  int failed = 0;
  PGresult* res;
  while ((res = PQgetResult(conn)) != NULL) {
    const ExecStatusType status = PQresultStatus(res);
    if (status == PGRES_SINGLE_TUPLE) {
      const int fields = PQnfields(res);
      for (int f = 0; f < fields; ++f) {
        if (f > 0) putchar_unlocked('|');
        fwrite_unlocked(PQgetvalue(res, 0, f), 1, (size_t)PQgetlength(res, 0, f), stdout);
      }
      putchar_unlocked('\n');
    } else if (status != PGRES_TUPLES_OK) {
      fprintf(stderr, "%s", PQresultErrorMessage(res));
      failed = 1;
    }
    PQclear(res);
  }
  PQfinish(conn);
  return fflush(stdout) != 0 || failed;
}
