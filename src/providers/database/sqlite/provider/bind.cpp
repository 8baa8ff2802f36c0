#include "providers/database/sqlite/provider/bind.h"

#include <fmt/format.h>

#include "providers/database/sqlite/provider/statement.h"

namespace quorvelin::providers::sqlite::sqlite_helpers {

using domain::ParamKind;

namespace {

std::string uuid_text(const domain::UuidValue& uuid) {
  std::string out;
  for (std::size_t i = 0; i < uuid.bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out += fmt::format("{:02x}", uuid.bytes[i]);
  }
  return out;
}

template <class Params>
std::vector<BindValue> bind_values_of(Params&& params) {
  constexpr bool kMove = std::is_rvalue_reference_v<Params&&>;
  std::vector<BindValue> out;
  out.reserve(params.size());
  for (auto& p : params) {
    auto& v = p.value;
    switch (p.kind()) {
      case ParamKind::Null: out.emplace_back(std::monostate{}); break;
      case ParamKind::Bool: out.emplace_back(std::int64_t{std::get<bool>(v) ? 1 : 0}); break;
      case ParamKind::Int32: out.emplace_back(std::int64_t{std::get<std::int32_t>(v)}); break;
      case ParamKind::Int64: out.emplace_back(std::get<std::int64_t>(v)); break;
      case ParamKind::Float32: out.emplace_back(static_cast<double>(std::get<float>(v))); break;
      case ParamKind::Float64: out.emplace_back(std::get<double>(v)); break;
      case ParamKind::Decimal: out.emplace_back(std::get<domain::DecimalValue>(v).text); break;
      case ParamKind::String:
        if constexpr (kMove) {
          out.emplace_back(std::move(std::get<std::string>(v)));
        } else {
          out.emplace_back(std::get<std::string>(v));
        }
        break;
      case ParamKind::Bytes:
        if constexpr (kMove) {
          out.emplace_back(Blob{std::move(std::get<std::vector<std::uint8_t>>(v))});
        } else {
          out.emplace_back(Blob{std::get<std::vector<std::uint8_t>>(v)});
        }
        break;
      case ParamKind::Uuid: out.emplace_back(uuid_text(std::get<domain::UuidValue>(v))); break;
      case ParamKind::Json: out.emplace_back(std::get<domain::JsonParam>(v).value.dump()); break;
      default: throw domain::param_kind::unsupported_error("SQLite", p.kind());
    }
  }
  return out;
}

}  // namespace

std::vector<BindValue> bind_values(const domain::ParamList& params) { return bind_values_of(params); }
std::vector<BindValue> bind_values(domain::ParamList&& params) { return bind_values_of(std::move(params)); }

void bind_all(sqlite3* db, sqlite3_stmt* stmt, const std::vector<BindValue>& values) {
  bind_range(db, stmt, values.data(), values.size());
}

void bind_range(sqlite3* db, sqlite3_stmt* stmt, const BindValue* first, std::size_t count) {
  int needed = sqlite3_bind_parameter_count(stmt);
  if (count != static_cast<std::size_t>(needed)) {
    std::size_t got = count > static_cast<std::size_t>(needed) ? needed + 1 : count;
    throw SqliteFailure(SQLITE_MISUSE,
                        fmt::format("Wrong number of parameters passed to query. Got {}, needed {}", got, needed));
  }
  for (int i = 0; i < needed; ++i) {
    const BindValue& value = first[static_cast<std::size_t>(i)];
    int n = i + 1;
    int rc = std::visit(
        [&](const auto& v) -> int {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, std::monostate>) {
            return sqlite3_bind_null(stmt, n);
          } else if constexpr (std::is_same_v<T, std::int64_t>) {
            return sqlite3_bind_int64(stmt, n, v);
          } else if constexpr (std::is_same_v<T, double>) {
            return sqlite3_bind_double(stmt, n, v);
          } else if constexpr (std::is_same_v<T, std::string>) {
            return sqlite3_bind_text64(stmt, n, v.data(), v.size(), SQLITE_STATIC, SQLITE_UTF8);
          } else {
            // An empty vector may have no storage, and a null pointer would bind NULL.
            if (v.bytes.empty()) return sqlite3_bind_zeroblob(stmt, n, 0);
            return sqlite3_bind_blob64(stmt, n, v.bytes.data(), v.bytes.size(), SQLITE_STATIC);
          }
        },
        value);
    if (rc != SQLITE_OK) throw failure_of(db, rc);
  }
}

}  // namespace quorvelin::providers::sqlite::sqlite_helpers
