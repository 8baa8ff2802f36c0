// TdsConnection: packets, flags and the per-connection decoding state. One thread
// uses a connection at a time; only `out_of_sync` is shared with result streams.
#pragma once

#include <array>
#include <atomic>
#include <cstring>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "detail/transport.h"
#include "tds/config.h"
#include "tds/tokens.h"

namespace quorvelin::tds::detail {

enum class PacketType : std::uint8_t {
  SqlBatch = 1, PreTds7Login = 2, Rpc = 3, TabularResult = 4, AttentionSignal = 6, BulkLoad = 7,
  FedAuthToken = 8, TransactionManager = 14, Tds7Login = 16, Sspi = 17, PreLogin = 18,
};
enum class PacketStatus : std::uint8_t {
  NormalMessage = 0, EndOfMessage = 1, IgnoreEvent = 3, ResetConnection = 8, ResetConnectionKeepTransaction = 16,
};

struct PacketHeader {
  PacketType type = PacketType::TabularResult;
  PacketStatus status = PacketStatus::EndOfMessage;
  std::uint16_t length = 8;
  std::uint16_t spid = 0;
  std::uint8_t id = 0;
  std::uint8_t window = 0;
};

struct Packet {
  PacketHeader header;
  std::vector<std::uint8_t> payload;
};

/// A buffer consumed from the front.
struct ByteQueue {
  std::vector<std::uint8_t> data;
  std::size_t pos = 0;
  std::size_t size() const { return data.size() - pos; }
  const std::uint8_t* begin() const { return data.data() + pos; }
  void consume(std::size_t n) {
    pos += n;
    if (pos == data.size()) { data.clear(); pos = 0; }
  }
  void compact() {
    if (pos > 0) { data.erase(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(pos)); pos = 0; }
  }
  void clear() { data.clear(); pos = 0; }
};

namespace codec {
/// A packet, or nothing while more bytes are needed. Throws TdsException.
std::optional<Packet> decode(ByteQueue& buf);
/// As decode, at the end of the transport: nothing means the packet stream ended.
std::optional<Packet> decode_eof(ByteQueue& buf);
void encode(const PacketHeader& header, const std::uint8_t* payload, std::size_t n, std::vector<std::uint8_t>& out);
}  // namespace codec

struct PreloginMessage {
  std::uint32_t version = 0x00000D00;
  std::uint16_t build_number = 0;
  EncryptionLevel encryption = EncryptionLevel::NotSupported;
  std::optional<std::string> instance_name;
  std::uint32_t thread_id = 0;
  bool mars = false;
  std::optional<std::array<std::uint8_t, 20>> trace_id;
  bool fed_auth_required = false;
  std::optional<std::array<std::uint8_t, 32>> nonce;

  std::vector<std::uint8_t> encode() const;
  /// Throws TdsException with the PRELOGIN decoding errors.
  static PreloginMessage decode(const std::vector<std::uint8_t>& msg);
};

class TdsConnection {
 public:
  explicit TdsConnection(std::unique_ptr<Transport> transport);

  // ---- packets ----
  std::optional<Packet> next_packet();
  // Reads of a few bytes run once per value: they stay inline while the payload holds them.
  void read_payload(std::uint8_t* dst, std::size_t n) {
    if (payload_.size() >= n) {
      if (n) std::memcpy(dst, payload_.begin(), n);
      payload_.consume(n);
      return;
    }
    read_payload_slow(dst, n);
  }
  /// The next `n` payload bytes in one piece, not consumed; valid until the next read.
  const std::uint8_t* peek_payload(std::size_t n) {
    if (payload_.size() < n) fill_payload(n);
    return payload_.begin();
  }
  void consume_payload(std::size_t n) { payload_.consume(n); }
  bool is_eof() const { return last_packet_eom && payload_.size() == 0; }
  std::uint8_t next_packet_id() { return packet_id_++; }
  void send_packet(const PacketHeader& header, const std::uint8_t* payload, std::size_t n);
  void send_message(PacketType type, std::uint8_t id, const std::vector<std::uint8_t>& payload);
  /// LOGIN7: every copy of the payload is wiped once written.
  void send_sensitive(PacketType type, std::uint8_t id, std::vector<std::uint8_t>& payload);
  std::vector<std::uint8_t> collect_message();

