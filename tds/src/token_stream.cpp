/*
 * Turns a server response into tokens, reading one type byte and then that token's body from the
 * connection. Both public readers go through read_part, which handles the deadline, the end of the
 * response and failures, and then through the decoder for the type. Column metadata, compute
 * metadata, the transaction descriptor and the packet size are kept on the connection, because
 * later tokens or requests depend on them; a row can be decoded only after its metadata has
 * arrived. Server errors are handed out as tokens, and the first one is raised when the response
 * ends.
 */
#include "detail/token_stream.h"

#include <charconv>

#include "detail/debug.h"
#include "detail/decode.h"
#include "tds/error.h"

namespace quorvelin::tds::detail {

namespace {
TdsError short_body() { return TdsError::io(IoKind::UnexpectedEof, "failed to fill whole buffer"); }
// Limits how much is reserved on the strength of a count sent by the server. A count of 60000
// reserves 8192 slots, and the vector grows further only as items really arrive.
constexpr std::size_t kReserveCap = 8192;

// The body of a token whose 16-bit length precedes it.
Bytes read_body(TdsConnection& conn, std::size_t len) {
  Bytes body;
  conn.read_exact_chunked(body, len);
  return body;
}
}  // namespace

// Every Cursor read goes through bytes(), which holds the one bounds check, so running past the
// body fails instead of reading beyond it.
std::uint8_t Cursor::u8() { return *bytes(1); }
std::uint16_t Cursor::u16() {
  const std::uint8_t* b = bytes(2);
  // Little-endian: bytes 0x34 0x12 give 0x1234.
  return static_cast<std::uint16_t>(b[0] | b[1] << 8);
}
std::uint32_t Cursor::u32() {
  const std::uint8_t* b = bytes(4);
  // Each byte is widened to unsigned first, since shifting a promoted int left by 24 could reach
  // the sign bit.
  return static_cast<std::uint32_t>(b[0]) | static_cast<std::uint32_t>(b[1]) << 8 |
         static_cast<std::uint32_t>(b[2]) << 16 | static_cast<std::uint32_t>(b[3]) << 24;
}
// The pointer refers to the buffer the cursor was built on, so that buffer must outlive its use.
// The check precedes the advance, which keeps the position within the body.
const std::uint8_t* Cursor::bytes(std::size_t n) {
  if (n > remaining()) fail(short_body());
  const std::uint8_t* at = p_ + pos_;
  pos_ += n;
  return at;
}
// The count is in 16-bit units, so 5 units take 10 bytes. Text that does not decode gives nullopt
// for the caller to word the error, while text longer than the body fails in bytes().
std::optional<std::string> Cursor::utf16(std::size_t units) {
  const std::uint8_t* b = bytes(units * 2);
  return utf16le_to_utf8(b, units * 2);
}

// One token's read: its own part deadline, and the stream ends at the end of the
// response or at the first failure.
template <typename Read>
auto TokenStream::read_part(Read read) -> decltype(read()) {
  WaitPoint& wait = conn_.wait();
  wait.part_active = true;
  wait.part_deadline.reset();
  // Runs on return and on throw alike, so a deadline armed for this token cannot carry over to
  // unrelated waits on the connection.
  struct PartEnd {
    WaitPoint& w;
    ~PartEnd() {
      w.part_active = false;
      w.part_deadline.reset();
    }
  } part_end{wait};
  try {
    // Tested only between tokens. The error saved by decode is raised here, after the caller has
    // received every token of the response; without one, the empty value means a normal end
    // (nullopt or false).
    if (conn_.is_eof()) {
      finished_ = true;
      if (last_error_) fail(*last_error_);
      return {};
    }
    return read();
  } catch (...) {
    // A failure may leave the connection in the middle of a token, where the next byte is no
    // longer a type byte. Marking the stream finished stops later calls from decoding from there.
    finished_ = true;
    throw;
  }
}

// After the end or a failure this keeps returning nullopt without touching the connection, so the
// saved error is thrown once.
std::optional<ReceivedToken> TokenStream::next_token() {
  if (finished_) return std::nullopt;
  return read_part([&]() -> std::optional<ReceivedToken> { return decode(conn_.read_u8()); });
}

// Three outcomes: false at the end; true with token set; true with token empty, which means row
// was filled. Rows go straight into the caller's vector, so its storage can be reused from one row
// to the next. When token is set, row still holds its earlier contents.
bool TokenStream::next_token_or_row(std::optional<ReceivedToken>& token, std::vector<ColumnData>& row) {
  token.reset();
  if (finished_) return false;
  return read_part([&]() -> bool {
    const std::uint8_t type = conn_.read_u8();
    if (type == 0xD1 || type == 0xD2) {
      decode_row(type, row);
    } else {
      token.emplace(decode(type));
    }
    return true;
  });
}

namespace {

// Shared by ERROR and INFO, whose bodies have the same layout. The whole body is read first, so
// bytes after the last decoded field are consumed and the stream stays aligned on the next token.
TokenError decode_message(TdsConnection& conn) {
  const std::uint16_t len = conn.read_u16_le();
  Bytes body = read_body(conn, len);
  Cursor c(body.data(), body.size());
  TokenError e;
  e.code = c.u32();
  e.state = c.u8();
  e.class_ = c.u8();
  const TdsError bad = TdsError::protocol("ERROR/INFO token string is not valid UTF-16");
  // The message length is a 16-bit count of units, while the server and procedure names below use
  // a single byte.
  auto msg = c.utf16(c.u16());
  if (!msg) fail(bad);
  e.message = *msg;
  auto server = c.utf16(c.u8());
  if (!server) fail(bad);
  e.server = *server;
  auto proc = c.utf16(c.u8());
  if (!proc) fail(bad);
  e.procedure = *proc;
  // The line number is four bytes or two depending on the connection's wide_counts, the same
  // switch that sets the width of the row count in DONE tokens.
  e.line = conn.wide_counts() ? c.u32() : c.u16();
  return e;
}

// Accepts plain decimal digits only: "4096" gives 4096, "4294967296" is too large, and "4096x"
// fails because parsing stops before the end of the text. Signs and spaces are refused.
std::uint32_t parse_u32(const std::string& text) {
  std::uint32_t v = 0;
  auto r = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty()) fail(TdsError::parse_int("cannot parse integer from empty string"));
  if (r.ec == std::errc::result_out_of_range) fail(TdsError::parse_int("number too large to fit in target type"));
  if (r.ec != std::errc() || r.ptr != text.data() + text.size()) fail(TdsError::parse_int("invalid digit found in string"));
  return v;
}

// Works in two steps: the first switch decodes the body, the second applies the change to the
// connection. A body that fails to decode therefore leaves the connection's settings as they were.
TokenEnvChange decode_env_change(TdsConnection& conn) {
  const std::uint16_t len = conn.read_u16_le();
  Bytes body = read_body(conn, len);
  Cursor c(body.data(), body.size());
  TokenEnvChange env;
  env.type = c.u8();
  auto text = [&](std::size_t units) {
    auto t = c.utf16(units);
    if (!t) fail(TdsError::utf16());
    return *t;
  };
  using EK = TokenEnvChange::Kind;
  switch (env.type) {
    case 1:
      env.kind = EK::Database;
      env.new_name = text(c.u8());
      env.old_name = text(c.u8());
      break;
    case 4:
      env.kind = EK::PacketSize;
      env.new_size = parse_u32(text(c.u8()));
      env.old_size = parse_u32(text(c.u8()));
      break;
    case 7: {
      env.kind = EK::SqlCollation;
      // The bytes are consumed before the length is judged, so an absent or oddly sized collation
      // gives nullopt and the cursor still lands on the next field.
      auto coll = [&](std::size_t n) -> std::optional<Collation> {
        const std::uint8_t* b = c.bytes(n);
        if (n != 5) return std::nullopt;
        Collation co;
        // The first four bytes form the little-endian info value and the fifth is the sort id.
        co.info = static_cast<std::uint32_t>(b[0] | b[1] << 8 | b[2] << 16) | static_cast<std::uint32_t>(b[3]) << 24;
        co.sort_id = b[4];
        return co;
      };
      env.new_collation = coll(c.u8());
      env.old_collation = coll(c.u8());
      break;
    }
    // Both types carry a new 8-byte descriptor and are treated alike. What follows it in the body
    // is not examined.
    case 8: case 11: {
      env.kind = EK::BeginTransaction;
      const std::uint8_t n = c.u8();
      if (n != 8) fail(TdsError::protocol("ENVCHANGE transaction descriptor length " + std::to_string(n) + ", expected 8"));
      const std::uint8_t* b = c.bytes(8);
      std::copy(b, b + 8, env.descriptor.begin());
      break;
    }
    case 9: env.kind = EK::CommitTransaction; break;
    case 10: env.kind = EK::RollbackTransaction; break;
    case 12: env.kind = EK::DefectTransaction; break;
    case 13:
      env.kind = EK::ChangeMirror;
      env.new_name = text(c.u8());
      break;
    case 20: {
      env.kind = EK::Routing;
      // Eight bytes is the fixed part: the type byte already taken, a 2-byte and a 1-byte field
      // that are skipped, then a 2-byte port and a 2-byte name length (1 + 2 + 1 + 2 + 2).
      if (body.size() < 8) fail(short_body());
      c.u16();
      c.u8();
      env.port = c.u16();
      env.new_name = text(c.u16());
      break;
    }
    // Known types that need no action here; the body has already been read, so the next token
    // follows directly.
    case 2: case 3: case 5: case 6: case 15: case 16: case 17: case 18: case 19: env.kind = EK::Ignored; break;
    default: fail(TdsError::protocol("invalid envchange type " + hex(env.type)));
  }
  switch (env.kind) {
    case EK::BeginTransaction: conn.transaction_descriptor = env.descriptor; break;
    case EK::CommitTransaction: case EK::RollbackTransaction: case EK::DefectTransaction:
      // An all-zero descriptor means that no transaction is active.
      conn.transaction_descriptor = {};
      break;
    case EK::PacketSize:
      // Checked before the assignment, so an out-of-range size does not reach the connection.
      if (env.new_size < 512 || env.new_size > 32767) {
        fail(TdsError::protocol("server requested an invalid packet size of " + std::to_string(env.new_size)));
      }
      conn.packet_size = env.new_size;
      break;
    default: break;
  }
  return env;
}

TokenLoginAck decode_login_ack(TdsConnection& conn) {
  const std::uint16_t len = conn.read_u16_le();
  // The fixed header is five bytes, one for the interface and four for the version. The check also
  // keeps len - 5 below from wrapping around.
  if (len <= 4) {
    conn.skip(len);
    fail(TdsError::protocol("Login ACK: token length shorter than fixed header"));
  }
  TokenLoginAck ack;
  ack.interface = conn.read_u8();
  // Read big-endian, unlike the other integers of this token, so that it compares directly with
  // the constants below.
  ack.tds_version = conn.read_u32_be();
  switch (ack.tds_version) {
    case 0x70000000: case 0x71000000: case 0x71000001: case 0x72090002: case 0x730A0003: case 0x730B0003:
    case 0x74000004: break;
    default: fail(TdsError::protocol("Login ACK: Invalid TDS version"));
  }
  Bytes body = read_body(conn, len - 5u);
  Cursor c(body.data(), body.size());
  auto name = c.utf16(c.u8());
  if (!name) fail(TdsError::protocol("Login ACK: ProgName is not valid UTF-16"));
  ack.prog_name = *name;
  ack.version = c.u32();
  // Stored last, so a token that fails partway does not change the connection's version.
  conn.tds_version = ack.tds_version;
  return ack;
}

}  // namespace

