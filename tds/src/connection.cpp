/*
 * Frames messages into packets with an 8-byte header, and converts PRELOGIN messages and UTF-16
 * text. Incoming bytes land in read_buf_, next_packet cuts packets from it, and fill_payload joins
 * their payloads in payload_, which serves the value readers. send_message and send_sensitive
 * split outgoing messages; both first refuse a connection marked unusable and hold
 * write_in_progress until the last flush, so a write that throws leaves the connection refused. An
 * unfinished response has to be drained before the next request, or its packets would be read as
 * the new answer.
 */
#include <openssl/crypto.h>

#include <cstring>

#include "detail/connection.h"
#include "tds/error.h"

namespace quorvelin::tds::detail {

namespace {
// These three texts belong to write_in_progress, out_of_sync and attention_pending, in that order;
// check_not_poisoned picks between them.
constexpr const char* kCancelledWrite =
    "connection was left in an inconsistent state by a cancelled write and can no longer be used; open a new connection";
constexpr const char* kOutOfSync =
    "connection was left out of sync with the server by a command timeout (the previous response is only partly "
    "read) and can no longer be used; open a new connection";
constexpr const char* kAttentionPending =
    "an attention on this connection was never acknowledged (part of a response is still on the wire) and the "
    "connection can no longer be used; open a new connection";

TdsError unexpected_eof() { return TdsError::io(IoKind::UnexpectedEof, "No more packets in the wire"); }
}  // namespace

// ---------------- packet codec ----------------

namespace codec {

// Cuts one packet off the front of buf. An incomplete packet leaves buf untouched, so the caller
// can append bytes and call again.
std::optional<Packet> decode(ByteQueue& buf) {
  if (buf.size() < 8) return std::nullopt;
  const std::uint8_t* p = buf.begin();
  // Big-endian, and it counts the header: bytes 01 00 give 256, so 248 payload bytes follow.
  const std::uint16_t length = static_cast<std::uint16_t>(p[2] << 8 | p[3]);
  if (buf.size() < length) return std::nullopt;
  // A length of 5 passes the size test above once 8 bytes are buffered; without this check the
  // range from p + 8 to p + length would run backwards.
  if (length < 8) fail(TdsError::protocol("Invalid packet length"));
  // Accepts exactly the PacketType enumerators, so the cast below yields a named value; a new
  // enumerator has to be added here too.
  switch (p[0]) {
    case 1: case 2: case 3: case 4: case 6: case 7: case 8: case 14: case 16: case 17: case 18: break;
    default: fail(TdsError::protocol("header: invalid packet type: " + std::to_string(p[0])));
  }
  // The status must equal one PacketStatus enumerator; combined bits such as 9 (1 and 8) fail.
  switch (p[1]) {
    case 0: case 1: case 3: case 8: case 16: break;
    default: fail(TdsError::protocol("header: invalid packet status"));
  }
  Packet packet;
  packet.header.type = static_cast<PacketType>(p[0]);
  packet.header.status = static_cast<PacketStatus>(p[1]);
  packet.header.length = length;
  packet.header.spid = static_cast<std::uint16_t>(p[4] << 8 | p[5]);
  packet.header.id = p[6];
  packet.header.window = p[7];
  packet.payload.assign(p + 8, p + length);
  buf.consume(length);
  return packet;
}

std::optional<Packet> decode_eof(ByteQueue& buf) {
  auto packet = decode(buf);
  // No more bytes will come, so a remainder that decode cannot complete is a truncated packet.
  if (!packet && buf.size() > 0) fail(TdsError::io(IoKind::Other, "bytes remaining on stream"));
  return packet;
}

void encode(const PacketHeader& h, const std::uint8_t* payload, std::size_t n, std::vector<std::uint8_t>& out) {
  // The buffer may already hold other bytes, so the length is patched relative to where this
  // packet starts.
  const std::size_t start = out.size();
  out.push_back(static_cast<std::uint8_t>(h.type));
  out.push_back(static_cast<std::uint8_t>(h.status));
  out.push_back(static_cast<std::uint8_t>(h.length >> 8));
  out.push_back(static_cast<std::uint8_t>(h.length));
  out.push_back(static_cast<std::uint8_t>(h.spid >> 8));
  out.push_back(static_cast<std::uint8_t>(h.spid));
  out.push_back(h.id);
  out.push_back(h.window);
  out.insert(out.end(), payload, payload + n);
  // The length sent is computed from n and replaces the h.length written above. It has 16 bits, so
  // n may be at most 65527.
  const std::size_t total = n + 8;
  out[start + 2] = static_cast<std::uint8_t>(total >> 8);
  out[start + 3] = static_cast<std::uint8_t>(total);
}

}  // namespace codec

// ---------------- connection ----------------

TdsConnection::TdsConnection(std::unique_ptr<Transport> transport) : transport_(std::move(transport)) {
  read_buf_.data.reserve(8192);
  write_buf_.reserve(8224);
  // Ties wait_ to the flag that check_not_poisoned reads. Assigning a new pointer to out_of_sync
  // later would cut that link.
  wait_.out_of_sync = out_of_sync;
}

// Reads from the transport only when read_buf_ lacks a whole packet; an empty result means the
// stream ended on a packet boundary. The payload goes to the caller and not to payload_, so a
// direct call takes that packet away from the value readers.
std::optional<Packet> TdsConnection::next_packet() {
  for (;;) {
    if (auto packet = codec::decode(read_buf_)) {
      // is_eof and drain_previous_response rely on this flag to know that the response has arrived
      // in full.
      last_packet_eom = packet->header.status == PacketStatus::EndOfMessage;
      return packet;
    }
    if (stream_ended_) {
      auto packet = codec::decode_eof(read_buf_);
      if (packet) last_packet_eom = packet->header.status == PacketStatus::EndOfMessage;
      return packet;
    }
    // Drops consumed bytes so that they do not pile up in front of the new ones.
    read_buf_.compact();
    const std::size_t old = read_buf_.data.size();
    read_buf_.data.resize(old + 8192);
    std::size_t got;
    try {
      got = transport_->read_some(read_buf_.data.data() + old, 8192, wait_);
    } catch (...) {
      // Without this, the zero bytes added to make room for the read would stay and be decoded as
      // packet data by a later call.
      read_buf_.data.resize(old);
      throw;
    }
    read_buf_.data.resize(old + got);
    // Reading 0 bytes marks the end of the stream; from then on, calls decode only what is already
    // buffered.
    if (got == 0) stream_ended_ = true;
  }
}

void TdsConnection::fill_payload(std::size_t n) {
  while (payload_.size() < n) {
    std::optional<Packet> packet;
    try {
      packet = next_packet();
    } catch (const TdsException& e) {
      // Io errors pass unchanged. Other kinds, such as an invalid header, become a BrokenPipe Io
      // error with the same text, so the value readers report framing failures as Io.
      if (e.error().kind() == TdsError::Kind::Io) throw;
      fail(TdsError::io(IoKind::BrokenPipe, e.error().text()));
    }
    if (!packet) fail(unexpected_eof());
    // Shifts the unread bytes to the front, and the insert may reallocate; this is why a pointer
    // from peek_payload does not outlive the next read.
    payload_.compact();
    payload_.data.insert(payload_.data.end(), packet->payload.begin(), packet->payload.end());
  }
}

void TdsConnection::read_payload_slow(std::uint8_t* dst, std::size_t n) {
  fill_payload(n);
  if (n) std::memcpy(dst, payload_.begin(), n);
  payload_.consume(n);
}

void TdsConnection::send_packet(const PacketHeader& header, const std::uint8_t* payload, std::size_t n) {
  if (write_buf_.size() >= 131072) {
    transport_->write_all(write_buf_.data(), write_buf_.size(), wait_);
    write_buf_.clear();
  }
  codec::encode(header, payload, n, write_buf_);
  // Cleared before writing: a failed write leaves no stale bytes for the next packet.
  std::vector<std::uint8_t> out;
  out.swap(write_buf_);
  // The swap left write_buf_ without capacity, so it is reserved again for the next packet.
  write_buf_.reserve(8224);
  transport_->write_all(out.data(), out.size(), wait_);
  transport_->flush(wait_);
}

// Splits the payload into pieces of at most packet_size - 8 bytes. With packet_size 4096, 10000
// bytes go out as 4088, 4088 and 1824, and only the third packet is marked EndOfMessage.
// packet_size must exceed 8 to leave room for payload, and must fit the 16-bit length field.
void TdsConnection::send_message(PacketType type, std::uint8_t id, const std::vector<std::uint8_t>& payload) {
  check_not_poisoned();
  request_sent = false;
  // From here a response is owed, so drain_previous_response will read up to an EndOfMessage
  // packet.
  last_packet_eom = false;
  // If a write throws, this stays true and check_not_poisoned rejects further use, since the
  // server may hold only part of a message.
  write_in_progress = true;
  const std::size_t max = packet_size - 8;
  std::size_t off = 0;
  while (off < payload.size()) {
    const std::size_t n = std::min(max, payload.size() - off);
    const bool last = off + n == payload.size();
    PacketHeader h{type, last ? PacketStatus::EndOfMessage : PacketStatus::NormalMessage,
                   static_cast<std::uint16_t>(n + 8), 0, id, 0};
    send_packet(h, payload.data() + off, n);
    off += n;
    // Stays false if a packet's write throws, so true means the transport took the whole message.
    if (last) request_sent = true;
  }
  transport_->flush(wait_);
  write_in_progress = false;
}

// Encodes all packets before the first write, so the payload can be wiped before the transport is
// touched; the caller's vector keeps its size but holds zeros. write_buf_ is bypassed, so no copy
// is left there.
void TdsConnection::send_sensitive(PacketType type, std::uint8_t id, std::vector<std::uint8_t>& payload) {
  check_not_poisoned();
  request_sent = false;
  last_packet_eom = false;
  // The destructor wipes the encoded packets that are still unsent when a write throws midway.
  struct Wiped {
    std::vector<std::vector<std::uint8_t>> buffers;
    ~Wiped() {
      for (auto& b : buffers) OPENSSL_cleanse(b.data(), b.size());
    }
  } packets;
  const std::size_t max = packet_size - 8;
  for (std::size_t off = 0; off < payload.size();) {
    const std::size_t n = std::min(max, payload.size() - off);
    const bool last = off + n == payload.size();
    std::vector<std::uint8_t> buf;
    // The capacity is exact because a regrow inside encode would free a block that still holds the
    // secret bytes.
    buf.reserve(n + 8);
    PacketHeader h{type, last ? PacketStatus::EndOfMessage : PacketStatus::NormalMessage,
                   static_cast<std::uint16_t>(n + 8), 0, id, 0};
    codec::encode(h, payload.data() + off, n, buf);
    packets.buffers.push_back(std::move(buf));
    off += n;
  }
  OPENSSL_cleanse(payload.data(), payload.size());
  // Set only now because nothing has reached the wire before; a failure while encoding does not
  // mark the connection unusable.
  write_in_progress = true;
  for (auto& buf : packets.buffers) {
    transport_->write_all(buf.data(), buf.size(), wait_);
    OPENSSL_cleanse(buf.data(), buf.size());
    std::vector<std::uint8_t>().swap(buf);
  }
  request_sent = true;
  transport_->flush(wait_);
  write_in_progress = false;
}

// Joins packet payloads directly, without payload_. If the stream ends first, the part received so
// far is returned without an error.
std::vector<std::uint8_t> TdsConnection::collect_message() {
  std::vector<std::uint8_t> msg;
  for (;;) {
    auto packet = next_packet();
    if (!packet) return msg;
    msg.insert(msg.end(), packet->payload.begin(), packet->payload.end());
    if (packet->header.status == PacketStatus::EndOfMessage) return msg;
  }
}

std::uint32_t TdsConnection::read_u32_be() {
  std::uint8_t b[4];
  read_payload(b, 4);
  return static_cast<std::uint32_t>(b[3]) | static_cast<std::uint32_t>(b[2]) << 8 |
         static_cast<std::uint32_t>(b[1]) << 16 | static_cast<std::uint32_t>(b[0]) << 24;
}
namespace {
std::string checked_utf16(const std::vector<std::uint8_t>& bytes) {
  auto text = utf16le_to_utf8(bytes.data(), bytes.size());
  if (!text) fail(TdsError::io(IoKind::InvalidData, "Invalid UTF-16 data."));
  return *text;
}
}  // namespace

std::string TdsConnection::read_b_varchar() {
  // The count is in UTF-16 units, not bytes: 5 means that 10 bytes follow.
  const std::size_t units = read_u8();
  std::vector<std::uint8_t> bytes(units * 2);
  read_payload(bytes.data(), bytes.size());
  return checked_utf16(bytes);
}

std::string TdsConnection::read_us_varchar() {
  // A two-byte count here, so the text can reach 65535 units, or 131070 bytes.
  const std::size_t units = read_u16_le();
  std::vector<std::uint8_t> bytes(units * 2);
  read_payload(bytes.data(), bytes.size());
  return checked_utf16(bytes);
}

void TdsConnection::read_exact_chunked(std::vector<std::uint8_t>& out, std::size_t n) {
  // Growing step by step means a large n allocates memory only as the bytes arrive. For 20000
  // bytes the steps are 8192, 8192 and 3616.
  while (n > 0) {
    const std::size_t step = std::min<std::size_t>(n, 8192);
    const std::size_t old = out.size();
    out.resize(old + step);
    read_payload(out.data() + old, step);
    n -= step;
  }
}

void TdsConnection::skip(std::size_t n) {
  std::uint8_t scratch[256];
  while (n > 0) {
    // Reads are capped at the scratch size, so skipping 600 bytes takes 256, 256 and 88.
    const std::size_t step = std::min(n, sizeof scratch);
    read_payload(scratch, step);
    n -= step;
  }
}

void TdsConnection::check_not_poisoned() const {
  if (write_in_progress) fail(TdsError::protocol(kCancelledWrite));
  if (out_of_sync->load(std::memory_order_acquire)) fail(TdsError::protocol(kOutOfSync));
  if (attention_pending) fail(TdsError::protocol(kAttentionPending));
}

// Tests the same three flags as check_not_poisoned without throwing; a new flag has to go into
// both.
bool TdsConnection::poisoned() const {
  return write_in_progress || out_of_sync->load(std::memory_order_acquire) || attention_pending;
}

void TdsConnection::drain_previous_response() {
  check_not_poisoned();
  // Leftover bytes belong to the old response and must go even when it arrived whole, or the next
  // values would be read from them.
  payload_.clear();
  if (last_packet_eom) return;
  try {
    for (;;) {
      auto packet = next_packet();
      if (!packet || packet->header.status == PacketStatus::EndOfMessage) break;
    }
  } catch (const TdsException&) {
    // An unknown part of the response is still unread, so the write flag is reused to make later
    // calls refuse the connection.
    write_in_progress = true;
    request_sent = false;
    throw;
  }
}

// ---------------- PRELOGIN ----------------

std::vector<std::uint8_t> PreloginMessage::encode() const {
  struct Option {
    std::uint8_t token;
    std::vector<std::uint8_t> data;
  };
  std::vector<Option> options;
  options.push_back({0x00, {static_cast<std::uint8_t>(version >> 24), static_cast<std::uint8_t>(version >> 16),
                            static_cast<std::uint8_t>(version >> 8), static_cast<std::uint8_t>(version),
                            static_cast<std::uint8_t>(build_number >> 8), static_cast<std::uint8_t>(build_number)}});
  const std::uint8_t level = encryption == EncryptionLevel::Strict ? 3 : static_cast<std::uint8_t>(encryption);
  options.push_back({0x01, {level}});
  std::vector<std::uint8_t> inst;
  if (instance_name) inst.assign(instance_name->begin(), instance_name->end());
  // The terminator is sent even without a name, so this option holds at least one byte.
  inst.push_back(0);
  options.push_back({0x02, inst});
  options.push_back({0x03, {static_cast<std::uint8_t>(thread_id >> 24), static_cast<std::uint8_t>(thread_id >> 16),
                            static_cast<std::uint8_t>(thread_id >> 8), static_cast<std::uint8_t>(thread_id)}});
  options.push_back({0x04, {0}});
  if (trace_id) options.push_back({0x05, std::vector<std::uint8_t>(trace_id->begin(), trace_id->end())});
  if (fed_auth_required) options.push_back({0x06, {1}});
  std::vector<std::uint8_t> out;
  out.reserve(512);
  // Each option has a 5-byte table entry (token, offset, length) and 0xFF closes the table, so
  // data starts right after it. With just the five unconditional options the first offset is 26:
  // version at 26, encryption at 32, instance name at 33.
  std::size_t offset = options.size() * 5 + 1;
  for (const auto& o : options) {
    out.push_back(o.token);
    out.push_back(static_cast<std::uint8_t>(offset >> 8));
    out.push_back(static_cast<std::uint8_t>(offset));
    out.push_back(static_cast<std::uint8_t>(o.data.size() >> 8));
    out.push_back(static_cast<std::uint8_t>(o.data.size()));
    offset += o.data.size();
  }
  out.push_back(0xFF);
  for (const auto& o : options) out.insert(out.end(), o.data.begin(), o.data.end());
  return out;
}

namespace {
// UTF-8 with invalid sequences replaced by U+FFFD.
std::string lossy_utf8(const std::uint8_t* p, std::size_t n) {
  std::string out;
  std::size_t i = 0;
  while (i < n) {
    const std::uint8_t c = p[i];
    // The lead byte's high bits give the sequence length; 0 marks a byte that cannot start a
    // sequence.
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    bool ok = len > 0 && i + len <= n;
    for (std::size_t k = 1; ok && k < len; ++k) ok = (p[i + k] & 0xC0) == 0x80;
    if (ok && len > 1) {
      std::uint32_t cp = c & (0x7F >> len);
      for (std::size_t k = 1; k < len; ++k) cp = cp << 6 | (p[i + k] & 0x3F);
      // Rejects overlong forms, surrogates and values above 0x10FFFF. C0 80, for example, decodes
      // to 0 in two bytes, so it fails and each byte becomes its own U+FFFD.
      ok = !(len == 2 && cp < 0x80) && !(len == 3 && cp < 0x800) && !(len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) &&
           !(cp >= 0xD800 && cp <= 0xDFFF);
    }
    if (ok) {
      out.append(reinterpret_cast<const char*>(p + i), len);
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}
}  // namespace

PreloginMessage PreloginMessage::decode(const std::vector<std::uint8_t>& msg) {
  const TdsError short_msg = TdsError::io(IoKind::UnexpectedEof, "failed to fill whole buffer");
  PreloginMessage out;
  std::size_t i = 0;
  // Offsets count from the start of the message, table included, and are checked against its full
  // size.
  auto need = [&](std::size_t off, std::size_t n) {
    if (off + n > msg.size()) fail(short_msg);
  };
  for (;;) {
    need(i, 1);
    const std::uint8_t token = msg[i];
    if (token == 0xFF) break;
    need(i, 5);
    const std::size_t off = static_cast<std::size_t>(msg[i + 1] << 8 | msg[i + 2]);
    const std::size_t len = static_cast<std::size_t>(msg[i + 3] << 8 | msg[i + 4]);
    i += 5;
    // Clamped so that the pointer stays within the message even for a wild offset; need() throws
    // before d is read past the end.
    const std::uint8_t* d = msg.data() + std::min(off, msg.size());
    switch (token) {
      case 0x00:
        need(off, 6);
        out.version = static_cast<std::uint32_t>(d[0]) << 24 | static_cast<std::uint32_t>(d[1]) << 16 |
                      static_cast<std::uint32_t>(d[2]) << 8 | d[3];
        out.build_number = static_cast<std::uint16_t>(d[4] << 8 | d[5]);
        break;
      case 0x01:
        need(off, 1);
        if (d[0] > 4) fail(TdsError::protocol("invalid encryption value: " + std::to_string(d[0])));
        out.encryption = static_cast<EncryptionLevel>(d[0]);
        break;
      case 0x02: {
        need(off, 1);
        // The name runs to the first zero byte or the end of the message; an empty name leaves
        // instance_name unset.
        std::size_t end = off;
        while (end < msg.size() && msg[end] != 0) ++end;
        if (d[0] != 0) out.instance_name = lossy_utf8(d, end - off);
        break;
      }
      case 0x03:
        if (len == 0) {
          out.thread_id = 0;
        } else if (len == 4) {
          need(off, 4);
          out.thread_id = static_cast<std::uint32_t>(d[0]) << 24 | static_cast<std::uint32_t>(d[1]) << 16 |
                          static_cast<std::uint32_t>(d[2]) << 8 | d[3];
        } else {
          fail(TdsError::protocol("prelogin: invalid threadid length: " + std::to_string(len)));
        }
        break;
      case 0x04:
        need(off, 1);
        out.mars = d[0] != 0;
        break;
      case 0x05: {
        need(off, 20);
        std::array<std::uint8_t, 20> t{};
        std::memcpy(t.data(), d, 20);
        out.trace_id = t;
        break;
      }
      case 0x06:
        need(off, 1);
        out.fed_auth_required = d[0] != 0;
        break;
      case 0x07: {
        need(off, 32);
        std::array<std::uint8_t, 32> n{};
        std::memcpy(n.data(), d, 32);
        out.nonce = n;
        break;
      }
      default: fail(TdsError::protocol("unsupported prelogin token: " + std::to_string(token)));
    }
  }
  return out;
}

// ---------------- UTF-16 ----------------

std::optional<std::string> utf16le_to_utf8(const std::uint8_t* data, std::size_t bytes) {
  std::string out;
  const std::size_t units = bytes / 2;
  // Most texts are ASCII: one byte per unit, written without the per-character append.
  std::size_t ascii = 0;
  while (ascii < units && data[2 * ascii + 1] == 0 && data[2 * ascii] < 0x80) ++ascii;
  out.resize(ascii);
  for (std::size_t i = 0; i < ascii; ++i) out[i] = static_cast<char>(data[2 * i]);
  if (ascii == units) return out;
  out.reserve(units + units / 2);
  for (std::size_t i = ascii; i < units; ++i) {
    std::uint32_t u = static_cast<std::uint32_t>(data[2 * i] | data[2 * i + 1] << 8);
    if (u >= 0xD800 && u <= 0xDBFF) {
      // A high surrogate in the last unit has no partner, so the whole conversion fails rather
      // than returning partial text.
      if (i + 1 >= units) return std::nullopt;
      const std::uint32_t lo = static_cast<std::uint32_t>(data[2 * i + 2] | data[2 * i + 3] << 8);
      if (lo < 0xDC00 || lo > 0xDFFF) return std::nullopt;
      // Each surrogate carries 10 bits: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
      // The extra ++i then steps over the low half.
      u = 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00);
      ++i;
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      return std::nullopt;
    }
    if (u < 0x80) {
      out += static_cast<char>(u);
    } else if (u < 0x800) {
      out += static_cast<char>(0xC0 | u >> 6);
      out += static_cast<char>(0x80 | (u & 0x3F));
    } else if (u < 0x10000) {
      out += static_cast<char>(0xE0 | u >> 12);
      out += static_cast<char>(0x80 | (u >> 6 & 0x3F));
      out += static_cast<char>(0x80 | (u & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | u >> 18);
      out += static_cast<char>(0x80 | (u >> 12 & 0x3F));
      out += static_cast<char>(0x80 | (u >> 6 & 0x3F));
      out += static_cast<char>(0x80 | (u & 0x3F));
    }
  }
  return out;
}

namespace {
// Next code point of UTF-8 text (invalid bytes read as U+FFFD).
std::uint32_t next_cp(std::string_view s, std::size_t& i) {
  const auto c = static_cast<std::uint8_t>(s[i]);
  std::size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
  // A stray continuation byte, or a sequence cut off by the end of the text, moves on by one byte,
  // so the callers' loops still advance.
  if (len == 0 || i + len > s.size()) {
    ++i;
    return 0xFFFD;
  }
  std::uint32_t cp = len == 1 ? c : c & (0x7F >> len);
  for (std::size_t k = 1; k < len; ++k) cp = cp << 6 | (static_cast<std::uint8_t>(s[i + k]) & 0x3F);
  i += len;
  return cp;
}
}  // namespace

std::size_t append_utf16le(std::vector<std::uint8_t>& out, std::string_view utf8) {
  std::size_t units = 0;
  for (std::size_t i = 0; i < utf8.size();) {
    std::uint32_t cp = next_cp(utf8, i);
    if (cp >= 0x10000) {
      // The reverse of the surrogate step in utf16le_to_utf8: 0x1F600 leaves 0xF600, which splits
      // into D83D and DE00. Each is stored low byte first and counts as a unit, so this adds 4
      // bytes and 2 units.
      cp -= 0x10000;
      const std::uint32_t hi = 0xD800 + (cp >> 10), lo = 0xDC00 + (cp & 0x3FF);
      out.push_back(static_cast<std::uint8_t>(hi));
      out.push_back(static_cast<std::uint8_t>(hi >> 8));
      out.push_back(static_cast<std::uint8_t>(lo));
      out.push_back(static_cast<std::uint8_t>(lo >> 8));
      units += 2;
    } else {
      out.push_back(static_cast<std::uint8_t>(cp));
      out.push_back(static_cast<std::uint8_t>(cp >> 8));
      units += 1;
    }
  }
  return units;
}

// Walks the text with next_cp just as append_utf16le does, so both give the same count for the
// same text.
std::size_t utf16_units(std::string_view utf8) {
  std::size_t units = 0;
  for (std::size_t i = 0; i < utf8.size();) units += next_cp(utf8, i) >= 0x10000 ? 2 : 1;
  return units;
}

}  // namespace quorvelin::tds::detail
