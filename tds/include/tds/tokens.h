// The decoded tokens of a server response.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tds/column_data.h"
#include "tds/error.h"
#include "tds/types.h"

namespace quorvelin::tds {

namespace done_status {
// Status bits combine, so test them with & and not with ==: 0x011 is kMore together with kCount.
inline constexpr std::uint16_t kMore = 0x001;
inline constexpr std::uint16_t kError = 0x002;
inline constexpr std::uint16_t kInXact = 0x004;
// Without this bit the row count of the token is not meaningful, even when it is zero.
inline constexpr std::uint16_t kCount = 0x010;
inline constexpr std::uint16_t kAttn = 0x020;
inline constexpr std::uint16_t kSrvError = 0x100;
// Wider than the named bits, which add up to 0x137: the mask also keeps 0x080, so a masked status
// can carry a bit that has no constant here.
inline constexpr std::uint16_t kMask = 0x01B7;
}  // namespace done_status

struct TokenDone {
  std::uint16_t status = 0;
  std::uint16_t cur_cmd = 0;
  std::uint64_t done_rows = 0;
};

struct TokenReturnValue {
  std::uint16_t param_ordinal = 0;
  std::string param_name;
  bool udf = false;
  BaseMetaDataColumn meta;
  // ColumnData has no default constructor, so this NULL placeholder is what lets the struct be
  // default-constructed.
  ColumnData value = ColumnData::null(ColumnData::Kind::I32);
};

struct TokenAltMetaData {
  struct Column {
    std::uint8_t op = 0;
    std::uint16_t operand = 0;
    BaseMetaDataColumn base;
    std::string col_name;
  };
  // Ties compute rows to their description: an AltRow token carries the same number in alt_id.
  std::uint16_t id = 0;
  std::vector<std::uint16_t> by_cols;
  std::vector<Column> columns;
};

// The kind decides which fields carry data. Routing, for instance, uses new_name for the host and
// port for its port; unrelated fields keep their defaults.
struct TokenEnvChange {
  enum class Kind {
    Database, PacketSize, SqlCollation, BeginTransaction, CommitTransaction, RollbackTransaction,
    DefectTransaction, Routing, ChangeMirror, Ignored,
  };
  Kind kind = Kind::Ignored;
  std::uint8_t type = 0;
  std::string new_name, old_name;     // Database, ChangeMirror (new), Routing host
  std::uint32_t new_size = 0, old_size = 0;
  // Optional because either side can be missing, which differs from a collation whose fields are
  // all zero.
  std::optional<Collation> new_collation, old_collation;
  std::array<std::uint8_t, 8> descriptor{};
  std::uint16_t port = 0;
};

struct TokenLoginAck {
  std::uint8_t interface = 0;
  std::uint32_t tds_version = 0;
  std::string prog_name;
  std::uint32_t version = 0;
};

struct TokenSessionState {
  struct Entry {
    std::uint8_t state_id = 0;
    Bytes value;
  };
  std::uint32_t seq_no = 0;
  std::uint8_t status = 0;
  std::vector<Entry> states;
};

struct TokenColInfo {
  struct Entry {
    // table_num counts from 1 in the TabName list, so 2 means tab_names[1]; 0 marks a column with
    // no base table, such as an expression.
    std::uint8_t col_num = 0, table_num = 0, status = 0;
    std::optional<std::string> col_name;
  };
  std::vector<Entry> columns;
};

// One flat struct serves all kinds. Reading a field that belongs to another kind gives its default
// and raises no error, so switch on kind first.
struct ReceivedToken {
  enum class Kind {
    NewResultset, AltMetaData, Row, AltRow, Done, DoneInProc, DoneProc, ReturnStatus, ReturnValue,
    Order, ColInfo, TabName, EnvChange, Info, LoginAck, Sspi, FeatureExtAck, SessionState, FedAuth,
    Error,
  };
  // A default token looks like a Done with status 0, that is, with kMore clear; set the kind
  // explicitly when building another token.
  Kind kind = Kind::Done;
  std::shared_ptr<const TokenColMetaData> metadata;          // NewResultset
  std::shared_ptr<const TokenAltMetaData> alt_metadata;      // AltMetaData
  std::vector<ColumnData> row;                               // Row, AltRow
  std::uint16_t alt_id = 0;                                  // AltRow
  TokenDone done;                                            // Done, DoneInProc, DoneProc
  // Procedures return signed values, so a return of -1 shows here as 4294967295 until it is cast
  // to a signed 32-bit integer.
  std::uint32_t return_status = 0;                           // ReturnStatus
  std::optional<TokenReturnValue> return_value;              // ReturnValue
  std::vector<std::uint16_t> order;                          // Order
  TokenColInfo col_info;                                     // ColInfo
  // The outer list has one entry per table, the inner one the parts of its name: dbo.orders gives
  // {"dbo", "orders"}.
  std::vector<std::vector<std::string>> tab_names;           // TabName
  TokenEnvChange env_change;                                 // EnvChange
  // Both kinds share this layout, so only kind tells an error from a notice.
  TokenError message;                                        // Info, Error
  TokenLoginAck login_ack;                                   // LoginAck
  Bytes sspi;                                                // Sspi
  std::vector<std::optional<std::array<std::uint8_t, 32>>> fed_auth_acks;  // FeatureExtAck
  TokenSessionState session_state;                           // SessionState
  std::optional<std::string> sts_url, spn;                   // FedAuth
};

}  // namespace quorvelin::tds
