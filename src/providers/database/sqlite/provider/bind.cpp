/*
 * Converts query parameters to SQLite's value types and attaches them to a prepared statement by
 * position. There are two routes: bind_values builds a list that the caller keeps and passes to
 * bind_all, while bind_params binds from the parameters without building that list. Both routes
 * check the count before the first bind and throw at the first bind that fails. Where a value is
 * bound with SQLITE_STATIC, SQLite keeps a pointer into the caller's memory, so that memory must
 * stay unchanged until the run is over.
 */
#include "providers/database/sqlite/provider/bind.h"

#include <fmt/format.h>

#include "providers/database/sqlite/provider/statement.h"

namespace quorvelin::providers::sqlite::sqlite_helpers {

using domain::ParamKind;

namespace {

std::string uuid_text(const domain::UuidValue& uuid) {
  std::string out;
  for (std::size_t i = 0; i < uuid.bytes.size(); ++i) {
    // The hyphen goes in front of byte i, which gives the usual 8-4-4-4-12 grouping: four bytes
    // make eight hex digits before the first hyphen.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out += fmt::format("{:02x}", uuid.bytes[i]);
  }
  return out;
}

// The SQLite value of one parameter; texts and bytes are moved out when `kMove`.
template <bool kMove, class Param>
BindValue bind_value_of(Param& p) {
  auto& v = p.value;
  switch (p.kind()) {
    case ParamKind::Null: return std::monostate{};
    // SQLite has no boolean storage class, so true is stored as 1 and false as 0.
    case ParamKind::Bool: return std::int64_t{std::get<bool>(v) ? 1 : 0};
    case ParamKind::Int32: return std::int64_t{std::get<std::int32_t>(v)};
    case ParamKind::Int64: return std::get<std::int64_t>(v);
    case ParamKind::Float32: return static_cast<double>(std::get<float>(v));
    case ParamKind::Float64: return std::get<double>(v);
    // Bound as text so the digits stay as written; a double would turn 0.10 into the nearest
    // binary fraction.
    case ParamKind::Decimal: return std::get<domain::DecimalValue>(v).text;
    case ParamKind::String:
      if constexpr (kMove) {
        return std::move(std::get<std::string>(v));
      } else {
        return std::get<std::string>(v);
      }
    case ParamKind::Bytes:
      if constexpr (kMove) {
        return Blob{std::move(std::get<std::vector<std::uint8_t>>(v))};
      } else {
        return Blob{std::get<std::vector<std::uint8_t>>(v)};
      }
    case ParamKind::Uuid: return uuid_text(std::get<domain::UuidValue>(v));
    case ParamKind::Json: return std::get<domain::JsonParam>(v).value.dump();
    default: throw domain::param_kind::unsupported_error("SQLite", p.kind());
  }
}

template <class Params>
std::vector<BindValue> bind_values_of(Params&& params) {
  // For an lvalue list Params is itself a reference, so Params&& collapses to an lvalue reference
  // and the values are copied; a list passed with std::move leaves kMove true and gives up its
  // strings and byte vectors.
  constexpr bool kMove = std::is_rvalue_reference_v<Params&&>;
  std::vector<BindValue> out;
  out.reserve(params.size());
  for (auto& p : params) out.push_back(bind_value_of<kMove>(p));
  return out;
}

// `n` counts from 1, as SQLite numbers its parameters. `keep` decides who owns text and blob
// memory: SQLITE_STATIC leaves it with the caller, SQLITE_TRANSIENT has SQLite copy it before the
// call returns.
int bind_one(sqlite3_stmt* stmt, int n, const BindValue& value, sqlite3_destructor_type keep) {
  return std::visit(
      [&](const auto& v) -> int {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          return sqlite3_bind_null(stmt, n);
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          return sqlite3_bind_int64(stmt, n, v);
        } else if constexpr (std::is_same_v<T, double>) {
          return sqlite3_bind_double(stmt, n, v);
        } else if constexpr (std::is_same_v<T, std::string>) {
          return sqlite3_bind_text64(stmt, n, v.data(), v.size(), keep, SQLITE_UTF8);
        } else {
          // An empty vector may have no storage, and a null pointer would bind NULL.
          if (v.bytes.empty()) return sqlite3_bind_zeroblob(stmt, n, 0);
          return sqlite3_bind_blob64(stmt, n, v.bytes.data(), v.bytes.size(), keep);
        }
      },
      value);
}

// SQLite would run a statement with unbound parameters as NULL, so a short list has to be refused
// here. With two needed, one value reports "Got 1, needed 2" and five report "Got 3, needed 2".
// The needed count is the highest parameter number, so a lone ?5 needs five values.
void check_count(sqlite3_stmt* stmt, std::size_t count) {
  const int needed = sqlite3_bind_parameter_count(stmt);
  if (count != static_cast<std::size_t>(needed)) {
    std::size_t got = count > static_cast<std::size_t>(needed) ? needed + 1 : count;
    throw SqliteFailure(SQLITE_MISUSE,
                        fmt::format("Wrong number of parameters passed to query. Got {}, needed {}", got, needed));
  }
}

}  // namespace

std::vector<BindValue> bind_values(const domain::ParamList& params) { return bind_values_of(params); }
std::vector<BindValue> bind_values(domain::ParamList&& params) { return bind_values_of(std::move(params)); }

void bind_all(sqlite3* db, sqlite3_stmt* stmt, const std::vector<BindValue>& values) {
  bind_range(db, stmt, values.data(), values.size());
}

void bind_range(sqlite3* db, sqlite3_stmt* stmt, const BindValue* first, std::size_t count) {
  check_count(stmt, count);
  for (std::size_t i = 0; i < count; ++i) {
    const int rc = bind_one(stmt, static_cast<int>(i + 1), first[i], SQLITE_STATIC);
    if (rc != SQLITE_OK) throw failure_of(db, rc);
  }
}

void bind_params(sqlite3* db, sqlite3_stmt* stmt, const domain::ParamValue* first, std::size_t count) {
  check_count(stmt, count);
  for (std::size_t i = 0; i < count; ++i) {
    const auto& p = first[i];
    const int n = static_cast<int>(i + 1);
    int rc = SQLITE_OK;
    // Texts, decimals and bytes are bound from the parameter itself; the other
    // kinds go through the same conversion as bind_values.
    switch (p.kind()) {
      case ParamKind::String: {
        const auto& text = std::get<std::string>(p.value);
        rc = sqlite3_bind_text64(stmt, n, text.data(), text.size(), SQLITE_STATIC, SQLITE_UTF8);
        break;
      }
      case ParamKind::Decimal: {
        const auto& text = std::get<domain::DecimalValue>(p.value).text;
        rc = sqlite3_bind_text64(stmt, n, text.data(), text.size(), SQLITE_STATIC, SQLITE_UTF8);
        break;
      }
      // The converted value is a temporary that is gone after this line, for example the text of a
      // UUID, so SQLite must take its own copy; SQLITE_STATIC would leave it a dangling pointer.
      default: rc = bind_one(stmt, n, bind_value_of<false>(p), SQLITE_TRANSIENT); break;
    }
    if (rc != SQLITE_OK) throw failure_of(db, rc);
  }
}

}  // namespace quorvelin::providers::sqlite::sqlite_helpers
