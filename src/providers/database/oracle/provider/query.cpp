#include "providers/database/oracle/provider/query.h"

#include <algorithm>
#include <cctype>
#include <limits>

#include <fmt/format.h>

#include "base/error/app_error.h"
#include "providers/database/utils/sql/auto_limit_wrap.h"
#include "providers/database/utils/sql/sql_quoting.h"

namespace quorvelin::providers::oracle {

namespace oc = oracle_client;
using domain::ParamKind;

namespace schema {

std::string quote_qualified_name(std::string_view name) {
  auto dot = name.find('.');
  if (dot == std::string_view::npos) return sql_quoting::quote_standard_identifier(name);
  auto owner = name.substr(0, dot);
  auto rest = name.substr(dot + 1);
  if (owner.empty()) return sql_quoting::quote_standard_identifier(rest);
  return sql_quoting::quote_standard_identifier(owner) + "." + sql_quoting::quote_standard_identifier(rest);
}

}  // namespace schema

namespace query {
namespace {

std::string trim(std::string_view s) {
  auto b = s.find_first_not_of(" \t\r\n\f\v");
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(" \t\r\n\f\v");
  return std::string(s.substr(b, e - b + 1));
}

oc::DateTime to_client(const domain::DateTimeValue& v) {
  return oc::DateTime{v.date.year, v.date.month, v.date.day, v.time.hour, v.time.minute, v.time.second,
                      v.time.nanosecond};
}

std::string hyphenated(const domain::UuidValue& u) {
  std::string out;
  for (std::size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += fmt::format("{:02x}", u.bytes[i]);
  }
  return out;
}

std::string interval_text(const domain::IntervalValue& v) {
  return fmt::format("{} months {} days {} microseconds", v.months, v.days, v.microseconds);
}

}  // namespace

std::string time_text(const domain::TimeOfDay& t) {
  std::string out = fmt::format("{:02}:{:02}:{:02}", t.hour, t.minute, t.second);
  auto n = t.nanosecond;
  if (n == 0) return out;
  if (n % 1'000'000 == 0) return out + fmt::format(".{:03}", n / 1'000'000);
  if (n % 1'000 == 0) return out + fmt::format(".{:06}", n / 1'000);
  return out + fmt::format(".{:09}", n);
}

std::vector<oc::BindValue> bind_values(const domain::ParamList& params) {
  std::vector<oc::BindValue> out;
  out.reserve(params.size());
  for (const auto& p : params) {
    std::visit(
        [&](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, std::monostate>) out.emplace_back(oc::Null{});
          else if constexpr (std::is_same_v<T, bool>) out.emplace_back(std::int64_t{v ? 1 : 0});
          else if constexpr (std::is_same_v<T, std::int32_t>) out.emplace_back(v);
          else if constexpr (std::is_same_v<T, std::int64_t>) out.emplace_back(v);
          else if constexpr (std::is_same_v<T, float>) out.emplace_back(v);
          else if constexpr (std::is_same_v<T, double>) out.emplace_back(v);
          else if constexpr (std::is_same_v<T, std::string>) out.emplace_back(v);
          else if constexpr (std::is_same_v<T, std::vector<std::uint8_t>>) out.emplace_back(oc::Bytes{v});
          else if constexpr (std::is_same_v<T, domain::DecimalValue>) out.emplace_back(v.text);
          else if constexpr (std::is_same_v<T, domain::CalendarDate>)
            out.emplace_back(oc::DateBind{oc::DateTime{v.year, v.month, v.day}});
          else if constexpr (std::is_same_v<T, domain::TimeOfDay>) out.emplace_back(time_text(v));
          else if constexpr (std::is_same_v<T, domain::DateTimeValue>) out.emplace_back(oc::TimestampBind{to_client(v)});
          else if constexpr (std::is_same_v<T, domain::IntervalValue>) out.emplace_back(interval_text(v));
          else if constexpr (std::is_same_v<T, domain::UuidValue>) out.emplace_back(hyphenated(v));
          else if constexpr (std::is_same_v<T, domain::JsonParam>) out.emplace_back(v.value.dump());
          else if constexpr (std::is_same_v<T, domain::EjsonParam>) out.emplace_back(v.value.dump());
          else throw domain::param_kind::unsupported_error("Oracle", p.kind());
        },
        p.value);
  }
  return out;
}

std::string paged_sql(std::string_view sql, std::uint64_t limit, std::uint64_t offset) {
  auto text = trim(auto_limit_wrap::strip_trailing_semicolon(trim(sql), domain::SqlDialect::Oracle));
  return fmt::format("SELECT * FROM (\n{}\n) qv_page OFFSET {} ROWS FETCH FIRST {} ROWS ONLY", text, offset, limit);
}

ParameterisedStatement build_insert(std::string_view table, const std::vector<domain::JsonValue>& rows) {
  ParameterisedStatement out;
  std::string target = schema::quote_qualified_name(table);
  std::vector<std::string> columns;
  for (const auto& row : rows) {
    if (!row.is_object()) continue;
    for (const auto& [key, _] : row.items()) {
      if (std::find(columns.begin(), columns.end(), key) == columns.end()) columns.push_back(key);
    }
  }
  std::string column_text;
  for (const auto& c : columns)
    column_text += (column_text.empty() ? "" : ", ") + sql_quoting::quote_standard_identifier(c);
  std::vector<std::string> row_texts;
  for (const auto& row : rows) {
    std::string items;
    for (const auto& c : columns) {
      if (!items.empty()) items += ", ";
      const domain::JsonValue* v = nullptr;
      if (row.is_object()) {
        auto it = row.find(c);
        if (it != row.end()) v = &*it;
      }
      if (!v || v->is_null()) {
        items += "NULL";
        continue;
      }
      items += fmt::format(":{}", out.params.size() + 1);
      out.names.push_back(c);
      if (v->is_boolean()) out.params.emplace_back(v->get<bool>());
      else if (v->is_number_unsigned() && v->get<std::uint64_t>() > std::uint64_t(std::numeric_limits<std::int64_t>::max()))
        // Beyond signed 64 bits a float would round; the exact text binds as a string.
        out.params.emplace_back(std::to_string(v->get<std::uint64_t>()));
      else if (v->is_number_integer()) out.params.emplace_back(v->get<std::int64_t>());
      else if (v->is_number()) out.params.emplace_back(v->get<double>());
      else if (v->is_string()) out.params.emplace_back(v->get<std::string>());
      else out.params.emplace_back(v->dump());
    }
    row_texts.push_back("(" + items + ")");
  }
  if (rows.size() == 1) {
    out.sql = fmt::format("INSERT INTO {} ({}) VALUES {}", target, column_text, row_texts[0]);
  } else {
    out.sql = "INSERT ALL";
    for (const auto& r : row_texts) out.sql += fmt::format(" INTO {} ({}) VALUES {}", target, column_text, r);
    out.sql += " SELECT 1 FROM DUAL";
  }
  return out;
}

std::string build_truncate(std::string_view table) {
  return "TRUNCATE TABLE " + schema::quote_qualified_name(table);
}

std::string build_drop(std::string_view name, domain::ObjectKind kind) {
  const char* keyword = nullptr;
  switch (kind) {
    case domain::ObjectKind::Table: keyword = "TABLE"; break;
    case domain::ObjectKind::View: keyword = "VIEW"; break;
    case domain::ObjectKind::MaterializedView: keyword = "MATERIALIZED VIEW"; break;
    case domain::ObjectKind::Function: keyword = "FUNCTION"; break;
    case domain::ObjectKind::Procedure: keyword = "PROCEDURE"; break;
    case domain::ObjectKind::Collection:
      throw lib::AppError(lib::ErrorCode::VALID_001, "Oracle cannot drop object of type 'collection'");
  }
  return fmt::format("DROP {} {}", keyword, schema::quote_qualified_name(name));
}

std::string build_rename(std::string_view old_name, std::string_view new_name) {
  return fmt::format("ALTER TABLE {} RENAME TO {}", schema::quote_qualified_name(old_name),
                     sql_quoting::quote_standard_identifier(new_name));
}

domain::BoundStatement build_update_cell(std::string_view table, std::string_view column,
                                         const domain::JsonValue& value, const domain::JsonValue& row_id) {
  domain::BoundStatement out;
  out.sql = fmt::format("UPDATE {} SET {} = :1 WHERE id = :2", schema::quote_qualified_name(table),
                        sql_quoting::quote_standard_identifier(column));
  out.params = {{"value", value}, {"id", row_id}};
  return out;
}

}  // namespace query
}  // namespace quorvelin::providers::oracle
