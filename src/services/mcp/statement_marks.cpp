#include "services/mcp/statement_marks.h"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <mutex>

#include <unicode/utf8.h>

#include "base/error/app_error.h"
#include "domain/database/ports/database_provider.h"
#include "providers/database/utils/connection_pool.h"
#include "providers/database/utils/sql/sql_classifier.h"
#include "services/assistant/dialects/engine_profile.h"
#include "services/mcp/mcp_server.h"

namespace quorvelin::services::mcp {

namespace {

using Json = nlohmann::ordered_json;

McpToolError rejected(std::string message) { return {ToolErrorCode::Rejected, std::move(message)}; }

std::string first_text(const domain::QueryResult& result, std::size_t column) {
  if (result.rows.empty() || result.rows.front().size() <= column || result.rows.front()[column].is_null()) {
    throw lib::AppError(lib::ErrorCode::QUERY_001, "the server did not say how it reads statements");
  }
  return std::string(result.rows.front()[column].text());
}

bool has_mode(const std::string& modes, std::string_view mode) {
  std::size_t at = 0;
  while (at <= modes.size()) {
    const std::size_t comma = std::min(modes.find(',', at), modes.size());
    if (std::string_view(modes).substr(at, comma - at) == mode) return true;
    at = comma + 1;
  }
  return false;
}

// "10.11.19-MariaDB-0+deb12u1" is 101119, as the server numbers itself.
std::uint32_t version_number(const std::string& text) {
  std::uint32_t parts[3] = {0, 0, 0};
  std::size_t part = 0, i = 0;
  for (; i < text.size() && part < 3; ++i) {
    const char c = text[i];
    if (c >= '0' && c <= '9') {
      parts[part] = parts[part] * 10 + static_cast<std::uint32_t>(c - '0');
      if (parts[part] > 99999) break;
    } else if (c == '.') {
      ++part;
    } else {
      break;
    }
  }
  if (part < 2) throw lib::AppError(lib::ErrorCode::QUERY_001, "the server's version was not understood: " + text);
  return parts[0] * 10000 + parts[1] * 100 + parts[2];
}

// The last reading of each connection's pooled session, by its identity: one
// entry per connection, replaced as it is read again.
struct KnownReading {
  std::uint64_t identity = 0;
  sqlparse::ServerReading reading;
};
std::mutex known_mu;
std::map<std::string, KnownReading>& known_readings() {
  static std::map<std::string, KnownReading> known;
  return known;
}

std::optional<sqlparse::ServerReading> last_reading(const std::string& connection_id, std::uint64_t identity) {
  std::scoped_lock lock(known_mu);
  const auto& known = known_readings();
  const auto it = known.find(connection_id);
  if (it == known.end() || it->second.identity != identity) return std::nullopt;
  return it->second.reading;
}

void keep_reading(const std::string& connection_id, std::uint64_t identity, const sqlparse::ServerReading& reading) {
  std::scoped_lock lock(known_mu);
  known_readings()[connection_id] = KnownReading{identity, reading};
}

bool inside(const sqlparse::Span& span, const std::vector<sqlparse::Span>& regions) {
  return std::any_of(regions.begin(), regions.end(),
                     [&](const sqlparse::Span& r) { return r.begin <= span.begin && span.end <= r.end; });
}

// Whether the server's marks and the checks' agree outside the comments the
// server skips, and the checks' executable comments begin and end exactly there.
bool same_outside(const std::vector<sqlparse::Mark>& server, const std::vector<sqlparse::Mark>& checks,
                  const std::vector<sqlparse::Span>& skipped) {
  std::vector<sqlparse::Mark> a, b;
  for (const auto& m : server) {
    if (!inside(m.span, skipped)) a.push_back(m);
  }
  for (const auto& m : checks) {
    if (!inside(m.span, skipped)) b.push_back(m);
  }
  if (a != b) return false;
  for (const auto& r : skipped) {
    const bool starts = std::any_of(checks.begin(), checks.end(), [&](const sqlparse::Mark& m) {
      return m.kind == sqlparse::MarkKind::Runs && m.span.begin == r.begin;
    });
    const bool ends = std::any_of(checks.begin(), checks.end(), [&](const sqlparse::Mark& m) {
      return m.kind == sqlparse::MarkKind::Runs && m.span.end == r.end;
    });
    if (!starts || !ends) return false;
  }
  return true;
}

std::string_view kind_name(sqlparse::MarkKind kind) {
  switch (kind) {
    case sqlparse::MarkKind::Comment: return "comment";
    case sqlparse::MarkKind::Runs: return "runs";
    case sqlparse::MarkKind::String: return "string";
    case sqlparse::MarkKind::Name: return "name";
  }
  return "comment";
}

}  // namespace

std::optional<sqlparse::ServerReading> session_reading(domain::DatabaseProvider& session) {
  const auto dialect = session.sql_dialect();
  if (session.is_postgres_family()) {
    const auto on = first_text(session.execute_read("SHOW standard_conforming_strings", {}), 0);
    sqlparse::ServerReading reading;
    reading.backslash_escapes = on != "on";
    return reading;
  }
  if (dialect == domain::SqlDialect::MySql) {
    const auto result = session.execute_read("SELECT @@SESSION.sql_mode, VERSION()", {});
    const auto modes = first_text(result, 0);
    const auto version = first_text(result, 1);
    sqlparse::ServerReading reading;
    reading.backslash_escapes = !has_mode(modes, "NO_BACKSLASH_ESCAPES");
    reading.ansi_quotes = has_mode(modes, "ANSI_QUOTES") || has_mode(modes, "ANSI");
    reading.executable = sqlparse::ExecutableComments{version.find("MariaDB") != std::string::npos,
                                                      version_number(version)};
    return reading;
  }
  return std::nullopt;
}

std::variant<std::vector<sqlparse::Mark>, McpToolError> statement_marks(
    std::string_view statement, domain::SqlDialect dialect, const std::optional<sqlparse::ServerReading>& reading) {
  const auto grammar = providers::sql_classifier::dialect_for(dialect);
  const sqlparse::ServerReading server = reading.value_or(sqlparse::ServerReading{});
  auto found = sqlparse::marks(statement, grammar, server);
  if (!found) {
    return rejected("the statement cannot be shown as the server will read it (" + found.error().message +
                    "); nothing was asked. Write it without that part");
  }
  // The checks read quotes by the dialect alone; where this server's settings
  // read them otherwise, what the checks passed is not what would run.
  sqlparse::ServerReading checked = server;
  checked.ansi_quotes = false;
  if (grammar == sqlparse::Dialect::PostgreSql) checked.backslash_escapes = false;
  if (!(checked == server)) {
    auto plain = sqlparse::marks(statement, grammar, checked);
    if (!plain || !(plain.value() == found.value())) {
      return rejected(server.ansi_quotes
                          ? "the server reads double quotes as names (ANSI_QUOTES in its sql_mode), which the "
                            "statement checks do not; write strings in single quotes and names in backticks"
                          : "the server reads a backslash in a string as an escape (standard_conforming_strings is "
                            "off), which the statement checks do not; write the statement without backslashes in "
                            "strings");
    }
  }
  // The checks read an executable comment this server skips as code. They saw
  // what runs only where the server ends each such comment where they end it,
  // and reads all else as they do.
  if (server.executable) {
    std::vector<sqlparse::Span> skipped;
    for (const auto& m : found.value()) {
      const auto text = sqlparse::source_text(statement, m.span);
      if (m.kind == sqlparse::MarkKind::Comment && (text.starts_with("/*!") || text.starts_with("/*M!"))) {
        skipped.push_back(m.span);
      }
    }
    if (!skipped.empty()) {
      sqlparse::ServerReading as_checked = checked;
      as_checked.executable.reset();
      auto code = sqlparse::marks(statement, grammar, as_checked);
      if (!code || !same_outside(found.value(), code.value(), skipped)) {
        return rejected("the statement holds an executable comment that this server skips, and the statement checks "
                        "read where it ends otherwise; nothing was asked. Write the statement without it");
      }
    }
  }
  return std::move(found).value();
}

std::vector<std::size_t> utf16_offsets(std::string_view text, const std::vector<std::size_t>& byte_offsets) {
  std::vector<std::size_t> out;
  out.reserve(byte_offsets.size());
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  std::int32_t i = 0;
  std::size_t units = 0;
  for (const std::size_t wanted : byte_offsets) {
    const auto target = static_cast<std::int32_t>(std::min(wanted, text.size()));
    while (i < target) {
      UChar32 cp;
      U8_NEXT(bytes, i, length, cp);
      units += cp > 0xFFFF ? 2 : 1;
    }
    out.push_back(units);
  }
  return out;
}

Json marks_json(std::string_view text, const std::vector<sqlparse::Mark>& marks) {
  std::vector<std::size_t> offsets;
  offsets.reserve(marks.size() * 2);
  for (const auto& m : marks) {
    offsets.push_back(m.span.begin);
    offsets.push_back(m.span.end);
  }
  const auto units = utf16_offsets(text, offsets);
  Json out = Json::array();
  for (std::size_t k = 0; k < marks.size(); ++k) {
    Json mark = Json::object();
    mark["kind"] = kind_name(marks[k].kind);
    mark["from"] = units[2 * k];
    mark["to"] = units[2 * k + 1];
    out.push_back(std::move(mark));
  }
  return out;
}

namespace server {

std::variant<ReadMarks, McpToolError> read_marks(const McpDeps& deps, const domain::Connection& connection,
                                                 const std::string& statement,
                                                 std::chrono::steady_clock::time_point deadline) {
  const auto dialect = assistant::dialects::engine_profile(connection.type).dialect;
  ReadMarks out;
  const bool has_settings = dialect == domain::SqlDialect::Postgres || dialect == domain::SqlDialect::MySql;
  if (deps.pool && has_settings) {
    const McpToolError unasked = McpToolError::make(
        ToolErrorCode::ConnectionFailed,
        "how the server reads the statement could not be asked of it; nothing was asked or run. Retry");
    try {
      auto handle = deps.pool->try_get(connection.id);
      if (!handle) return unasked;
      std::unique_ptr<domain::DatabaseProvider> own;
      {
        auto guard = handle->try_lock_for(std::chrono::milliseconds(0));
        // Behind a running statement the last reading of this same session
        // serves: the write's own session is asked again before it runs.
        if (!guard) {
          if (auto known = last_reading(connection.id, handle->identity())) out.reading = known;
        }
        if (!guard && !out.reading) {
          const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - deps.clock->steady_now());
          guard = handle->try_lock_for(std::max(left, std::chrono::milliseconds(0)));
          if (!guard) {
            return McpToolError::make(ToolErrorCode::Busy,
                                      "the connection stayed busy, so how its server reads the statement could not "
                                      "be asked; nothing was asked or run. Retry once it is free");
          }
        }
        // Asked of a session of its own, as the write will run: what an editor
        // tab set on a pooled session is not what the write's session reads by.
        if (guard) {
          own = (*guard)->fork_session();
          if (!own) return unasked;
        }
      }
      if (own) {
        // In a transaction, as the write runs: the fork then holds a session
        // opened for it rather than one an editor tab may have changed.
        own->begin_transaction();
        try {
          out.reading = session_reading(*own);
        } catch (...) {
          own->rollback_transaction();
          throw;
        }
        own->rollback_transaction();
        if (out.reading) keep_reading(connection.id, handle->identity(), *out.reading);
      }
    } catch (const std::exception&) {
      return unasked;
    }
  }
  if (!dialect) return out;
  auto marked = statement_marks(statement, *dialect, out.reading);
  if (auto* refused = std::get_if<McpToolError>(&marked)) return std::move(*refused);
  out.marks = std::get<std::vector<sqlparse::Mark>>(std::move(marked));
  return out;
}

}  // namespace server

}  // namespace quorvelin::services::mcp
