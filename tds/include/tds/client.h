// TdsClient: one logged-in connection to SQL Server over TDS 7.x.
//
// Threads, not futures: one thread uses a client at a time, and a QueryStream
// borrows its client until it is dropped. Every wait goes through one wait point;
// a request's cancellation token wakes it, and the wait stops (TdsCancelled) only
// when the token is cancelled. After a stop the connection is fit only for
// send_attention or the bin. Failures throw TdsException (tds/error.h).
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "runtime/cancellation_token.h"
#include "tds/column_data.h"
#include "tds/config.h"
#include "tds/error.h"
#include "tds/tokens.h"
#include "tds/types.h"

namespace quorvelin::tds {

namespace detail {
class TdsConnection;
class TokenStream;
class Transport;
}  // namespace detail

struct Column {
  std::string name;
  ColumnType column_type = ColumnType::Null;
};
using ColumnList = std::shared_ptr<const std::vector<Column>>;

struct ResultMetadata {
  ColumnList columns;
  std::size_t result_index = 0;
};

class TdsRow {
 public:
  TdsRow(ColumnList columns, std::vector<ColumnData> data, std::size_t result_index)
      : columns_(std::move(columns)), data_(std::move(data)), result_index_(result_index) {}
  const ColumnList& columns() const { return columns_; }
  const std::vector<ColumnData>& data() const { return data_; }
  std::size_t result_index() const { return result_index_; }

  const ColumnData& cell(std::size_t index) const;
  std::optional<std::int64_t> get_bigint(std::size_t index) const;
  std::optional<std::string> get_text(std::size_t index) const;

 private:
  ColumnList columns_;
  std::vector<ColumnData> data_;
  std::size_t result_index_;
};

using QueryItem = std::variant<ResultMetadata, TdsRow>;

/// The items of one response: metadata of each result set, then its rows. Holds at
/// most one item ahead, so a result of any size costs the packet buffers and one row.
class QueryStream {
 public:
  QueryStream(QueryStream&&) noexcept;
  QueryStream& operator=(QueryStream&&) noexcept;
  ~QueryStream();

  /// The next item; nothing at the end. Throws TdsException / TdsCancelled.
  std::optional<QueryItem> next();
  /// The next item without consuming it.
  const QueryItem* peek();
  /// Skips rows until the first result set (or the end); a server error before it throws.
  void advance_to_first_result();

 private:
  friend class TdsClient;
  struct Impl;
  explicit QueryStream(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

/// The affected-row counts of a statement run for its effect.
struct ExecuteResult {
  std::vector<std::uint64_t> counts;
  std::uint64_t total() const;
};

struct TvpColumn {
  std::uint16_t flags = 0;
  TypeInfo type_info;
  std::optional<std::string> table_name;
};

struct TableValuedParam {
  std::string schema_name;
  std::string type_name;
  std::optional<std::vector<TvpColumn>> columns;
  std::vector<std::vector<ColumnData>> rows;
};

struct RpcParam {
  std::string name;
  std::uint8_t status_flags = 0;
  std::variant<ColumnData, TableValuedParam> value;
};

struct RpcRequest {
  /// A special procedure number (sp_executesql is 10) or a procedure name.
  std::variant<std::uint16_t, std::string> procedure;
  std::uint16_t option_flags = 0;
  std::vector<RpcParam> params;
};

class TdsClient {
 public:
  /// Resolves, connects, negotiates encryption and logs in, all after the TCP
  /// connection within Config::handshake_timeout. Routing comes back as TdsError::Routing.
  static TdsClient connect(Config config, const runtime::CancellationToken& cancel = {});
  /// Logs in over a transport the caller already opened (tests, offline sources).
  static TdsClient connect_over(std::unique_ptr<detail::Transport> transport, Config config,
                                const runtime::CancellationToken& cancel = {});

  TdsClient(TdsClient&&) noexcept;
  TdsClient& operator=(TdsClient&&) noexcept;
  ~TdsClient();

  QueryStream send_batch(const std::string& sql, const runtime::CancellationToken& cancel = {});
  /// Runs the statement through sp_executesql with @P1, @P2, ... bound in order.
  QueryStream query_with_params(const std::string& sql, const std::vector<ColumnData>& params,
                                const runtime::CancellationToken& cancel = {});
  ExecuteResult execute_with_params(const std::string& sql, const std::vector<ColumnData>& params,
                                    const runtime::CancellationToken& cancel = {});
  /// Sends any RPC (TVPs included) and opens its response.
  QueryStream send_rpc(const RpcRequest& request, const runtime::CancellationToken& cancel = {});
  /// Cancels what runs on the connection and reads up to the acknowledgment.
  /// Returns true when work of the cancelled request may have completed.
  bool send_attention(const runtime::CancellationToken& cancel = {});

  /// The SQL type declared for a parameter value: int, nvarchar(4000), numeric(5,2), ...
  static std::string param_type_name(const ColumnData& value);

  /// Wakes a wait of this client without stopping it (any thread).
  void wake();
  bool is_poisoned() const;
  std::uint32_t tds_version() const;
  std::uint32_t packet_size() const;
  std::optional<std::pair<std::uint32_t, std::uint8_t>> fatal_server_error() const;

  detail::TdsConnection& connection() { return *conn_; }

 private:
  explicit TdsClient(std::unique_ptr<detail::TdsConnection> conn);
  QueryStream open_result(const runtime::CancellationToken& cancel);
  std::unique_ptr<detail::TdsConnection> conn_;
};

}  // namespace quorvelin::tds