// The type byte is already consumed. ROW carries a value for each column; NBCROW starts with a
// bitmap and leaves out the null ones. The metadata must be the one these rows were sent with,
// because a row does not describe its own layout.
void TokenStream::decode_row(std::uint8_t type, std::vector<ColumnData>& row) {
  const TokenColMetaData* meta = conn_.last_metadata.get();
  if (!meta) {
    fail(TdsError::protocol(type == 0xD1 ? "ROW token arrived before any COLMETADATA"
                                         : "NBCROW token arrived before any COLMETADATA"));
  }
  const std::size_t n = meta->columns.size();
  row.clear();
  row.reserve(n);
  if (type == 0xD1) {
    for (const auto& col : meta->columns) row.push_back(decode_value(conn_, col.base.ty));
    return;
  }
  // Large enough for the widest result: a column count of at most 65534 needs (65534 + 7) / 8 =
  // 8192 bytes.
  std::uint8_t bitmap[8192];
  const std::size_t bytes = (n + 7) / 8;
  conn_.read_exact(bitmap, bytes);
  for (std::size_t i = 0; i < n; ++i) {
    const auto& ty = meta->columns[i].base.ty;
    // Bit i belongs to column i, lowest bit first, so column 9 is bit 1 of byte 1. A set bit means
    // null with no bytes in the stream, and calling decode_value for it would eat the next
    // column's data.
    if (bitmap[i / 8] >> (i % 8) & 1) row.push_back(null_value_of(ty));
    else row.push_back(decode_value(conn_, ty));
  }
}

