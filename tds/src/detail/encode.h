// Request encoding: wire primitives, parameter values, RPC and LOGIN7 payloads.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "tds/client.h"
#include "tds/column_data.h"
#include "tds/config.h"

namespace quorvelin::tds::detail {

using Buffer = std::vector<std::uint8_t>;

void write_b_varchar(Buffer& out, std::string_view text);
void write_us_varchar(Buffer& out, std::string_view text);
void write_all_headers(Buffer& out, const std::array<std::uint8_t, 8>& descriptor);
void encode_sql_batch(Buffer& out, std::string_view sql, const std::array<std::uint8_t, 8>& descriptor);
/// `shown` is the value as the caller gave it, for the range messages.
void write_money(Buffer& out, int width, Int128 scaled, const std::string& shown, bool with_length);

/// Parameter mode (no target: the value chooses its wire type) or column mode.
void encode_value(Buffer& out, const ColumnData& value, const TypeInfo* target);
void encode_variant(Buffer& out, const ColumnData& value);
void encode_rpc(Buffer& out, const RpcRequest& request, const std::array<std::uint8_t, 8>& descriptor);

std::size_t time_byte_length(std::uint8_t scale);
void encode_time(Buffer& out, const Time& t);
void encode_date(Buffer& out, const Date& d);
DateTime datetime_from_datetime2(const DateTime2& v);
/// Rescales to `to` places, rounding half away from zero; nothing on overflow.
std::optional<Int128> rescale(Int128 value, int from, int to);

/// The LOGIN7 record; `encoded_len` is exact, so the buffer is never reallocated.
struct LoginMessage {
  std::uint32_t tds_version = 0x74000004;
  std::uint32_t packet_size = 4096;
  std::uint8_t option_flags1 = 0x60, option_flags2 = 0x03, type_flags = 0x00, option_flags3 = 0x08;
  std::string host_name, user_name, app_name = "korwaldi", server_name, database;
  SecretString password;
  std::optional<SecretString> fed_auth_token;
  bool fed_auth_echo = false;
  std::optional<std::array<std::uint8_t, 32>> nonce;

  std::size_t encoded_len() const;
  /// Writes into `out`, which must be empty; aborts if the buffer was reallocated.
  void encode(Buffer& out) const;
};

}  // namespace quorvelin::tds::detail