  // ---- primitive reads over the payload ----
  std::uint8_t read_u8() {
    std::uint8_t b;
    read_payload(&b, 1);
    return b;
  }
  std::uint16_t read_u16_le() {
    std::uint8_t b[2];
    read_payload(b, 2);
    return static_cast<std::uint16_t>(b[0] | b[1] << 8);
  }
  std::uint32_t read_u32_le() {
    std::uint8_t b[4];
    read_payload(b, 4);
    return static_cast<std::uint32_t>(b[0]) | static_cast<std::uint32_t>(b[1]) << 8 |
           static_cast<std::uint32_t>(b[2]) << 16 | static_cast<std::uint32_t>(b[3]) << 24;
  }
  std::uint32_t read_u32_be();
  std::uint64_t read_u64_le() {
    const std::uint64_t lo = read_u32_le();
    const std::uint64_t hi = read_u32_le();
    return hi << 32 | lo;
  }
  std::string read_b_varchar();
  std::string read_us_varchar();
  void read_exact(std::uint8_t* dst, std::size_t n) { read_payload(dst, n); }
  /// Appends n bytes to `out`, growing it by at most 8192 bytes per read.
  void read_exact_chunked(std::vector<std::uint8_t>& out, std::size_t n);
  void skip(std::size_t n);

  // ---- poisoning ----
  void check_not_poisoned() const;
  void drain_previous_response();
  bool poisoned() const;

  // ---- state ----
  Transport& transport() { return *transport_; }
  WaitPoint& wait() { return wait_; }
  std::unique_ptr<Transport> take_transport() { return std::move(transport_); }
  void set_transport(std::unique_ptr<Transport> t) { transport_ = std::move(t); }
  ByteQueue& payload_buffer() { return payload_; }

  std::uint32_t packet_size = 4096;
  std::uint32_t tds_version = 0x74000004;
  std::array<std::uint8_t, 8> transaction_descriptor{};
  std::shared_ptr<const TokenColMetaData> last_metadata;
  std::map<std::uint16_t, std::shared_ptr<const TokenAltMetaData>> alt_metadata;
  std::optional<std::pair<std::uint32_t, std::uint8_t>> fatal_server_error;
  std::optional<std::chrono::nanoseconds> command_timeout;

  bool last_packet_eom = false;
  bool write_in_progress = false;
  bool request_sent = false;
  bool attention_pending = false;
  std::shared_ptr<std::atomic<bool>> out_of_sync = std::make_shared<std::atomic<bool>>(false);

  /// True when a DONE row count is 8 bytes and a message line number 4 bytes.
  bool wide_counts() const { return tds_version > 0x72090001; }

 private:
  void read_payload_slow(std::uint8_t* dst, std::size_t n);
  /// Appends packets to the payload until it holds `n` bytes.
  void fill_payload(std::size_t n);
  std::unique_ptr<Transport> transport_;
  WaitPoint wait_;
  ByteQueue read_buf_;
  ByteQueue payload_;
  std::vector<std::uint8_t> write_buf_;
  std::uint8_t packet_id_ = 0;
  bool stream_ended_ = false;
};

/// Strict UTF-16LE to UTF-8; nothing on an unpaired surrogate.
std::optional<std::string> utf16le_to_utf8(const std::uint8_t* data, std::size_t bytes);
/// UTF-8 to UTF-16LE code units appended to `out`; returns the unit count.
std::size_t append_utf16le(std::vector<std::uint8_t>& out, std::string_view utf8);
/// UTF-16 code units of a UTF-8 text.
std::size_t utf16_units(std::string_view utf8);

}  // namespace quorvelin::tds::detail