// Expects the type byte to be consumed already. Each case must read its token exactly to the end,
// because the next byte is taken as the type of the following token.
ReceivedToken TokenStream::decode(std::uint8_t type) {
  using RK = ReceivedToken::Kind;
  ReceivedToken t;
  switch (type) {
    case 0x81: {  // COLMETADATA
      const std::uint16_t count = conn_.read_u16_le();
      auto meta = std::make_shared<TokenColMetaData>();
      // 0xFFFF announces no metadata rather than 65535 columns. An empty column list is still
      // stored and returned as a new result set.
      if (count != 0xFFFF) {
        meta->columns.reserve(std::min<std::size_t>(count, kReserveCap));
        for (std::uint16_t i = 0; i < count; ++i) {
          MetaDataColumn col;
          col.base = decode_base_column(conn_);
          col.col_name = conn_.read_b_varchar();
          meta->columns.push_back(std::move(col));
        }
      }
      // The connection and the token share one object. A later COLMETADATA swaps the pointer and
      // leaves the old object alone, so tokens handed out earlier keep their columns.
      conn_.last_metadata = meta;
      t.kind = RK::NewResultset;
      t.metadata = std::move(meta);
      return t;
    }
    case 0xD1: case 0xD2:  // ROW, NBCROW
      decode_row(type, t.row);
      t.kind = RK::Row;
      t.metadata = conn_.last_metadata;
      return t;
    case 0x88: {  // ALTMETADATA
      const std::uint16_t count = conn_.read_u16_le();
      auto alt = std::make_shared<TokenAltMetaData>();
      alt->id = conn_.read_u16_le();
      const std::uint8_t by = conn_.read_u8();
      for (std::uint8_t i = 0; i < by; ++i) alt->by_cols.push_back(conn_.read_u16_le());
      alt->columns.reserve(std::min<std::size_t>(count, kReserveCap));
      for (std::uint16_t i = 0; i < count; ++i) {
        TokenAltMetaData::Column col;
        col.op = conn_.read_u8();
        col.operand = conn_.read_u16_le();
        col.base = decode_base_column(conn_);
        col.col_name = conn_.read_b_varchar();
        alt->columns.push_back(std::move(col));
      }
      // Kept under its id because several compute clauses can be open at once and each ALTROW
      // names the one it belongs to. A repeated id replaces the earlier entry.
      conn_.alt_metadata[alt->id] = alt;
      t.kind = RK::AltMetaData;
      t.alt_metadata = std::move(alt);
      return t;
    }
    case 0xD3: {  // ALTROW
      t.alt_id = conn_.read_u16_le();
      auto it = conn_.alt_metadata.find(t.alt_id);
      if (it == conn_.alt_metadata.end()) {
        fail(TdsError::protocol("ALTROW for unknown compute id " + std::to_string(t.alt_id)));
      }
      t.kind = RK::AltRow;
      t.alt_metadata = it->second;
      for (const auto& col : it->second->columns) t.row.push_back(decode_value(conn_, col.base.ty));
      return t;
    }
    case 0xFD: case 0xFE: case 0xFF: {
      t.kind = type == 0xFD ? RK::Done : type == 0xFE ? RK::DoneProc : RK::DoneInProc;
      // Status bits outside the mask are dropped, so callers see only the flags defined in
      // done_status.
      t.done.status = conn_.read_u16_le() & done_status::kMask;
      t.done.cur_cmd = conn_.read_u16_le();
      t.done.done_rows = conn_.wide_counts() ? conn_.read_u64_le() : conn_.read_u32_le();
      return t;
    }
    case 0x79:
      t.kind = RK::ReturnStatus;
      t.return_status = conn_.read_u32_le();
      return t;
    case 0xAC: {  // RETURNVALUE
      TokenReturnValue rv;
      rv.param_ordinal = conn_.read_u16_le();
      rv.param_name = conn_.read_b_varchar();
      const std::uint8_t status = conn_.read_u8();
      if (status != 1 && status != 2) fail(TdsError::protocol("ReturnValue: invalid status"));
      rv.udf = status == 2;
      rv.meta = decode_base_column(conn_);
      // The type read on the line before determines how the value is laid out, so the order of
      // these two reads is fixed.
      rv.value = decode_value(conn_, rv.meta.ty);
      t.kind = RK::ReturnValue;
      t.return_value = std::move(rv);
      return t;
    }
    case 0xAA: case 0xAB: {
      t.message = decode_message(conn_);
      // INFO returns before the error bookkeeping, so messages of this kind do not make the
      // response fail at its end.
      if (type == 0xAB) {
        t.kind = RK::Info;
        return t;
      }
      // Class 20 and above is recorded on the connection itself, so it outlasts this stream. Only
      // the first such error is kept.
      if (t.message.class_ >= 20 && !conn_.fatal_server_error) {
        conn_.fatal_server_error = std::make_pair(t.message.code, t.message.class_);
      }
      // With two errors in one response, both are returned as tokens and the first is thrown by
      // read_part once the response ends.
      if (!last_error_) last_error_ = TdsError::server(t.message);
      t.kind = RK::Error;
      return t;
    }
    case 0xE3:
      t.kind = RK::EnvChange;
      t.env_change = decode_env_change(conn_);
      return t;
    case 0xAD:
      t.kind = RK::LoginAck;
      t.login_ack = decode_login_ack(conn_);
      return t;
    case 0xAE: {  // FEATUREEXTACK
      t.kind = RK::FeatureExtAck;
      // Entries follow one another until the id 0xFF; there is no overall length or count to go
      // by.
      for (;;) {
        const std::uint8_t id = conn_.read_u8();
        if (id == 0xFF) return t;
        if (id != 0x02) fail(TdsError::protocol("unsupported feature " + std::to_string(id)));
        const std::uint32_t len = conn_.read_u32_le();
        if (len == 0) {
          // An acknowledgement without a nonce is still recorded, so the caller can tell it from
          // no acknowledgement at all.
          t.fed_auth_acks.push_back(std::nullopt);
        } else if (len == 32) {
          std::array<std::uint8_t, 32> nonce{};
          conn_.read_exact(nonce.data(), 32);
          t.fed_auth_acks.push_back(nonce);
        } else {
          fail(TdsError::protocol("invalid Feature_Ext_Ack token: invalid data length " + std::to_string(len)));
        }
      }
    }
    case 0xE4: {  // SESSIONSTATE
      const std::uint32_t len = conn_.read_u32_le();
      // The length field is 32 bits wide, so it is limited to 16 MiB before any of the body is
      // buffered. Exactly 0x1000000 still passes.
      if (len > 0x1000000) fail(TdsError::protocol("SESSIONSTATE token length " + std::to_string(len) + " exceeds the maximum"));
      Bytes body = read_body(conn_, len);
      if (len <= 4) fail(TdsError::protocol("SESSIONSTATE token too short to contain SeqNo and Status"));
      Cursor c(body.data(), body.size());
      t.kind = RK::SessionState;
      t.session_state.seq_no = c.u32();
      t.session_state.status = c.u8();
      while (c.remaining() > 0) {
        TokenSessionState::Entry e;
        e.state_id = c.u8();
        std::uint32_t n = c.u8();
        // A length byte of 0xFF means that the real length follows in four bytes: a 300-byte value
        // is announced as FF 2C 01 00 00, while up to 254 bytes fit the single byte.
        if (n == 0xFF) n = c.u32();
        if (n > c.remaining()) {
          fail(TdsError::protocol("SESSIONSTATE entry length " + std::to_string(n) + " exceeds the " +
                                  std::to_string(c.remaining()) + " bytes remaining in the token"));
        }
        const std::uint8_t* v = c.bytes(n);
        e.value.assign(v, v + n);
        t.session_state.states.push_back(std::move(e));
      }
      return t;
    }
    case 0xED: {  // SSPI
      const std::uint16_t len = conn_.read_u16_le();
      t.kind = RK::Sspi;
      t.sspi = read_body(conn_, len);
      return t;
    }
    case 0xEE: {  // FEDAUTHINFO
      const std::uint32_t len = conn_.read_u32_le();
      if (len > 0x1000000) fail(TdsError::protocol("FEDAUTHINFO token length " + std::to_string(len) + " exceeds the maximum"));
      Bytes body = read_body(conn_, len);
      const TdsError dword = TdsError::protocol("FEDAUTHINFO token truncated while reading a DWORD");
      auto u32_at = [&](std::size_t off) -> std::uint32_t {
        if (off + 4 > body.size()) fail(dword);
        return static_cast<std::uint32_t>(body[off]) | static_cast<std::uint32_t>(body[off + 1]) << 8 |
               static_cast<std::uint32_t>(body[off + 2]) << 16 | static_cast<std::uint32_t>(body[off + 3]) << 24;
      };
      const std::uint32_t count = u32_at(0);
      t.kind = RK::FedAuth;
      // Option headers are 9 bytes each (id 1, length 4, offset 4) after the 4-byte count, so they
      // start at 4, 13, 22 and so on. The 64-bit arithmetic keeps 9 * i from wrapping for a huge
      // count, and the loop then fails at the first header outside the body.
      for (std::uint64_t i = 0; i < count; ++i) {
        const std::uint64_t at = 4 + 9 * i;
        if (at >= body.size()) fail(TdsError::protocol("FEDAUTHINFO token truncated while reading an option id"));
        const std::uint8_t id = body[at];
        const std::uint32_t dlen = u32_at(at + 1);
        const std::uint32_t doff = u32_at(at + 5);
        // Offsets count from the start of the body, including the option count. The sum is widened
        // to 64 bits so that two large values cannot wrap to a small one and pass the check.
        if (static_cast<std::uint64_t>(doff) + dlen > len) fail(TdsError::protocol("FEDAUTHINFO token data offset out of bounds"));
        auto text = dlen % 2 ? std::nullopt : utf16le_to_utf8(body.data() + doff, dlen);
        if (!text) fail(TdsError::protocol("FEDAUTHINFO token data is not valid UTF-16"));
        // Options with other ids are validated and then ignored. If an id occurs twice, the later
        // value wins.
        if (id == 0x01) t.sts_url = *text;
        if (id == 0x02) t.spn = *text;
      }
      return t;
    }
    case 0xA4: {  // TABNAME
      const std::uint16_t len = conn_.read_u16_le();
      Bytes body = read_body(conn_, len);
      t.kind = RK::TabName;
      std::size_t i = 0;
      // Each entry is a part count followed by that many length-prefixed strings. The name dbo.t
      // takes 13 bytes: 1 for the count, 2 + 6 for "dbo" and 2 + 2 for "t".
      while (i < body.size()) {
        const std::uint8_t parts = body[i++];
        std::vector<std::string> name;
        for (std::uint8_t p = 0; p < parts; ++p) {
          if (i + 2 > body.size()) fail(TdsError::protocol("TABNAME token truncated while reading part length"));
          const std::size_t units = static_cast<std::size_t>(body[i] | body[i + 1] << 8);
          i += 2;
          if (i + units * 2 > body.size()) fail(TdsError::protocol("TABNAME token truncated while reading part name"));
          auto text = utf16le_to_utf8(body.data() + i, units * 2);
          if (!text) fail(TdsError::protocol("TABNAME token part is not valid UTF-16"));
          name.push_back(*text);
          i += units * 2;
        }
        t.tab_names.push_back(std::move(name));
      }
      return t;
    }
    case 0xA5: {  // COLINFO, read field by field against its length
      const std::uint16_t len = conn_.read_u16_le();
      std::size_t used = 0;
      t.kind = RK::ColInfo;
      // Nothing is buffered here, so used must grow with every read. Each bound is tested before
      // its read, which keeps the decoder from taking bytes of the next token.
      while (used < len) {
        if (len - used < 3) fail(TdsError::protocol("COLINFO entry header extends past the token length"));
        TokenColInfo::Entry e;
        e.col_num = conn_.read_u8();
        e.table_num = conn_.read_u8();
        e.status = conn_.read_u8();
        used += 3;
        // Bit 0x20 says that a column name follows. An entry with a four-unit name takes 3 + 1 + 8
        // = 12 bytes, one without a name just 3.
        if (e.status & 0x20) {
          if (used >= len) fail(TdsError::protocol("COLINFO ColName length byte extends past the token length"));
          const std::size_t units = conn_.read_u8();
          used += 1;
          if (len - used < units * 2) fail(TdsError::protocol("COLINFO ColName extends past the token length"));
          Bytes b(units * 2);
          conn_.read_exact(b.data(), b.size());
          used += b.size();
          auto text = utf16le_to_utf8(b.data(), b.size());
          if (!text) fail(TdsError::protocol("COLINFO ColName is not valid UTF-16"));
          e.col_name = *text;
        }
        t.col_info.columns.push_back(std::move(e));
      }
      return t;
    }
    case 0xA9: {  // ORDER
      const std::uint16_t len = conn_.read_u16_le();
      // Entries are 2-byte column numbers, so a length of 6 gives three. An odd length is refused
      // before any entry is read, since half an entry would leave the stream misaligned.
      if (len % 2) fail(TdsError::protocol("ORDER token length " + std::to_string(len) + " is not a multiple of 2"));
      t.kind = RK::Order;
      t.order.reserve(std::min<std::size_t>(len / 2, kReserveCap));
      for (std::size_t i = 0; i < len / 2u; ++i) t.order.push_back(conn_.read_u16_le());
      return t;
    }
    // An unknown type has no known length and cannot be skipped, so the response cannot be
    // followed any further.
    default: fail(TdsError::protocol("invalid token type " + hex(type)));
  }
}

}  // namespace quorvelin::tds::detail
