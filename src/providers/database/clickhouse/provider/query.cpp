// Statements of ClickHouseProvider: reads, writes, the streamed read, read-only
// runs, plans and cancellation.
#include <fmt/format.h>
#include <sqlparse/sqlparse.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <thread>

#include "domain/connections/uuid.h"
#include "providers/database/clickhouse/provider/clickhouse_provider.h"
#include "providers/database/clickhouse/provider/mutations.h"
#include "providers/database/clickhouse/provider/result.h"
#include "providers/database/clickhouse/provider/type_registry.h"
#include "providers/database/clickhouse/provider/utf8_text.h"
#include "providers/database/utils/sql/auto_limit_wrap.h"
#include "providers/database/utils/sql/sql_classifier.h"
#include "providers/database/utils/sql/sql_quoting.h"
#include "providers/database/utils/sql/sql_text.h"
#include "support/log/span.h"

namespace quorvelin::providers::clickhouse {

using domain::QueryResult;
using lib::AppError;
using lib::ErrorCode;
namespace json = support::json;

namespace {
constexpr std::string_view kTarget = "quorvelin::providers::clickhouse";
constexpr auto kDialect = domain::SqlDialect::ClickHouse;

bool word_is(const sqlparse::Token& t, std::string_view word) {
  return t.kind == sqlparse::TokenKind::Word && sqlparse::iequals(t.value, word);
}

// Statements whose answer cannot be the streamed format take the plain path.
bool needs_plain_path(std::string_view sql) {
  auto parsed = sqlparse::parse(sql, sqlparse::Dialect::ClickHouse);
  bool one_query = parsed && parsed.value().size() == 1 && parsed.value()[0]->kind == sqlparse::StatementKind::Query;
  if (one_query) {
    if (parsed.value()[0]->as<sqlparse::QueryStatement>().query->format) return true;
  }
  auto tokens = sqlparse::tokenize(sql, sqlparse::Dialect::ClickHouse);
  if (!tokens) return true;
  if (!one_query) {
    int depth = 0;
    for (const auto& t : tokens.value()) {
      using K = sqlparse::TokenKind;
      if (t.kind == K::LParen || t.kind == K::LBracket || t.kind == K::LBrace) ++depth;
      if (t.kind == K::RParen || t.kind == K::RBracket || t.kind == K::RBrace) --depth;
      if (depth <= 0 && word_is(t, "FORMAT")) return true;
    }
  }
  // A statement that sets one of the stream settings itself would clash with ours.
  for (const auto& t : tokens.value()) {
    if (word_is(t, "http_write_exception_in_output_format") || word_is(t, "readonly") ||
        word_is(t, "cancel_http_readonly_queries_on_client_close")) {
      return true;
    }
  }
  return false;
}

// The paged read of `sql`: the statement inside the paging wrapper, with the SETTINGS
// and FORMAT that end it moved after the wrapper's LIMIT. A FORMAT inside a subquery
// is a syntax error, and settings there would not reach the outer read (an output
// format's settings among them). The clauses are found by the parser, so the words
// inside a string, a comment or a name are never taken for them.
std::string paged_read(std::string_view sql, std::uint64_t limit, std::uint64_t offset) {
  const std::string text = auto_limit_wrap::strip_trailing_semicolon(sql_text::trim(sql), kDialect);
  auto parsed = sqlparse::parse(text, sqlparse::Dialect::ClickHouse);
  if (!parsed || parsed.value().size() != 1 || parsed.value()[0]->kind != sqlparse::StatementKind::Query) {
    return auto_limit_wrap::wrap_page(sql, limit, offset, kDialect);
  }
  const sqlparse::Query& query = *parsed.value()[0]->as<sqlparse::QueryStatement>().query;
  std::optional<std::size_t> clause_at;
  if (!query.settings.empty()) {
    clause_at = query.settings.front().name.span.begin;
  } else if (query.format) {
    clause_at = query.format->span.begin;
  }
  if (!clause_at) return auto_limit_wrap::wrap_page(sql, limit, offset, kDialect);
  auto tokens = sqlparse::tokenize(text, sqlparse::Dialect::ClickHouse);
  if (!tokens) return auto_limit_wrap::wrap_page(sql, limit, offset, kDialect);
  // The keyword is the last token before the clause's first name.
  const sqlparse::Token* keyword = nullptr;
  for (const auto& t : tokens.value()) {
    if (t.span.begin >= *clause_at) break;
    keyword = &t;
  }
  if (keyword == nullptr || !(word_is(*keyword, "SETTINGS") || word_is(*keyword, "FORMAT"))) {
    return auto_limit_wrap::wrap_page(sql, limit, offset, kDialect);
  }
  const std::string_view body = std::string_view(text).substr(0, keyword->span.begin);
  const std::string_view tail = std::string_view(text).substr(keyword->span.begin);
  // On a line of its own, after the wrapper: a line comment ending the body cannot
  // swallow it.
  return fmt::format("{}\n{}", auto_limit_wrap::wrap_page(body, limit, offset, kDialect), tail);
}

AppError cancelled() { return AppError(ErrorCode::QUERY_001, "ClickHouse request failed: the request was cancelled"); }

// One SELECT (or WITH) statement, without a closing semicolon; nothing otherwise.
std::optional<std::string_view> single_select(std::string_view sql) {
  std::string_view text = sql_text::trim(sql);
  while (!text.empty() && text.back() == ';') text = sql_text::trim(text.substr(0, text.size() - 1));
  auto parsed = sqlparse::parse(text, sqlparse::Dialect::ClickHouse);
  if (!parsed || parsed.value().size() != 1 || parsed.value()[0]->kind != sqlparse::StatementKind::Query) {
    return std::nullopt;
  }
  auto tokens = sqlparse::tokenize(text, sqlparse::Dialect::ClickHouse);
  if (!tokens || tokens.value().empty()) return std::nullopt;
  const auto& first = tokens.value().front();
  if (!word_is(first, "SELECT") && !word_is(first, "WITH")) return std::nullopt;
  return text;
}

// A read that brings its floats as text, and the names and types the server gives
// its columns (an empty type for a column read as it is, no names when the read
// keeps them).
struct FloatTextRead {
  std::string sql;
  std::vector<std::string> names;
  std::vector<std::string> types;
  std::vector<std::optional<std::vector<std::string>>> alternatives;
};

// A Variant or Dynamic column `column` of `type` read as [active type, value,
// elements…]: the expression and TypeInfo::float_alternatives' entries; nothing for
// another type. With `float_elements` a Variant's alternative holding floats is read
// through variantElement (a float as its text, a value holding floats cast with
// String for them), and a Dynamic's value of a type naming a float as the server's
// text of it (its types are the values' own, so no cast can be named for them);
// without, the value goes as it is. `always`: a Variant of no float is read too.
std::optional<std::pair<std::string, std::vector<std::string>>> alternatives_read(const std::string& column,
                                                                                 const std::string& type,
                                                                                 bool float_elements, bool always) {
  const std::string text(sql_text::trim(type));
  const std::string base = sql_text::ascii_lower(base_type_name(text));
  if (base == "dynamic") {
    if (!float_elements) return std::pair{fmt::format("tuple(dynamicType({0}), {0})", column), std::vector<std::string>{}};
    return std::pair{fmt::format("tuple(dynamicType({0}), {0}, if(position(dynamicType({0}), 'Float') > 0, "
                                 "toString({0}), NULL))",
                                 column),
                     std::vector<std::string>{""}};
  }
  if (base != "variant") return std::nullopt;
  const std::optional<std::string> inner = strip_type_wrapper(text, "Variant");
  if (!inner) return std::nullopt;
  std::string elements;
  std::vector<std::string> entries;
  for (std::string_view part : sql_text::split_type_arguments(*inner)) {
    const TypeShape shape = type_shape(part);
    if (!float_elements || !shape.holds_float()) continue;
    const std::string alternative(part);
    const std::string element =
        fmt::format("variantElement({}, {})", column, sql_quoting::quote_clickhouse_literal(alternative));
    elements += ", ";
    elements += shape.kind == TypeShape::Kind::Float
                    ? fmt::format("toString({})", element)
                    : fmt::format("CAST({}, {})", element,
                                  sql_quoting::quote_clickhouse_literal(floats_as_strings(alternative)));
    entries.push_back(alternative);
  }
  if (entries.empty() && !always) return std::nullopt;
  return std::pair{fmt::format("tuple(variantType({0}), {0}{1})", column, elements), std::move(entries)};
}

// Whether a value of the type may hold a float inside a Variant or Dynamic.
bool may_hold_float_alternatives(std::string_view type) {
  return type.find("Dynamic") != std::string_view::npos ||
         (type.find("Variant(") != std::string_view::npos && type.find("Float") != std::string_view::npos);
}

// Without output_format_json_quote_denormals (a user at readonly level 1 may send no
// setting) the server writes ±inf and nan as null in JSON. There one SELECT is read
// through an outer SELECT giving its floats as their text, which keeps them
// exactly: a float column through toString, an array, map or tuple holding floats
// cast to the same type with String in their place. The types come from DESCRIBE
// of the statement, which does not run it (the statement goes on lines of its own,
// so a closing comment stays inside). Columns whose names repeat (or are not UTF-8)
// cannot be named apart: then the whole row is cast as one tuple and spread out
// again by untuple, and the names are put back by position. Nothing where the
// setting is sent, for other statements, for a result without floats, or when
// DESCRIBE fails (the read itself then reports the statement's error). `describe`
// runs the DESCRIBE; a time limit it meets goes on.
// DESCRIBE writes a tuple's elements on lines of their own; a result's header on one.
std::string one_line_type(std::string_view type) {
  std::string out;
  for (std::size_t i = 0; i < type.size(); ++i) {
    if (type[i] != '\n') {
      out.push_back(type[i]);
      continue;
    }
    while (i + 1 < type.size() && type[i + 1] == ' ') ++i;
    if (!out.empty() && out.back() == ',') out.push_back(' ');
  }
  return out;
}

// `typed`: every Variant and Dynamic is read with its active type too.
template <class Describe>
std::optional<FloatTextRead> float_text_read(const HttpConnection& connection, std::string_view sql,
                                             Describe&& describe, bool typed) {
  if (connection.exact_floats) return std::nullopt;
  std::optional<std::string_view> select = single_select(sql);
  if (!select) return std::nullopt;
  JsonCompactAnswer described;
  try {
    described = describe(fmt::format("DESCRIBE (\n{}\n)", *select));
  } catch (const AppError& e) {
    if (e.is(ErrorCode::QUERY_006)) throw;
    return std::nullopt;
  }
  FloatTextRead read;
  std::vector<std::string> names;
  std::vector<std::string> as_text;  // every column's type with its floats as String
  std::string replaced;
  bool apart = true;  // each column can be named on its own
  bool any_float = false;
  for (const domain::JsonValue* row : described.rows) {
    if (row == nullptr || row->size() < 2 || !(*row)[0].is_string() || !(*row)[1].is_string()) return std::nullopt;
    const std::string& raw_name = (*row)[0].get_ref<const std::string&>();
    const std::string type = one_line_type((*row)[1].get_ref<const std::string&>());
    const std::string name = holds_raw_bytes(raw_name) ? lossy_utf8(raw_bytes_of(raw_name)) : raw_name;
    if (holds_raw_bytes(raw_name) || std::find(names.begin(), names.end(), name) != names.end()) apart = false;
    names.push_back(name);
    const TypeShape shape = type_shape(type);
    const std::string column = sql_quoting::quote_clickhouse_identifier(name);
    // Read in place where the columns can be named apart; a whole-row cast cannot
    // turn a Variant into a tuple.
    auto alternatives = apart ? alternatives_read(column, type, true, typed) : std::nullopt;
    // A Variant or Dynamic that no cast can give its floats as text (inside an array,
    // map or tuple, or in a row read as one tuple) is read as the server's text of
    // the whole value, which the server reads back as the same value.
    const bool as_server_text = !alternatives && may_hold_float_alternatives(type);
    const bool holds_float = shape.holds_float() || alternatives || as_server_text;
    any_float = any_float || holds_float;
    read.types.push_back(holds_float ? type : std::string());
    read.alternatives.push_back(alternatives ? std::optional(alternatives->second) : std::nullopt);
    as_text.push_back(may_hold_float_alternatives(type) ? std::string("String") : floats_as_strings(type));
    if (!holds_float) continue;
    if (!replaced.empty()) replaced += ", ";
    if (as_server_text) {
      replaced += fmt::format("toString({0}) AS {0}", column);
    } else if (alternatives) {
      replaced += fmt::format("{} AS {}", alternatives->first, column);
    } else if (shape.kind == TypeShape::Kind::Float) {
      replaced += fmt::format("toString({0}) AS {0}", column);
    } else {
      replaced += fmt::format("CAST({0}, {1}) AS {0}", column, sql_quoting::quote_clickhouse_literal(as_text.back()));
    }
  }
  if (!any_float) return std::nullopt;
  if (apart) {
    read.sql = fmt::format("SELECT * REPLACE ({}) FROM (\n{}\n)", replaced, *select);
    return read;
  }
  // Columns read before the names were found to repeat are read as they are here.
  read.alternatives.clear();
  std::string row_type = "Tuple(";
  for (std::size_t i = 0; i < as_text.size(); ++i) row_type += (i == 0 ? "" : ", ") + as_text[i];
  row_type += ")";
  read.sql = fmt::format("SELECT untuple(CAST(tuple(*), {})) FROM (\n{}\n)",
                         sql_quoting::quote_clickhouse_literal(row_type), *select);
  read.names = std::move(names);
  return read;
}

// A result holding a Variant or Dynamic read again with each cell's active type,
// from the names and types of its first reading (which costs no request of its own
// where there is none); nothing where its names cannot be told apart.
std::optional<FloatTextRead> active_type_read(std::string_view sql, const std::vector<domain::ResultColumn>& columns) {
  std::optional<std::string_view> select = single_select(sql);
  if (!select) return std::nullopt;
  FloatTextRead read;
  std::vector<std::string> names;
  std::string replaced;
  for (const auto& c : columns) {
    if (holds_raw_bytes(c.name) || !is_utf8(c.name) || c.name.find("\xEF\xBF\xBD") != std::string::npos ||
        std::find(names.begin(), names.end(), c.name) != names.end()) {
      return std::nullopt;
    }
    names.push_back(c.name);
    const std::string column = sql_quoting::quote_clickhouse_identifier(c.name);
    auto alternatives = alternatives_read(column, one_line_type(c.type), false, true);
    read.types.push_back(alternatives ? one_line_type(c.type) : std::string());
    read.alternatives.push_back(alternatives ? std::optional(alternatives->second) : std::nullopt);
    if (!alternatives) continue;
    if (!replaced.empty()) replaced += ", ";
    replaced += fmt::format("{} AS {}", alternatives->first, column);
  }
  if (replaced.empty()) return std::nullopt;
  read.sql = fmt::format("SELECT * REPLACE ({}) FROM (\n{}\n)", replaced, *select);
  return read;
}

// A result read whole, in the line format that keeps a String's bytes, unless the
// statement names a format or settings of its own. `typed`: Variant and Dynamic
// cells carry their active type where their text alone could be read back as
// another one (see TypeInfo::mark_active_type).
QueryResult read_whole(const HttpConnection& connection, std::string_view sql,
                       const std::optional<domain::QueryId>& query_id, const AbortFlag& abort, bool typed) {
  if (needs_plain_path(sql)) return to_query_result(query_json_compact(connection, sql, query_id, abort));
  auto describe = [&](const std::string& text) {
    // Not under the statement's id: a cancel by that id finds nothing to kill while
    // this runs, and the flag stops it instead.
    return query_json_compact(connection, text, std::nullopt, abort);
  };
  std::optional<FloatTextRead> floats = float_text_read(connection, sql, describe, typed);
  if (abort && abort->load()) throw cancelled();
  if (floats) {
    return each_row_result(execute_raw(connection, floats->sql, std::string(kEachRowFormat), query_id, abort),
                           floats->types, floats->names, floats->alternatives, typed);
  }
  QueryResult plain = each_row_result(execute_raw(connection, sql, std::string(kEachRowFormat), query_id, abort));
  // A user who may not send settings had the types described already.
  if (!typed || !connection.exact_floats) return plain;
  std::optional<FloatTextRead> again = active_type_read(sql, plain.columns);
  if (!again) return plain;
  if (abort && abort->load()) throw cancelled();
  return each_row_result(execute_raw(connection, again->sql, std::string(kEachRowFormat), query_id, abort),
                         again->types, {}, again->alternatives, true);
}

std::int64_t whole_seconds(domain::QueryPort::Duration limit) {
  return std::max<std::int64_t>(1, std::chrono::duration_cast<std::chrono::seconds>(limit).count());
}

}  // namespace

domain::ReadOnlyVerdict ClickHouseProvider::is_read_only_query(std::string_view sql) const {
  auto v = sql_classifier::is_read_only(sql, kDialect);
  return {v.read_only, v.kind};
}

bool ClickHouseProvider::has_row_limit(std::string_view sql) const {
  return sql_classifier::classify_select_shape(sql, kDialect).has_row_limit;
}

bool ClickHouseProvider::is_plain_select(std::string_view sql) const {
  std::string lower = sql_text::ascii_lower(sql_text::trim(sql));
  return lower.starts_with("select") || lower.starts_with("with");
}

std::uint8_t ClickHouseProvider::auto_limit_verdict(std::string_view sql) const {
  auto shape = sql_classifier::classify_select_shape(sql, kDialect);
  if (shape.has_row_limit) return 2;
  return shape.single_read_query ? 0 : 1;
}

QueryResult ClickHouseProvider::run_read(std::string_view sql, domain::ParamList params,
                                         const std::optional<domain::QueryId>& query_id) {
  support::log::Span span("execute_read", kTarget,
                          {{"provider", "clickhouse"}, {"query_len", sql.size()}, {"params_count", params.size()}});
  std::string text = substitute_placeholders(sql, params);
  auto connection = require_connection();
  RunningQueries::Entry entry(running_, query_id);
  QueryResult result = read_whole(*connection, text, query_id, entry.abort(), true);
  span.record("rows", result.rows.size());
  return result;
}

QueryResult ClickHouseProvider::execute_read(std::string_view sql, domain::ParamList params) {
  return run_read(sql, std::move(params), std::nullopt);
}

QueryResult ClickHouseProvider::execute_read_tracked(const domain::QueryId& query_id, std::string_view sql,
                                                     domain::ParamList params) {
  return run_read(sql, std::move(params), query_id);
}

QueryResult ClickHouseProvider::execute_read_with_pagination(std::string_view sql, domain::ParamList params,
                                                             std::uint64_t limit, std::uint64_t offset) {
  return run_read(paged_read(sql, limit, offset), std::move(params), std::nullopt);
}

QueryResult ClickHouseProvider::execute_read_with_pagination_tracked(const domain::QueryId& query_id,
                                                                    std::string_view sql, domain::ParamList params,
                                                                    std::uint64_t limit, std::uint64_t offset) {
  return run_read(paged_read(sql, limit, offset), std::move(params), query_id);
}

std::uint64_t ClickHouseProvider::run_write(std::string_view sql, domain::ParamList params,
                                            const std::optional<domain::QueryId>& query_id) {
  support::log::Span span("execute_write", kTarget,
                          {{"provider", "clickhouse"}, {"query_len", sql.size()}, {"params_count", params.size()}});
  std::optional<RowChange> rewritten = apply_row_change(*this, sql, params);
  std::string text =
      rewritten ? substitute_placeholders(rewritten->sql, params, container_literals(params, rewritten->types))
                : substitute_placeholders(sql, params);
  auto connection = require_connection();
  // The count is the server's summary of the rows written: an INSERT's rows; 0 for a
  // mutation, which is applied after the answer, and for statements that write none.
  if (!query_id) return execute_counted(*connection, text, std::nullopt);
  RunningQueries::Entry entry(running_, query_id);
  return execute_counted(*connection, text, query_id, entry.abort());
}

std::uint64_t ClickHouseProvider::execute_write(std::string_view sql, domain::ParamList params) {
  return run_write(sql, std::move(params), std::nullopt);
}

std::uint64_t ClickHouseProvider::execute_write_tracked(const domain::QueryId& query_id, std::string_view sql,
                                                        domain::ParamList params) {
  return run_write(sql, std::move(params), query_id);
}

void ClickHouseProvider::execute_read_streaming(std::string_view sql, domain::ParamList params, std::size_t chunk_size,
                                                const domain::StreamSink& sink,
                                                const std::optional<domain::QueryId>& query_id) {
  std::string text = substitute_placeholders(sql, params);
  auto connection = require_connection();
  RunningQueries::Entry entry(running_, query_id);
  if (!needs_plain_path(text) && !connection->stream_settings_refused->load()) {
    auto stream = [&](const std::string& statement, const ColumnReading& reading, const HeaderVeto& veto,
                      bool* vetoed) {
      std::vector<RequestSetting> settings = {{"http_write_exception_in_output_format", "0"},
                                              {"readonly", "2"},
                                              {"cancel_http_readonly_queries_on_client_close", "1"}};
      // The first reading, left at its columns, may still hold the id on the server.
      if (!veto && query_id) settings.push_back({"replace_running_query", "1"});
      Request request = build_request(*connection, statement, std::string(kEachRowFormat), query_id, settings);
      request.abort = entry.abort();
      return stream_pages(*connection->client, std::move(request), chunk_size, sink, reading, veto, vetoed);
    };
    // A result holding a Variant or Dynamic is read again with each cell's active
    // type, as a whole read is: its first reading stops at the columns, before
    // any row reaches the sink, so other results cost nothing more.
    std::optional<FloatTextRead> again;
    auto typed_columns = [&](const ResultShape& shape) {
      if (connection->exact_floats) again = active_type_read(text, shape.columns);
      return again.has_value();
    };
    bool vetoed = false;
    std::optional<Response> refused = stream(text, {}, typed_columns, &vetoed);
    if (!refused && vetoed && again) {
      if (entry.abort() && entry.abort()->load()) throw cancelled();
      refused = stream(again->sql, ColumnReading{again->types, {}, again->alternatives, true}, {}, nullptr);
    }
    if (!refused) return;
    const Response& response = *refused;
    std::string body = lossy_utf8(response.body);
    if (!is_settings_refusal(body)) throw error_from_response(response.status, body);
    // The user may not change these settings (a read-only profile): read whole.
    connection->stream_settings_refused->store(true);
  }
  QueryResult page = read_whole(*connection, text, query_id, entry.abort(), true);
  sink(page);
}

// ---------------------------------------------------------------- read-only runs

std::string ClickHouseProvider::run_read_only(Duration time_limit, const HttpConnection& connection,
                                              std::string_view sql, std::string_view format) {
  Request request = build_request(connection, sql, std::string(format), std::nullopt,
                                  {{"readonly", "2"},
                                   {"max_execution_time", std::to_string(whole_seconds(time_limit))},
                                   {"cancel_http_readonly_queries_on_client_close", "1"}});
  Response response = connection.client->perform(request);
  // A JSON answer is read as bytes (see escape_raw_bytes), a text one as text.
  const bool json = format == "JSONCompact" || format == kEachRowFormat;
  if (response.status >= 200 && response.status <= 299) return json ? std::move(response.body) : lossy_utf8(response.body);
  std::string body = lossy_utf8(response.body);
  if (body.find("Code: 164.") != std::string::npos) {
    bool user_read_only = false;
    try {
      JsonCompactAnswer probe =
          query_json_compact(connection, "SELECT toUInt8(getSetting('readonly'))", std::nullopt);
      if (!probe.rows.empty() && probe.rows[0] != nullptr && !probe.rows[0]->empty()) {
        auto level = json_as_i64((*probe.rows[0])[0]);
        const auto& cell = (*probe.rows[0])[0];
        bool plain = cell.is_number_integer() || cell.is_number_unsigned() ||
                     (cell.is_string() && !cell.get<std::string>().starts_with("-"));
        user_read_only = plain && level && *level > 0;
      }
    } catch (const AppError&) {
      user_read_only = false;
    }
    if (user_read_only) {
      // The server keeps this user read-only by itself; only the time limit is ours.
      std::string query_id = fmt::format("read-only-{}", domain::new_uuid_v4());
      auto deadline = std::chrono::steady_clock::now() +
                      std::chrono::duration_cast<std::chrono::steady_clock::duration>(time_limit);
      RunningQueries::Entry entry(running_, query_id);
      auto conn = std::make_shared<HttpConnection>(connection);
      AbortFlag abort = entry.abort();
      auto run = std::async(std::launch::async, [conn, sql = std::string(sql), format = std::string(format),
                                                 query_id, abort] {
        return format == "JSONCompact" || format == kEachRowFormat ? execute_raw(*conn, sql, format, query_id, abort)
                                       : execute_text(*conn, sql, format, query_id, abort);
      });
      if (run.wait_until(deadline) == std::future_status::ready) return run.get();
      abort->store(true);
      try {
        (void)kill_query(connection, query_id);
      } catch (const std::exception&) {
        // The outcome of the kill does not change the answer.
      }
      try {
        (void)run.get();
      } catch (const std::exception&) {
        // Abandoned: its transfer was aborted.
      }
      throw AppError(ErrorCode::QUERY_006, "Query execution timed out");
    }
  }
  if (body.find("Code: 159.") != std::string::npos) throw AppError(ErrorCode::QUERY_006, "Query execution timed out");
  throw error_from_response(response.status, body);
}

QueryResult ClickHouseProvider::execute_read_only(std::string_view sql, std::uint64_t row_limit, Duration time_limit) {
  support::log::Span span("execute_read_only", kTarget,
                          {{"limit", row_limit},
                           {"timeout", std::chrono::duration<double>(time_limit).count()},
                           {"provider", "clickhouse"},
                           {"query_len", sql.size()}});
  std::string text = auto_limit_wrap::wrap_if_select(sql, row_limit, kDialect, kDialect);
  auto connection = require_connection();
  if (needs_plain_path(text)) {
    std::string answer = run_read_only(time_limit, *connection, text, "JSONCompact");
    return QueryResult::truncate_rows(to_query_result(parse_json_compact(answer)), row_limit);
  }
  const auto deadline = std::chrono::steady_clock::now() + time_limit;
  auto describe = [&](const std::string& describe_sql) {
    return parse_json_compact(run_read_only(time_limit, *connection, describe_sql, "JSONCompact"));
  };
  // The requests share the time limit.
  auto left = [&] {
    return std::max<Duration>(std::chrono::milliseconds(1),
                              std::chrono::duration_cast<Duration>(deadline - std::chrono::steady_clock::now()));
  };
  // Variant and Dynamic cells carry their active type as the page's reads do, so an
  // agent is told the same exact value ({"$type", "$value"}) the grid shows.
  if (auto floats = float_text_read(*connection, text, describe, true)) {
    std::string answer = run_read_only(left(), *connection, floats->sql, kEachRowFormat);
    return QueryResult::truncate_rows(each_row_result(answer, floats->types, floats->names, floats->alternatives, true),
                                      row_limit);
  }
  QueryResult plain = each_row_result(run_read_only(time_limit, *connection, text, kEachRowFormat));
  if (connection->exact_floats) {
    if (auto again = active_type_read(text, plain.columns)) {
      std::string answer = run_read_only(left(), *connection, again->sql, kEachRowFormat);
      plain = each_row_result(answer, again->types, {}, again->alternatives, true);
    }
  }
  return QueryResult::truncate_rows(std::move(plain), row_limit);
}

domain::ExplainResult ClickHouseProvider::plan(std::string_view sql, std::string_view prefix) {
  std::string stripped = sql_classifier::strip_explain(sql, kDialect);
  auto connection = require_connection();
  domain::ExplainResult result;
  result.query = std::string(sql);
  result.format = domain::PlanFormat::Text;
  result.raw = query_text(*connection, fmt::format("{} {}", prefix, stripped), "TabSeparated");
  return result;
}

domain::ExplainResult ClickHouseProvider::explain(std::string_view sql) { return plan(sql, "EXPLAIN"); }
domain::ExplainResult ClickHouseProvider::explain_analyze(std::string_view sql) {
  return plan(sql, "EXPLAIN actions = 1");
}

domain::ExplainResult ClickHouseProvider::explain_read_only(std::string_view sql, Duration time_limit) {
  std::string stripped = sql_classifier::strip_explain(sql, kDialect);
  auto connection = require_connection();
  domain::ExplainResult result;
  result.query = std::string(sql);
  result.format = domain::PlanFormat::Text;
  result.raw = run_read_only(time_limit, *connection, "EXPLAIN " + stripped, "TabSeparated");
  return result;
}

// ---------------------------------------------------------------- cancellation

std::string kill_query(const HttpConnection& connection, std::string_view query_id) {
  return query_text(
      connection,
      fmt::format("KILL QUERY WHERE query_id = '{}' SYNC", sql_quoting::escape_clickhouse_literal(query_id)),
      "JSONEachRow");
}

domain::CancelOutcome kill_answer_outcome(std::string_view answer) {
  bool finished = false;
  while (!answer.empty()) {
    std::size_t nl = answer.find('\n');
    std::string_view line = sql_text::trim(answer.substr(0, nl));
    answer = nl == std::string_view::npos ? std::string_view() : answer.substr(nl + 1);
    if (line.empty()) continue;
    try {
      json::Value v = json::parse(line);
      if (v.is_object()) {
        auto it = v.find("kill_status");
        if (it != v.end() && it->is_string() && it->get<std::string>() == "finished") finished = true;
      }
    } catch (const std::exception&) {
      return domain::CancelOutcome::unconfirmed();
    }
  }
  if (!finished) return domain::CancelOutcome::unconfirmed();
  return {domain::CancelOutcomeKind::Confirmed, true, false};
}

domain::CancelOutcome cancel_running(RunningQueries& running, const std::shared_ptr<const HttpConnection>& connection,
                                     const std::string& query_id) {
  std::optional<AbortFlag> abort = running.take(query_id);
  if (!abort) return domain::CancelOutcome::not_tracked();
  if (!connection) return domain::CancelOutcome::unconfirmed();
  domain::CancelOutcome outcome = domain::CancelOutcome::unconfirmed();
  try {
    outcome = kill_answer_outcome(kill_query(*connection, query_id));
  } catch (const std::exception&) {
    outcome = domain::CancelOutcome::unconfirmed();
  }
  // The server has been told; the client side lets go of the transfer as well.
  (*abort)->store(true);
  return outcome;
}

domain::CancelOutcome ClickHouseProvider::cancel_query(const domain::QueryId& query_id) {
  std::shared_ptr<const HttpConnection> connection;
  {
    std::scoped_lock lock(state_mutex_);
    connection = connection_;
  }
  return cancel_running(*running_, connection, query_id);
}

namespace {
class Canceller final : public domain::DetachedCanceller {
 public:
  Canceller(std::shared_ptr<RunningQueries> running, std::shared_ptr<const HttpConnection> connection)
      : running_(std::move(running)), connection_(std::move(connection)) {}
  domain::CancelOutcome cancel(const domain::QueryId& query_id) override {
    return cancel_running(*running_, connection_, query_id);
  }

 private:
  std::shared_ptr<RunningQueries> running_;
  std::shared_ptr<const HttpConnection> connection_;
};
}  // namespace

std::shared_ptr<domain::DetachedCanceller> ClickHouseProvider::detached_canceller() const {
  std::scoped_lock lock(state_mutex_);
  if (!connection_) return nullptr;
  return std::make_shared<Canceller>(running_, connection_);
}

}  // namespace quorvelin::providers::clickhouse
