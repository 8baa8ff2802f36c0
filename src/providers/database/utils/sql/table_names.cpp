/*
 * Turns the table and routine names that callers pass as text into quoted references for each SQL
 * dialect, or into (schema, name) pairs. quoted_name_parts is the base: it answers only for
 * well-formed text that contains quotes, and the splitting and dotted-path functions fall back to
 * cutting at plain dots when it gives nothing. The quoted references also feed the rename
 * statements, while the overview queries are fixed texts chosen by flavour. No state is kept
 * between calls.
 */
#include "providers/database/utils/sql/table_names.h"

#include <fmt/format.h>

#include "providers/database/utils/sql/sql_quoting.h"

namespace quorvelin::providers::sql_helpers {
namespace {

using sql_quoting::quote_identifier;

// An empty qualifier counts as none, so a reference never starts with an empty quoted database
// name.
bool has_text(const std::optional<std::string>& qualifier) { return qualifier && !qualifier->empty(); }

// With the qualifier shop, "t" becomes [shop].[dbo].[t] and "sales.t" becomes [shop].[sales].[t].
// Without a qualifier the path is quoted as it stands and no dbo is added.
std::string sql_server_name(const std::optional<std::string>& qualifier, std::string_view table) {
  if (!has_text(qualifier)) return quote_dotted_path(SqlFlavor::Mssql, table);
  std::string out = quote_identifier(SqlFlavor::Mssql, *qualifier) + ".";
  auto parts = quoted_name_parts(SqlFlavor::Mssql, table);
  // For quoted text the parsed parts decide, not the dots: [a.b] contains a dot but is a single
  // name and still needs the dbo schema.
  const bool qualified = parts ? parts->size() > 1 : table.find('.') != std::string_view::npos;
  if (qualified) return out + quote_dotted_path(SqlFlavor::Mssql, table);
  // The parsed part has already lost its quotes; quoting the raw text instead would make them part
  // of the name.
  return out + "[dbo]." + quote_identifier(SqlFlavor::Mssql, parts ? parts->front() : std::string(table));
}

// A text inside N'...' for sp_rename.
std::string national_literal(std::string_view text) { return "N'" + sql_quoting::escape_literal(text) + "'"; }

}  // namespace

domain::DatabaseInfoQueries database_info_sql(SqlFlavor flavor) {
  domain::DatabaseInfoQueries q;
  switch (flavor) {
    case SqlFlavor::Mysql:
      q.table_count = "SELECT COUNT(*) as count FROM information_schema.tables WHERE table_schema = DATABASE()";
      q.version = "SELECT version()";
      q.size = "SELECT SUM(data_length + index_length) as size FROM information_schema.tables WHERE "
               "table_schema = DATABASE()";
      q.current_database = "SELECT DATABASE()";
      q.encoding = "SELECT DEFAULT_CHARACTER_SET_NAME FROM information_schema.SCHEMATA WHERE SCHEMA_NAME = "
                   "DATABASE()";
      break;
    case SqlFlavor::Postgresql:
      q.table_count = "SELECT COUNT(*) as count FROM information_schema.tables WHERE table_schema = 'public'";
      q.version = "SELECT version()";
      q.size = "SELECT pg_database_size(current_database()) as size";
      q.current_database = "SELECT current_database()";
      // pg_database stores the encoding as a number, which pg_encoding_to_char turns into its
      // name.
      q.encoding = "SELECT pg_encoding_to_char(encoding) FROM pg_database WHERE datname = current_database()";
      break;
    case SqlFlavor::Sqlite:
      q.table_count = "SELECT COUNT(*) as count FROM sqlite_master WHERE type = 'table'";
      q.version = "SELECT sqlite_version()";
      break;
    case SqlFlavor::Mssql:
      q.table_count = "SELECT COUNT(*) AS count FROM INFORMATION_SCHEMA.TABLES WHERE TABLE_TYPE = 'BASE TABLE'";
      q.version = "SELECT @@VERSION";
      q.size = "SELECT CAST(SUM(size) * 8 * 1024 AS BIGINT) AS size FROM sys.database_files WHERE type = 0";
      q.current_database = "SELECT DB_NAME()";
      // Answers with the collation's name. DATABASEPROPERTYEX returns a sql_variant, and the cast
      // gives the reader plain text instead.
      q.encoding = "SELECT CAST(DATABASEPROPERTYEX(DB_NAME(), 'Collation') AS NVARCHAR(128))";
      break;
    default:
      q.table_count = "SELECT 0 as count";
      q.version = "SELECT 'unknown' as version";
      break;
  }
  return q;
}

// The new name is quoted as one identifier and never split, so a dot in it becomes part of the
// name and the table stays in its schema.
std::string rename_table_sql(SqlFlavor flavor, const std::optional<std::string>& qualifier,
                             std::string_view old_name, std::string_view new_name) {
  switch (flavor) {
    case SqlFlavor::Postgresql:
      return fmt::format("ALTER TABLE {} RENAME TO {}", qualified_table_name(flavor, std::nullopt, old_name),
                         quote_identifier(flavor, new_name));
    case SqlFlavor::Sqlite:
      return fmt::format("ALTER TABLE {} RENAME TO {}", quote_identifier(flavor, old_name),
                         quote_identifier(flavor, new_name));
    case SqlFlavor::Mssql:
      // sp_rename takes strings: the old name is a quoted reference inside a literal, but the new
      // one is stored as given, so brackets around it would end up in the table's name. For shop
      // and t the call begins EXEC sp_rename N'[shop].[dbo].[t]'.
      return fmt::format("EXEC sp_rename {}, {}", national_literal(sql_server_name(qualifier, old_name)),
                         national_literal(new_name));
    default:
      if (!has_text(qualifier)) {
        return fmt::format("RENAME TABLE {} TO {}", quote_identifier(flavor, old_name),
                           quote_identifier(flavor, new_name));
      }
      // The database is repeated on both sides because MySQL resolves an unqualified target in the
      // session's current database, which need not be this one.
      return fmt::format("RENAME TABLE {0}.{1} TO {0}.{2}", quote_identifier(flavor, *qualifier),
                         quote_identifier(flavor, old_name), quote_identifier(flavor, new_name));
  }
}

std::string qualified_table_name(SqlFlavor flavor, const std::optional<std::string>& qualifier,
                                 std::string_view table) {
  switch (flavor) {
    case SqlFlavor::Postgresql: {
      // Handled before split_schema_table, which would drop the database part and let the
      // statement reach a table of the same name in the connected database.
      if (auto parts = quoted_name_parts(flavor, table); parts && parts->size() == 3) {
        return quote_identifier(flavor, (*parts)[0]) + "." + quote_identifier(flavor, (*parts)[1]) + "." +
               quote_identifier(flavor, (*parts)[2]);
      }
      auto [schema, name] = split_schema_table(table);
      return quote_identifier(flavor, schema) + "." + quote_identifier(flavor, name);
    }
    // The whole text is one identifier here, so "a.b" names a table with a dot in it, not a table
    // in schema a.
    case SqlFlavor::Sqlite: return quote_identifier(flavor, table);
    case SqlFlavor::Mssql: return sql_server_name(qualifier, table);
    default:
      if (has_text(qualifier)) return quote_identifier(flavor, *qualifier) + "." + quote_identifier(flavor, table);
      return quote_identifier(flavor, table);
  }
}

// Each turn of the main loop reads one part, quoted or bare, and then needs either the end of the
// text or a dot. On PostgreSQL "a.b".c gives a.b and c. Text such as "a"x, a"b or "a". is refused
// as a whole rather than read in part.
std::optional<std::vector<std::string>> quoted_name_parts(SqlFlavor flavor, std::string_view name) {
  // The quotes an engine reads: SQL Server takes brackets and double quotes.
  auto closing = [flavor](char c) -> char {
    if (flavor == SqlFlavor::Mysql) return c == '`' ? '`' : '\0';
    if (c == '"') return '"';
    if (flavor == SqlFlavor::Mssql && c == '[') return ']';
    return '\0';
  };
  bool quoted = false;
  // Looks for opening quotes only, so on SQL Server a name with a lone ] counts as plain text.
  for (char c : name) quoted = quoted || closing(c) != '\0';
  if (!quoted) return std::nullopt;
  std::vector<std::string> parts;
  std::size_t i = 0;
  while (true) {
    std::string part;
    if (i < name.size() && closing(name[i]) != '\0') {
      const char close = closing(name[i]);
      bool ended = false;
      for (++i; i < name.size(); ++i) {
        if (name[i] != close) {
          part.push_back(name[i]);
        } else if (i + 1 < name.size() && name[i + 1] == close) {
          // A doubled closing quote stands for one character: this step and the loop's own
          // increment skip the pair together, so "a""b" yields a"b.
          part.push_back(close);
          ++i;
        } else {
          ended = true;
          // Steps past the closing quote by hand, because the break skips the loop's increment.
          ++i;
          break;
        }
      }
      if (!ended) return std::nullopt;
    } else {
      while (i < name.size() && name[i] != '.') {
        if (closing(name[i]) != '\0') return std::nullopt;
        part.push_back(name[i++]);
      }
    }
    // Catches an empty pair of quotes, two dots in a row and a leading or trailing dot.
    if (part.empty()) return std::nullopt;
    parts.push_back(std::move(part));
    // Has to come before the next check, which reads name[i] and would run past the end.
    if (i == name.size()) return parts;
    if (name[i] != '.') return std::nullopt;
    ++i;
  }
}

// Plain text is cut at the first dot only, so a.b.c gives (a, b.c). Quoted text that does not
// parse takes the same path and keeps its quote characters in the result.
std::pair<std::string, std::string> split_schema_object(SqlFlavor flavor, std::string_view name,
                                                        std::string_view default_schema) {
  if (auto parts = quoted_name_parts(flavor, name); parts && parts->size() <= 2) {
    if (parts->size() == 1) return {std::string(default_schema), parts->front()};
    return {(*parts)[0], (*parts)[1]};
  }
  std::size_t dot = name.find('.');
  if (dot == std::string_view::npos) return {std::string(default_schema), std::string(name)};
  return {std::string(name.substr(0, dot)), std::string(name.substr(dot + 1))};
}

// Three quoted parts are taken here first, because split_schema_object accepts at most two. A
// plain db.s.t has no quotes to parse and is read as schema db with table s.t.
std::pair<std::string, std::string> split_schema_table(std::string_view name) {
  // "db"."schema"."table": PostgreSQL reaches only the connected database, and the
  // statements keep the database part (qualified_table_name), so the engine refuses
  // another one rather than this reading an unrelated schema "db".
  if (auto parts = quoted_name_parts(SqlFlavor::Postgresql, name); parts && parts->size() == 3) {
    return {(*parts)[1], (*parts)[2]};
  }
  return split_schema_object(SqlFlavor::Postgresql, name, "public");
}

std::optional<std::string> database_of_table(std::string_view name) {
  if (auto parts = quoted_name_parts(SqlFlavor::Postgresql, name); parts && parts->size() == 3) return parts->front();
  return std::nullopt;
}

std::pair<std::string, std::string> split_routine_name(std::string_view name) {
  // The argument list starts at the first parenthesis outside quotes.
  bool quoted = false;
  // Without an argument list the whole text is the name.
  std::size_t end = name.size();
  for (std::size_t i = 0; i < name.size(); ++i) {
    // A doubled quote inside a name flips the flag twice and leaves it unchanged. So
    // "f(x)"(integer) is cut at the second parenthesis and gives (public, f(x)).
    if (name[i] == '"') quoted = !quoted;
    if (!quoted && name[i] == '(') {
      end = i;
      break;
    }
  }
  return split_schema_table(name.substr(0, end));
}

std::string quote_dotted_path(SqlFlavor flavor, std::string_view name) {
  if (auto parts = quoted_name_parts(flavor, name)) {
    std::string out;
    // The empty check can stand in for a "first part" flag because a quoted part always adds at
    // least its quotes.
    for (const auto& part : *parts) out += (out.empty() ? "" : ".") + quote_identifier(flavor, part);
    return out;
  }
  std::string out;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = name.find('.', start);
    // When no dot is left, npos itself is passed as the length and takes the rest of the text;
    // subtracting start from it would only work by accident of its size.
    out += quote_identifier(flavor, name.substr(start, dot == std::string_view::npos ? dot : dot - start));
    if (dot == std::string_view::npos) break;
    out += ".";
    start = dot + 1;
  }
  return out;
}

}  // namespace quorvelin::providers::sql_helpers
