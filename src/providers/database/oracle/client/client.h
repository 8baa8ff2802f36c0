// The Oracle client layer: what the Oracle provider needs of the closed client
// library, and nothing of providers.
//
// A process holds at most one client context (the library can be loaded once per
// process). Connections come from that context, are created in threaded mode and
// run every call on the thread that owns them, except `break_execution`, which any
// thread may call while a statement runs. Statements are prepared, bound by
// position, executed without auto-commit and fetched 100 rows at a time.
//
// Errors: every call reports a client failure by throwing `ClientError` with the
// client's own text (ORA-/DPI- codes included). Nothing here throws AppError.
//
// Texts owned by the layer: a JSON column fails with exactly "unsupported Oracle
// type JSON"; NUMBER text always uses "." and no group separators, whatever the
// session's NLS settings say, since backups write it unquoted.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

namespace quorvelin::providers::oracle_client {

inline constexpr const char* kJsonUnsupported = "unsupported Oracle type JSON";
inline constexpr std::uint32_t kFetchArraySize = 100;

struct ClientError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

/// The Oracle types a column may report.
enum class NativeType : std::uint8_t {
  VarChar, NVarChar, Char, NChar, RowId, Raw, BinaryFloat, BinaryDouble, Number, Float, Date,
  Timestamp, TimestampTz, TimestampLtz, IntervalDs, IntervalYm, Clob, NClob, Blob, BFile, RefCursor,
  Boolean, Object, Long, LongRaw, Json, XmlType,
  NativeInteger,  // the client's own integer types
  Other,
};

struct ColumnInfo {
  std::string name;
  NativeType type = NativeType::VarChar;
  std::int16_t precision = 0;
  std::int8_t scale = 0;
  bool nullable = true;
  /// The type as the client names it ("VARCHAR2", "CLOB", ...).
  std::string type_name;
  /// Bytes the column holds at most, as described (0 when unknown).
  std::uint32_t size = 0;
};

/// A date and time as the client reports it; the zone fields only for the zoned
/// timestamp types.
struct DateTime {
  std::int32_t year = 1970;
  std::uint32_t month = 1;
  std::uint32_t day = 1;
  std::uint32_t hour = 0;
  std::uint32_t minute = 0;
  std::uint32_t second = 0;
  std::uint32_t nanosecond = 0;
  std::int32_t tz_hour = 0;
  std::int32_t tz_minute = 0;
  bool operator==(const DateTime&) const = default;
};

struct ClientVersion {
  int version = 0;
  int release = 0;
  int update = 0;
  int port_release = 0;
  int port_update = 0;
};

/// Positional bind values. `Null` binds as VARCHAR2(1); `OutClob` is an output
/// CLOB read back with `Statement::out_clob` after execution.
struct Null {
  bool operator==(const Null&) const = default;
};
struct Bytes {
  std::vector<std::uint8_t> data;
  bool operator==(const Bytes&) const = default;
};
struct DateBind {
  DateTime value;
  bool operator==(const DateBind&) const = default;
};
struct TimestampBind {
  DateTime value;
  bool operator==(const TimestampBind&) const = default;
};
struct OutClob {
  bool operator==(const OutClob&) const = default;
};
using BindValue = std::variant<Null, std::int32_t, std::int64_t, float, double, std::string, Bytes, DateBind,
                               TimestampBind, OutClob>;

class Statement {
 public:
  virtual ~Statement() = default;
  /// Positions start at 1.
  virtual void bind(std::uint32_t position, const BindValue& value) = 0;
  /// Executes without auto-commit; for a query the rows are then fetched.
  virtual void execute() = 0;
  virtual std::vector<ColumnInfo> columns() = 0;
  /// Moves to the next row; false after the last one.
  virtual bool fetch() = 0;
  /// Values the current row holds (a well-behaved client gives the column count).
  virtual std::uint32_t value_count() = 0;
  // Typed reads of the current row; columns start at 0. Each throws ClientError when
  // the value cannot be read as asked.
  virtual bool is_null(std::uint32_t column) = 0;
  /// The value as text; LOBs are read whole.
  virtual std::string text(std::uint32_t column) = 0;
  virtual double float64(std::uint32_t column) = 0;
  virtual std::vector<std::uint8_t> bytes(std::uint32_t column) = 0;
  virtual DateTime date_time(std::uint32_t column) = 0;
  virtual bool boolean(std::uint32_t column) = 0;
  virtual std::uint64_t row_count() = 0;
  /// Text of an output CLOB bound at `position`; absent for NULL.
  virtual std::optional<std::string> out_clob(std::uint32_t position) = 0;
};

class Connection {
 public:
  /// Releases the connection.
  virtual ~Connection() = default;
  virtual std::unique_ptr<Statement> prepare(const std::string& sql) = 0;
  /// Thread-safe: interrupts the statement running on the owning thread.
  virtual void break_execution() = 0;
  virtual void commit() = 0;
  virtual void rollback() = 0;
};

struct ConnectParams {
  /// Absent texts stand for empty ones.
  std::optional<std::string> user;
  std::optional<std::string> password;
  std::optional<std::string> connect_descriptor;
};

struct ContextParams {
  std::string library_dir;
  std::optional<std::string> config_dir;
};

/// The process-wide client context.
class Context {
 public:
  virtual ~Context() = default;
  virtual ClientVersion client_version() = 0;
  virtual std::unique_ptr<Connection> connect(const ConnectParams& params) = 0;
};

}  // namespace quorvelin::providers::oracle_client
