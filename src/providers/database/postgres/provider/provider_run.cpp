#include "providers/database/postgres/provider/provider_run.h"

#include <algorithm>
#include <string>

#include <fmt/format.h>

#include "base/crypto/base64.h"
#include "providers/database/postgres/provider/pg_types.h"
#include "providers/database/utils/sql/auto_limit_wrap.h"

namespace quorvelin::providers::postgres {

lib::AppError driver_error(lib::ErrorCode code, std::string_view prefix, const DriverFailure& failure,
                           std::string_view text, bool classify) {
  lib::AppError error(code, fmt::format("{}{}", prefix, text));
  return classify ? sql_helpers::classify_connection_loss(failure, std::move(error)) : error;
}

lib::AppError statement_error(lib::ErrorCode code, std::string_view prefix, const PgError& e, bool classify) {
  lib::AppError error = driver_error(code, prefix, e.failure(), e.what(), classify);
  if (!error.is(code)) return error;
  if (e.statement_position) error.with_context("position", *e.statement_position);
  // The server's own explanation and advice, for the person reading the message.
  if (e.detail) error.with_context("detail", *e.detail);
  if (e.hint) error.with_context("hint", *e.hint);
  return error;
}

void refuse_nul(std::string_view sql, lib::ErrorCode code, std::string_view prefix) {
  if (sql.find('\0') != std::string_view::npos) {
    throw lib::AppError(code, fmt::format("{}the statement text contains a NUL byte", prefix));
  }
}

const PreparedStatement& prepare_statement(PgConnection& conn, std::string_view sql,
                                           const postgres_query::Arguments& args) {
  if (auto failure = postgres_query::encoding_failure(args)) {
    throw PgError({DriverFailure::Kind::Other, std::nullopt}, *failure);
  }
  return conn.prepare(sql, postgres_query::declared_types(args), decodable);
}

namespace {

// Every row of one run, with the server's result kept for its command tag.
domain::QueryResult fetch_rows(PgConnection& conn, TypeNameCache& names, std::string_view sql,
                               const postgres_query::Arguments& args, ResultHandle& result) {
  const PreparedStatement& statement = prepare_statement(conn, sql, args);
  ResultShape shape(conn, names, statement);
  result = conn.exec(statement, args);
  domain::RowPage rows;
  rows.reserve(static_cast<std::size_t>(PQntuples(result.get())), shape.width());
  shape.append_rows(result.get(), rows);
  return shape.to_result(std::move(rows));
}

std::uint64_t command_count(PGresult* result) {
  const char* affected = PQcmdTuples(result);
  std::uint64_t n = 0;
  if (affected != nullptr) {
    for (const char* p = affected; *p >= '0' && *p <= '9'; ++p) n = n * 10 + static_cast<std::uint64_t>(*p - '0');
  }
  return n;
}

}  // namespace

domain::QueryResult fetch_all(PgConnection& conn, TypeNameCache& names, std::string_view sql,
                              const postgres_query::Arguments& args) {
  ResultHandle result;
  return fetch_rows(conn, names, sql, args, result);
}

namespace {

// The text a row's documents, arrays and other cells kept in their own type may
// hold together: the whole answer's size, shared among them so that no row of
// them travels larger.
constexpr std::size_t kWholeRowBytes = 1024 * 1024;

// Types whose text stays short whatever the value: numbers, times, keys,
// addresses, fixed shapes and catalogue references. Every other type, besides
// text and bytea, may hold a value of any size (documents, arrays, records, XML,
// padded characters, bit strings, search queries, the types of extensions and
// users) and is cut by its text (concat: the type's own output).
bool short_text(Oid oid) {
  switch (oid) {
    case pg_types::kBool: case pg_types::kChar: case pg_types::kName: case pg_types::kInt8: case pg_types::kInt2:
    case pg_types::kInt4: case pg_types::kOid: case pg_types::kFloat4: case pg_types::kFloat8:
    case pg_types::kDate: case pg_types::kTime: case pg_types::kTimestamp: case pg_types::kTimestamptz:
    case pg_types::kInterval: case pg_types::kTimetz: case pg_types::kNumeric: case pg_types::kUuid:
    case 22:    // int2vector
    case 24:    // regproc
    case 27:    // tid
    case 28:    // xid
    case 29:    // cid
    case 30:    // oidvector
    case 600:   // point
    case 601:   // lseg
    case 603:   // box
    case 628:   // line
    case 650:   // cidr
    case 718:   // circle
    case 774:   // macaddr8
    case 790:   // money
    case 829:   // macaddr
    case 869:   // inet
    case 2202: case 2203: case 2204: case 2205: case 2206:  // regprocedure .. regtype
    case 2278:  // void
    case 3220:  // pg_lsn
    case 3734: case 3769: case 4089: case 4096: case 4191:  // regconfig .. regcollation
    case 5069:  // xid8
      return true;
    default: return false;
  }
}

// Whole, in the value's own type (documents, arrays, records...), up to its
// share of the largest answer there is; a longer one is shown cut.
bool kept_whole(Oid oid) {
  return oid != pg_types::kText && oid != pg_types::kVarchar && oid != pg_types::kUnknown &&
         oid != pg_types::kBytea && !short_text(oid);
}

// The text one such value of a row of `types` may keep whole.
std::size_t whole_share(const std::vector<Oid>& types, std::size_t cell_chars) {
  const auto columns = static_cast<std::size_t>(std::count_if(types.begin(), types.end(), kept_whole));
  return std::max(cell_chars * 4, kWholeRowBytes / std::max<std::size_t>(columns, 1));
}

}  // namespace

std::optional<CutStatement> cut_statement(std::string_view page_sql, const std::vector<Oid>& types,
                                          std::size_t cell_chars) {
  if (cell_chars == 0 || types.empty()) return std::nullopt;
  // Bytes whose Base64 fits, and enough bytes for the Base64 that is shown.
  const std::size_t whole_bytes = cell_chars / 4 * 3;
  const std::size_t start_bytes = (cell_chars / 4 + 1) * 3;
  const std::size_t whole_text = whole_share(types, cell_chars);
  CutStatement out;
  std::string list, extra, aliases;
  std::size_t cut_count = 0;
  for (std::size_t i = 0; i < types.size(); ++i) {
    const std::string c = fmt::format("\"c{}\"", i + 1);
    aliases += fmt::format("{}{}", i == 0 ? "(" : ", ", c);
    list += i == 0 ? "" : ", ";
    CellCut cut;
    const Oid oid = types[i];
    // Types whose cell is the server's text as it stands; bpchar is cut by its
    // output (concat) below, as its cast to text drops the padding the cell keeps.
    if (oid == pg_types::kText || oid == pg_types::kVarchar || oid == pg_types::kUnknown) {
      cut.kind = CellCut::Kind::Text;
      const std::string chars = fmt::format("char_length({}::text)", c);
      list += fmt::format("CASE WHEN {} <= {} THEN {} END", chars, cell_chars, c);
      extra += fmt::format(", CASE WHEN {} > {} THEN left({}::text, {}) END, {}", chars, cell_chars, c, cell_chars,
                           chars);
    } else if (kept_whole(oid)) {
      // Whole, in the value's own type, up to its share of the largest answer there
      // is; past that the start of its text, so a 100 MB document never travels.
      cut.kind = CellCut::Kind::Text;
      const std::string text = fmt::format("concat({})", c);
      list += fmt::format("CASE WHEN octet_length({}) <= {} THEN {} END", text, whole_text, c);
      extra += fmt::format(", CASE WHEN octet_length({}) > {} THEN left({}, {}) END, char_length({})", text,
                           whole_text, text, cell_chars, text);
    } else if (oid == pg_types::kBytea) {
      cut.kind = CellCut::Kind::Bytes;
      const std::string bytes = fmt::format("octet_length({})", c);
      list += fmt::format("CASE WHEN {} <= {} THEN {} END", bytes, whole_bytes, c);
      extra += fmt::format(", CASE WHEN {} > {} THEN substring({} from 1 for {}) END, {}", bytes, whole_bytes, c,
                           start_bytes, bytes);
    } else {
      list += c;
    }
    if (cut.kind != CellCut::Kind::None) {
      cut.start = types.size() + 2 * cut_count;
      ++cut_count;
    }
    out.columns.push_back(cut);
  }
  if (extra.empty()) return std::nullopt;
  auto sql = auto_limit_wrap::rewrap_page(page_sql, list + extra, aliases + ")");
  if (!sql) return std::nullopt;
  out.sql = std::move(*sql);
  return out;
}

namespace {

std::string more_chars(std::int64_t n) { return fmt::format("... [{} more chars]", n); }

// One row of the cut statement as the row of the statement it stands for, in the
// words domain::append_cut_cell gives a whole cell.
void append_cut_row(domain::RowPage& out, const domain::RowView& row, const std::vector<CellCut>& columns,
                    std::size_t cell_chars) {
  for (std::size_t c = 0; c < columns.size(); ++c) {
    const CellCut& cut = columns[c];
    if (cut.kind != CellCut::Kind::None && row[cut.start].type() == domain::CellType::Text &&
        row[cut.start + 1].type() == domain::CellType::Int64) {
      const std::int64_t length = row[cut.start + 1].as_int64();
      std::string text(row[cut.start].text());  // bytea arrives as its Base64
      std::int64_t shown_of = length;
      if (cut.kind == CellCut::Kind::Bytes) shown_of = (length + 2) / 3 * 4;
      if (cut.kind == CellCut::Kind::Bytes) text.resize(std::min(text.size(), cell_chars));
      out.append_text(text + more_chars(shown_of - static_cast<std::int64_t>(cell_chars)));
      continue;
    }
    domain::append_cut_cell(out, row[c], cell_chars);
  }
  out.end_row();
}

}  // namespace

void fetch_each(PgConnection& conn, TypeNameCache& names, std::string_view sql, const postgres_query::Arguments& args,
                const std::function<void(const domain::RowView&)>& each) {
  const PreparedStatement& statement = prepare_statement(conn, sql, args);
  ResultShape shape(conn, names, statement);
  conn.send(statement, args);
  domain::RowPage one;
  try {
    while (ResultHandle result = conn.next_result()) {
      one.clear();
      shape.append_rows(result.get(), one);
      for (const auto row : one) each(row);
    }
  } catch (const PgError&) {
    throw;  // next_result has read the rest
  } catch (...) {
    conn.drain();
    throw;
  }
}

domain::QueryResult fetch_bounded(PgConnection& conn, TypeNameCache& names, std::string_view sql,
                                  const postgres_query::Arguments& args, const domain::ReadBounds& bounds) {
  const PreparedStatement& statement = prepare_statement(conn, sql, args);
  ResultShape shape(conn, names, statement);
  // Long texts and bytes are cut by the server, so that they never travel whole.
  std::optional<CutStatement> cut = args.empty() ? cut_statement(sql, statement.column_types, bounds.cell_chars)
                                                 : std::nullopt;
  std::optional<ResultShape> cut_shape;
  if (cut) {
    const PreparedStatement& cut_prepared = prepare_statement(conn, cut->sql, args);
    cut_shape.emplace(conn, names, cut_prepared);
    conn.send(cut_prepared, args);
  } else {
    // Rows the server does not cut (SHOW, EXPLAIN) arrive whole: they are
    // counted as they come, in small reads, and refused past the bound.
    if (!auto_limit_wrap::page_statement(sql)) conn.limit_input();
    conn.send(statement, args);
  }
  domain::RowPage rows, one;
  const std::size_t share = whole_share(statement.column_types, bounds.cell_chars);
  bool full = false;
  while (ResultHandle result = conn.next_result_within(domain::kBoundedRowBytes)) {
    if (full) continue;
    // Decoded into a page of its own first: the decoders know the types, the cut
    // needs the decoded text. Only this one row is ever held whole.
    one.clear();
    (cut_shape ? *cut_shape : shape).append_rows(result.get(), one);
    for (const auto row : one) {
      if (cut) {
        append_cut_row(rows, row, cut->columns, bounds.cell_chars);
        continue;
      }
      // A document past its share is cut as the server cuts it above: the start of
      // its text and that text's length.
      for (std::size_t c = 0; c < row.size(); ++c) {
        if (bounds.cell_chars != 0 && row[c].type() == domain::CellType::RawJson && row[c].text().size() > share) {
          domain::append_cut_text(rows, row[c].text(), bounds.cell_chars);
        } else {
          domain::append_cut_cell(rows, row[c], bounds.cell_chars);
        }
      }
      rows.end_row();
    }
    full = bounds.full(rows);
  }
  return shape.to_result(std::move(rows));
}

std::uint64_t execute_command(PgConnection& conn, std::string_view sql, const postgres_query::Arguments& args) {
  const PreparedStatement& statement = prepare_statement(conn, sql, args);
  ResultHandle result = conn.exec(statement, args);
  return command_count(result.get());
}

domain::QueryResult execute_command_rows(PgConnection& conn, TypeNameCache& names, std::string_view sql,
                                         const postgres_query::Arguments& args) {
  ResultHandle result;
  domain::QueryResult out = fetch_rows(conn, names, sql, args, result);
  out.total_rows = command_count(result.get());
  return out;
}

}  // namespace quorvelin::providers::postgres
