/*
 * Decides whether a function call in an agent's SQL names something the dialect may run.
 * is_allowed_function lowercases the written name and looks it up in the common list, then in the
 * dialect's own list, and for Postgres, MySQL and SQLite also in a catalogue filtered by the
 * agent's guard. A name found nowhere is refused and handed back as it was written. The lists are
 * compile-time constants and no state is kept between calls, so a change in what is allowed is a
 * change to a list or to the order of the lookups.
 */
#include "services/mcp/builtin_functions.h"

#include <algorithm>
#include <array>

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "providers/database/utils/sql/sql_classifier.h"
#include "services/assistant/dialects/safe_functions.h"

namespace quorvelin::services::mcp::sql_functions {

namespace {

// Functions an agent's read may call: built-ins that only compute. A name not
// listed is refused, since a user's function may do anything.
constexpr std::array<std::string_view, 44> kCommon{
    "count", "sum", "avg", "min", "max", "coalesce", "nullif", "upper", "lower", "trim", "substring",
    "char_length", "character_length", "octet_length", "length", "position", "concat", "replace", "abs", "round",
    "floor", "ceiling", "ceil", "power", "sqrt", "mod", "exp", "ln", "log", "log10", "sign", "current_timestamp",
    "current_date", "current_time", "row_number", "rank", "dense_rank", "ntile", "lag", "lead", "first_value",
    "last_value", "percent_rank", "cume_dist",
};

// Searched from front to back, so the order is free, but the names must be lower case. The size
// has to match the entries: more names than that do not compile, and fewer leave empty entries at
// the end that would match an empty name. A name listed here is accepted before
// postgres_catalogued is asked, so the guard's block list does not apply to it.
constexpr std::array<std::string_view, 226> kPostgres{
    "now", "clock_timestamp", "statement_timestamp", "transaction_timestamp", "localtimestamp", "localtime",
    "date_trunc", "date_part", "date_bin", "age", "make_date", "make_time", "make_timestamp", "make_timestamptz",
    "make_interval", "justify_days", "justify_hours", "justify_interval", "isfinite", "to_char", "to_date",
    "to_timestamp", "to_number", "btrim", "ltrim", "rtrim", "lpad", "rpad", "left", "right", "initcap", "repeat",
    "reverse", "split_part", "strpos", "starts_with", "concat_ws", "format", "translate", "regexp_replace",
    "regexp_match", "regexp_matches", "regexp_split_to_array", "regexp_split_to_table", "regexp_like",
    "regexp_count", "regexp_substr", "md5", "encode", "decode", "quote_ident", "quote_literal", "quote_nullable",
    "to_hex", "chr", "ascii", "bit_length", "string_to_array", "array_to_string", "to_tsvector", "to_tsquery",
    "plainto_tsquery", "websearch_to_tsquery", "ts_rank", "string_agg", "array_agg", "json_agg", "jsonb_agg",
    "json_object_agg", "jsonb_object_agg", "bool_and", "bool_or", "every", "stddev", "stddev_pop", "stddev_samp",
    "variance", "var_pop", "var_samp", "percentile_cont", "percentile_disc", "mode", "corr", "covar_pop",
    "covar_samp", "greatest", "least", "trunc", "div", "cbrt", "pi", "degrees", "radians", "sin", "cos", "tan",
    "random", "width_bucket", "gcd", "lcm", "factorial", "to_json", "to_jsonb", "row_to_json", "json_build_object",
    "jsonb_build_object", "json_build_array", "jsonb_build_array", "json_extract_path", "jsonb_extract_path",
    "json_extract_path_text", "jsonb_extract_path_text", "json_array_length", "jsonb_array_length", "json_typeof",
    "jsonb_typeof", "json_array_elements", "jsonb_array_elements", "json_array_elements_text",
    "jsonb_array_elements_text", "json_each", "jsonb_each", "json_each_text", "jsonb_each_text",
    "json_object_keys", "jsonb_object_keys", "jsonb_pretty", "jsonb_path_query", "jsonb_path_exists",
    "array_length", "array_position", "array_upper", "array_lower", "cardinality", "unnest", "generate_series",
    "generate_subscripts", "pg_typeof", "format_type", "gen_random_uuid", "current_database", "current_schema",
    "current_catalog", "current_user", "current_role", "session_user", "version", "pg_size_pretty",
    "pg_relation_size", "pg_total_relation_size", "pg_table_size", "pg_indexes_size", "pg_database_size",
    "obj_description", "col_description", "pg_get_viewdef", "pg_get_indexdef", "pg_get_constraintdef", "substr",
    "row", "array", "date", "to_ascii", "sha224", "sha256", "sha384", "sha512", "timezone", "array_to_json",
    "array_append", "array_prepend", "array_cat", "array_remove", "array_replace", "array_dims", "array_ndims",
    "string_to_table", "num_nulls", "num_nonnulls", "json_object", "jsonb_object", "json_strip_nulls",
    "jsonb_strip_nulls", "jsonb_set", "jsonb_insert", "jsonb_concat", "jsonb_path_query_array",
    "jsonb_path_query_first", "jsonb_path_match", "json_populate_record", "jsonb_populate_record",
    "json_to_record", "jsonb_to_record", "json_to_recordset", "jsonb_to_recordset", "to_regclass", "to_regtype",
    "to_regproc", "to_regprocedure", "to_regnamespace", "to_regrole", "pg_get_functiondef",
    "pg_get_function_arguments", "pg_get_function_result", "pg_get_triggerdef", "pg_get_expr", "pg_get_userbyid",
    "pg_get_serial_sequence", "pg_get_keywords", "pg_column_size", "pg_tablespace_size", "has_table_privilege",
    "has_column_privilege", "has_schema_privilege", "has_database_privilege", "has_function_privilege",
    "has_sequence_privilege", "pg_has_role", "current_setting", "pg_backend_pid", "pg_postmaster_start_time",
    "pg_is_in_recovery", "inet_client_addr", "ts_headline", "ts_rank_cd", "setweight",
};

// Some entries, such as "if", "left" and "right", are also keywords; they are here because they
// can be written as calls. As with Postgres, a hit here settles the matter before mysql_catalogued
// and its guard are asked.
constexpr std::array<std::string_view, 157> kMySql{
    "now", "curdate", "curtime", "sysdate", "utc_timestamp", "utc_date", "utc_time", "date", "time", "year",
    "month", "day", "dayofweek", "dayofmonth", "dayofyear", "hour", "minute", "second", "week", "weekday",
    "quarter", "date_format", "str_to_date", "date_add", "date_sub", "adddate", "subdate", "datediff",
    "timestampdiff", "timestampadd", "timediff", "unix_timestamp", "from_unixtime", "last_day", "makedate",
    "convert_tz", "ifnull", "if", "isnull", "greatest", "least", "concat_ws", "left", "right", "lpad", "rpad",
    "ltrim", "rtrim", "repeat", "reverse", "locate", "instr", "substring_index", "substr", "mid", "format",
    "lcase", "ucase", "char", "ascii", "hex", "unhex", "md5", "sha1", "sha2", "crc32", "field", "find_in_set",
    "elt", "bin", "oct", "regexp_like", "regexp_replace", "regexp_substr", "regexp_instr", "group_concat", "std",
    "stddev", "stddev_pop", "stddev_samp", "variance", "var_pop", "var_samp", "bit_and", "bit_or", "bit_xor",
    "truncate", "rand", "pi", "degrees", "radians", "conv", "convert", "json_extract", "json_unquote",
    "json_object", "json_array", "json_arrayagg", "json_objectagg", "json_contains", "json_contains_path",
    "json_keys", "json_length", "json_type", "json_valid", "json_search", "json_value", "database", "schema",
    "version", "current_user", "user", "uuid", "inet_aton", "inet_ntoa", "localtime", "localtimestamp",
    "timestamp", "to_days", "from_days", "dayname", "monthname", "yearweek", "period_diff", "sec_to_time",
    "time_to_sec", "time_format", "get_format", "space", "strcmp", "soundex", "quote", "any_value", "bit_count",
    "atan", "atan2", "asin", "acos", "cot", "log2", "json_pretty", "json_depth", "json_overlaps", "json_quote",
    "json_merge_patch", "json_merge_preserve", "json_set", "json_insert", "json_replace", "json_remove",
    "json_table", "json_schema_valid", "connection_id", "found_rows", "session_user", "system_user",
    "weight_string",
};

constexpr std::array<std::string_view, 65> kSqlite{
    "ifnull", "iif", "instr", "substr", "ltrim", "rtrim", "printf", "format", "hex", "unhex", "quote", "random",
    "typeof", "unicode", "char", "glob", "like", "total", "group_concat", "string_agg", "date", "time", "datetime",
    "julianday", "strftime", "unixepoch", "json", "json_extract", "json_array", "json_object", "json_array_length",
    "json_type", "json_valid", "json_quote", "json_each", "json_tree", "json_group_array", "json_group_object",
    "sqlite_version", "likely", "unlikely", "likelihood", "concat_ws", "timediff", "json_set", "json_insert",
    "json_replace", "json_remove", "json_patch", "jsonb", "acos", "asin", "atan", "atan2", "cos", "sin", "tan",
    "pi", "degrees", "radians", "trunc", "last_insert_rowid", "changes", "total_changes", "soundex",
};

// No catalogue stands behind this list, nor behind the ClickHouse and Oracle ones: a built-in that
// is missing here and in kCommon is refused until it is added.
constexpr std::array<std::string_view, 52> kSqlServer{
    "getdate", "getutcdate", "sysdatetime", "sysutcdatetime", "sysdatetimeoffset", "dateadd", "datediff",
    "datediff_big", "datepart", "datename", "datefromparts", "eomonth", "year", "month", "day", "isdate",
    "isnumeric", "isnull", "iif", "len", "datalength", "charindex", "patindex", "format", "str", "stuff",
    "replicate", "space", "reverse", "translate", "ltrim", "rtrim", "left", "right", "concat_ws", "string_agg",
    "count_big", "stdev", "stdevp", "var", "varp", "try_parse", "parse", "object_id", "object_name", "schema_name",
    "db_name", "json_value", "json_query", "isjson", "newid", "checksum",
};

// ClickHouse writes many of these in mixed case, as in toStartOfDay, but the lookup sees the
// lowered name, so the entry must be "tostartofday"; an entry in mixed case would not match.
// "position" also stands in kCommon, which changes no decision and only counts towards list_size.
constexpr std::array<std::string_view, 186> kClickHouse{
    "now", "today", "yesterday", "todate", "todatetime", "todatetime64", "tostartofday", "tostartofhour",
    "tostartofminute", "tostartofweek", "tostartofmonth", "tostartofquarter", "tostartofyear", "toyear", "tomonth",
    "todayofmonth", "todayofweek", "tohour", "tominute", "tosecond", "formatdatetime", "datediff", "dateadd",
    "datesub", "date_trunc", "toint32", "toint64", "touint32", "touint64", "tofloat64", "todecimal64", "tostring",
    "totypename", "uniq", "uniqexact", "countif", "sumif", "avgif", "minif", "maxif", "any", "anylast", "argmin",
    "argmax", "grouparray", "groupuniqarray", "quantile", "quantiles", "median", "topk", "if", "multiif", "ifnull",
    "isnull", "isnotnull", "greatest", "least", "lengthutf8", "lowerutf8", "upperutf8", "substringutf8",
    "splitbychar", "splitbystring", "position", "positioncaseinsensitive", "match", "extract", "replaceall",
    "replaceone", "replaceregexpall", "replaceregexpone", "startswith", "endswith", "trimboth", "trimleft",
    "trimright", "leftpad", "rightpad", "formatreadablesize", "md5", "cityhash64", "siphash64", "arrayjoin", "has",
    "hasany", "hasall", "indexof", "arraystringconcat", "empty", "notempty", "tuple", "jsonextract",
    "jsonextractstring", "jsonextractint", "jsonextractfloat", "jsonextractbool", "jsonhas", "jsonlength",
    "visitparamextractstring", "version", "currentdatabase", "generateuuidv4", "numbers", "tostartoffiveminutes",
    "tostartoffifteenminutes", "toyyyymm", "toyyyymmdd", "tounixtimestamp", "fromunixtimestamp", "todayofyear",
    "toquarter", "toweek", "tomonday", "totimezone", "adddays", "addhours", "addminutes", "addmonths", "addyears",
    "subtractdays", "subtracthours", "subtractmonths", "subtractyears", "parsedatetimebesteffort",
    "parsedatetimebesteffortornull", "todateornull", "todatetimeornull", "toint8", "toint16", "touint8",
    "touint16", "tofloat32", "todecimal32", "todecimal128", "toint64ornull", "tofloat64ornull", "touuid",
    "tonullable", "assumenotnull", "isnan", "isfinite", "intdiv", "modulo", "e", "pi", "exp2", "log2",
    "arrayfilter", "arraymap", "arrayexists", "arraycount", "arraysum", "arraysort", "arraydistinct",
    "arrayelement", "arrayslice", "arrayconcat", "arrayreverse", "uniqcombined", "avgweighted", "stddevpop",
    "stddevsamp", "varpop", "varsamp", "corr", "quantileexact", "quantiletdigest", "summap", "concatwithseparator",
    "format", "splitbyregexp", "base64encode", "base64decode", "hex", "unhex", "tupleelement", "map", "mapkeys",
    "mapvalues", "mapcontains", "jsonextractraw", "jsonextractkeys", "jsonextractarrayraw", "jsontype", "timezone",
    "uptime",
};

// Holds plain names only. A package call such as dbms_random.value has two parts, and
// permitted_qualifier accepts no qualifier for Oracle, so adding "value" here would not let it
// through.
constexpr std::array<std::string_view, 40> kOracle{
    "nvl", "nvl2", "decode", "to_char", "to_date", "to_number", "to_timestamp", "to_clob", "sysdate",
    "systimestamp", "localtimestamp", "substr", "instr", "lpad", "rpad", "ltrim", "rtrim", "initcap", "trunc",
    "add_months", "months_between", "last_day", "next_day", "listagg", "greatest", "least", "regexp_like",
    "regexp_substr", "regexp_replace", "regexp_instr", "regexp_count", "nullif", "chr", "ascii", "lengthb",
    "bitand", "remainder", "sys_context", "user", "uid",
};

#include "services/mcp/catalogue_functions.inc"

// SQL's own syntax that reads as a call (EXTRACT(f FROM x), GROUPING(a) with
// ROLLUP, xmlelement(...)) but has no pg_proc row of that name.
constexpr auto kPostgresSyntax = std::to_array<std::string_view>({
    "grouping", "xmlelement", "xmlforest", "xmlparse", "xmlpi", "xmlroot", "xmlserialize", "xmlattributes",
    "xmlnamespaces", "xmltable", "xmlconcat", "treat", "collation", "cast", "normalized", "is_normalized", "values",
    "rollup", "cube",
});
// Waits and session values the agent's guard refuses for what they hold or
// reveal, but which write nothing: a read-only connection runs them.
constexpr auto kPostgresWaits = std::to_array<std::string_view>({"pg_sleep", "pg_sleep_for", "pg_sleep_until"});
// Tested before is_blocked_mysql, so these two pass whatever the guard says about them. A name
// added here skips the guard altogether.
constexpr auto kMysqlWaits = std::to_array<std::string_view>({"sleep", "last_insert_id"});

constexpr std::array<std::string_view, 2> kPostgresQualifiers{"pg_catalog", "information_schema"};
// Only sys is accepted before a name, so dbo.len is refused although len alone is listed.
constexpr std::array<std::string_view, 1> kSqlServerQualifiers{"sys"};

// A linear, case-sensitive search that works on unsorted lists. The array size is deduced, so one
// template serves lists of different lengths.
template <std::size_t N>
bool listed(const std::array<std::string_view, N>& list, std::string_view name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

// Binary search, for the large catalogues. The list must be in ascending byte order, as
// string_view compares; a name out of place can be missed and would then be refused though it is
// listed.
template <std::size_t N>
bool sorted_listed(const std::array<std::string_view, N>& list, std::string_view name) {
  return std::binary_search(list.begin(), list.end(), name);
}

// Works on lists whose entries are records with a name member, as the guard's reviewed lists are,
// where listed needs plain strings.
template <typename List>
bool reviewed(const List& list, std::string_view name) {
  return std::any_of(list.begin(), list.end(), [&](const auto& h) { return h.name == name; });
}

namespace guard = assistant::dialects::safe_functions;

// The engine's catalogue says these only compute; the agent's guard still has
// the last word on names it blocks, bar the waits above.
bool postgres_catalogued(std::string_view name) {
  // These lists come first because the guard refuses the waits; asked in the other order, pg_sleep
  // would be turned down.
  if (listed(kPostgresWaits, name) || listed(kPostgresSyntax, name)) return true;
  // Names the guard itself has reviewed as harmless are accepted without asking its block list.
  if (reviewed(guard::postgres_harmless_volatile(), name)) return true;
  // Both conditions are needed: being in the catalogue is not enough if the guard blocks the name,
  // and a name unknown to the catalogue is refused even if the guard does not block it.
  return sorted_listed(kPostgresCatalogue, name) && !guard::is_blocked_postgres(name);
}

bool mysql_catalogued(std::string_view name) {
  // The exceptions are taken before the block list, in the same order as for Postgres.
  if (listed(kMysqlWaits, name) || reviewed(guard::mysql_harmless_reviewed(), name)) return true;
  // The MySql dialect is checked against the MariaDB catalogue, so names found only there are
  // accepted for any connection of this dialect.
  return sorted_listed(kMariadbCatalogue, name) && !guard::is_blocked_mysql(name);
}

// The table-valued pragmas exist only for pragmas that return rows without side
// effects, and their arguments name a schema or a table, never a new value.
bool sqlite_catalogued(std::string_view name) {
  if (name.starts_with("pragma_")) {
    return providers::sql_classifier::is_read_only_pragma({std::string(name.substr(7))});
  }
  return sorted_listed(kSqliteCatalogue, name) && !guard::is_blocked_sqlite(name);
}

// The hand-written list is asked first and the catalogue only on a miss. The switch has no
// default, so a compiler can warn when a dialect is added without a case.
bool in_dialect_list(domain::SqlDialect dialect, std::string_view name) {
  switch (dialect) {
    case domain::SqlDialect::Postgres: return listed(kPostgres, name) || postgres_catalogued(name);
    case domain::SqlDialect::MySql: return listed(kMySql, name) || mysql_catalogued(name);
    case domain::SqlDialect::Sqlite: return listed(kSqlite, name) || sqlite_catalogued(name);
    case domain::SqlDialect::SqlServer: return listed(kSqlServer, name);
    case domain::SqlDialect::ClickHouse: return listed(kClickHouse, name);
    case domain::SqlDialect::Oracle: return listed(kOracle, name);
  }
  // Reached only for a value outside the named dialects; it gets no functions of its own, though
  // is_builtin still accepts the common ones.
  return false;
}

bool permitted_qualifier(domain::SqlDialect dialect, std::string_view name) {
  switch (dialect) {
    case domain::SqlDialect::Postgres: return listed(kPostgresQualifiers, name);
    case domain::SqlDialect::SqlServer: return listed(kSqlServerQualifiers, name);
    // For the remaining dialects no qualifier is accepted, so each two-part call there is refused.
    default: return false;
  }
}

}  // namespace

// Lowers the whole of Unicode, not just ASCII, so "Date_Trunc" becomes "date_trunc". The result
// can differ in byte length from the input.
std::string full_lower(std::string_view text) {
  // ICU replaces malformed UTF-8 with U+FFFD, so a broken name does not fail here; it simply
  // matches none of the ASCII names in the lists above.
  auto unicode = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  // The root locale keeps the result independent of the machine's language: under Turkish rules
  // "I" would become a dotless i, and "MIN" would no longer match "min".
  unicode.toLower(icu::Locale::getRoot());
  std::string out;
  // toUTF8String appends to its target, which is why out starts empty.
  unicode.toUTF8String(out);
  return out;
}

// Expects a name already passed through full_lower; "COUNT" would not be found. Qualifiers and
// quoting are not looked at here, so callers must settle those first, as is_allowed_function does.
bool is_builtin(domain::SqlDialect dialect, std::string_view lower_name) {
  return listed(kCommon, lower_name) || in_dialect_list(dialect, lower_name);
}

// Without a dialect this is the size of the common list. With one it counts that dialect's own
// list alone, without the common names or the catalogues: Postgres gives 226, not 226 + 44 = 270.
std::size_t list_size(std::optional<domain::SqlDialect> dialect) {
  if (!dialect) return kCommon.size();
  switch (*dialect) {
    case domain::SqlDialect::Postgres: return kPostgres.size();
    case domain::SqlDialect::MySql: return kMySql.size();
    case domain::SqlDialect::Sqlite: return kSqlite.size();
    case domain::SqlDialect::SqlServer: return kSqlServer.size();
    case domain::SqlDialect::ClickHouse: return kClickHouse.size();
    case domain::SqlDialect::Oracle: return kOracle.size();
  }
  return 0;
}

// An empty result means the call is allowed; a string is the refused name, ready to be shown.
// Check for a value, not for success.
std::optional<std::string> is_allowed_function(domain::SqlDialect dialect, std::span<const NamePart> parts) {
  // Starts as refused and is changed only by the one-part and two-part cases, so an empty name or
  // one of three parts, such as db.pg_catalog.now, is turned down.
  bool allowed = false;
  if (parts.size() == 1) {
    // A quoted name is refused even if its text is listed: quoting can keep the exact case, so it
    // may name a user's function and not the built-in that the lowered text would match.
    allowed = !parts[0].quoted() && is_builtin(dialect, full_lower(parts[0].text));
  } else if (parts.size() == 2) {
    // The qualifier may be quoted, the function may not: "pg_catalog".now passes for Postgres,
    // while pg_catalog."now" is refused. The function must still be a built-in of the dialect, so
    // a permitted schema does not open everything in it.
    allowed = permitted_qualifier(dialect, full_lower(parts[0].text)) && !parts[1].quoted() &&
              is_builtin(dialect, full_lower(parts[1].text));
  }
  if (allowed) return std::nullopt;
  // The original parts are used, not the lowered ones, so the agent sees the name in its own
  // spelling.
  return written_name(parts);
}

}  // namespace quorvelin::services::mcp::sql_functions

namespace quorvelin::services::mcp::sql_functions {

// Puts the name together again with the quotes it was written with. For a part dbo quoted with '['
// and an unquoted part Total it gives [dbo].Total; no parts give an empty string.
std::string written_name(std::span<const NamePart> parts) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    // The dot goes before each part but the first, so none is left at the end.
    if (i > 0) out += '.';
    // A square bracket closes with its counterpart; other quote characters close with themselves.
    // For an unquoted part this value is computed but not written.
    const char close = parts[i].quote == '[' ? ']' : parts[i].quote;
    if (parts[i].quoted()) out += parts[i].quote;
    out += parts[i].text;
    if (parts[i].quoted()) out += close;
  }
  return out;
}

}  // namespace quorvelin::services::mcp::sql_functions
