/*
 * Opens and logs in a TDS connection, sends SQL batches and RPC calls over it, and hands the
 * replies back as a pull stream of metadata and rows. Both ways to connect run login(), which
 * settles encryption, sends the credentials and reads the server's answer before a client exists.
 * A request first drains what is left of the previous response, since both share one
 * TdsConnection, then sends, then reads tokens. Cancellation works through that connection's
 * single wait point: a scope installs its stop predicate for one phase and clears it afterwards,
 * so scopes must follow one another and not overlap.
 */
#include "tds/client.h"

#include <openssl/crypto.h>
#include <unistd.h>

#include <cstdio>

#include "detail/connection.h"
#include "detail/decode.h"
#include "detail/encode.h"
#include "detail/tls.h"
#include "detail/token_stream.h"

namespace quorvelin::tds {

using detail::PacketType;
using detail::TdsConnection;

namespace {

// Routes cancellation of the request's token to the connection's wait point for the
// duration of one operation.
class CancelScope {
 public:
  // The token is captured by value but the connection by reference, so the connection must outlive
  // the scope. The predicate goes in before the callback is registered, so a wake caused by an
  // early cancel already finds it.
  CancelScope(TdsConnection& conn, const runtime::CancellationToken& token) : conn_(conn) {
    conn.wait().should_stop = [token] { return token.is_cancelled(); };
    reg_ = token.on_cancel([&conn] { conn.wait().wake(); });
  }
  // Drops the wake callback first, then the predicate. The predicate is cleared, not restored, so
  // a second scope opened inside this one would leave the outer one without a stop condition.
  ~CancelScope() {
    reg_.reset();
    conn_.wait().should_stop = nullptr;
  }

 private:
  TdsConnection& conn_;
  runtime::CancelRegistration reg_;
};

std::string this_host_name() {
  char buf[256] = {};
  // One byte less than the buffer is offered, so the zeroed last byte ends the string even if the
  // name is cut short.
  if (::gethostname(buf, sizeof buf - 1) != 0) return "localhost";
  return buf;
}

// Combines both sides' levels into the one that login() acts on. Off means that TLS covers the
// login only, and it results just when both sides say Off; client Off with server On gives On. A
// client that asks for On or Required gets an error rather than a weaker level, and Strict ignores
// the server's answer.
EncryptionLevel negotiate(EncryptionLevel client, EncryptionLevel server) {
  using E = EncryptionLevel;
  switch (client) {
    case E::Off: return server == E::Off ? E::Off : E::On;
    case E::On: case E::Required:
      if (server == E::Off || server == E::NotSupported) {
        fail(TdsError::protocol("Server does not allow the requested encryption level."));
      }
      return E::On;
    case E::NotSupported: return server == E::NotSupported ? E::NotSupported : E::On;
    case E::Strict: return E::Strict;
  }
  return E::On;
}

// Runs the handshake in fixed order: prelogin, TLS, login message, then the server's tokens up to
// DONE. Throws on a refused instance, an encryption mismatch, a server error or a routing request.
// The config is taken by non-const reference because its credentials are wiped on the way.
void login(TdsConnection& conn, Config& config) {
  // Strict wraps the transport before the first packet, so even the prelogin exchange is
  // encrypted. negotiate() later returns Strict for it, which keeps the second TLS setup below
  // from running.
  if (config.get_encryption() == EncryptionLevel::Strict) {
    conn.set_transport(detail::TlsTransport::connect(conn.take_transport(), config, true, conn.wait()));
  }
  detail::PreloginMessage pre;
  pre.encryption = config.get_encryption();
  pre.instance_name = config.get_instance_name();
  pre.fed_auth_required = std::holds_alternative<AuthAccessToken>(config.get_authentication());
  conn.send_message(PacketType::PreLogin, conn.next_packet_id(), pre.encode());

  const auto answer = detail::PreloginMessage::decode(conn.collect_message());
  // An instance name in the answer counts as a refusal here, but only if the config asked for one.
  if (config.get_instance_name() && answer.instance_name) {
    fail(TdsError::protocol("server rejected the requested instance " + *config.get_instance_name() +
                            " (INSTOPT validity byte was non-zero, got " + *answer.instance_name + ")"));
  }
  const EncryptionLevel negotiated = negotiate(config.get_encryption(), answer.encryption);
  // Off also sets up TLS, so that the login message travels encrypted; only NotSupported goes on
  // without it.
  if (negotiated == EncryptionLevel::Off || negotiated == EncryptionLevel::On) {
    conn.set_transport(detail::TlsTransport::connect(conn.take_transport(), config, false, conn.wait()));
  }

  detail::LoginMessage msg;
  msg.host_name = config.get_client_host_name().value_or(this_host_name());
  if (config.get_database()) msg.database = *config.get_database();
  if (config.get_host()) msg.server_name = *config.get_host();
  if (config.get_application_name()) msg.app_name = *config.get_application_name();
  if (config.get_readonly()) msg.type_flags |= 0x20;
  if (config.get_packet_size()) msg.packet_size = *config.get_packet_size();
  auto& auth = config.get_authentication();
  bool sensitive = false;
  if (auto* sql = std::get_if<AuthSqlServer>(&auth)) {
    msg.user_name = sql->user;
    msg.password = SecretString(sql->password.view());
    // The message now holds its own copy, so the config's copy is wiped before anything is sent.
    sql->password.wipe();
    sensitive = true;
  } else if (auto* tok = std::get_if<AuthAccessToken>(&auth)) {
    msg.fed_auth_token = SecretString(tok->token.view());
    msg.fed_auth_echo = answer.fed_auth_required;
    msg.nonce = answer.nonce;
    tok->token.wipe();
    sensitive = true;
  }
  {
    std::vector<std::uint8_t> payload;
    // Declared after payload and therefore destroyed before it, so the encoded credentials are
    // overwritten while the buffer still exists, also when sending throws.
    struct Wipe {
      std::vector<std::uint8_t>& p;
      ~Wipe() { OPENSSL_cleanse(p.data(), p.size()); }
    } wipe{payload};
    msg.encode(payload);
    msg.password = SecretString();
    if (sensitive) conn.send_sensitive(PacketType::Tds7Login, conn.next_packet_id(), payload);
    else conn.send_message(PacketType::Tds7Login, conn.next_packet_id(), payload);
  }
  // The TLS layer may come off only once the login message has been sent, and must be off before
  // the first token is read.
  if (negotiated == EncryptionLevel::Off) {
    // Login-only encryption: the answer already comes in clear.
    auto* tls = dynamic_cast<detail::TlsTransport*>(&conn.transport());
    if (tls) conn.set_transport(tls->release_inner());
  }

  detail::TokenStream stream(conn);
  std::optional<TokenError> first_error;
  std::optional<TdsError> routing;
  // Reads on after an error or a routing notice so that the response is consumed up to DONE. Only
  // the first error is kept, and it wins over routing when both arrive.
  for (;;) {
    auto token = stream.next_token();
    if (!token) fail(TdsError::protocol("Never got DONE token."));
    using RK = ReceivedToken::Kind;
    if (token->kind == RK::Error) {
      if (!first_error) first_error = token->message;
    } else if (token->kind == RK::EnvChange && token->env_change.kind == TokenEnvChange::Kind::Routing) {
      routing = TdsError::routing(token->env_change.new_name, token->env_change.port);
    } else if (token->kind == RK::Done) {
      break;
    }
  }
  if (first_error) fail(TdsError::server(*first_error));
  if (routing) fail(*routing);
}

}  // namespace

// ---------------- rows ----------------

const ColumnData& TdsRow::cell(std::size_t index) const {
  // An index outside the column list is the caller's mistake and gives a conversion error; a row
  // with fewer values than columns is the server's and gives a protocol error.
  if (!columns_ || index >= columns_->size()) {
    fail(TdsError::conversion("Could not find column with index " + std::to_string(index)));
  }
  if (index >= data_.size()) fail(TdsError::protocol("row has no data for column index " + std::to_string(index)));
  return data_[index];
}

// Only I64 values are read, without widening: an I32 holding 5 is an error. A null is accepted
// from I64, U8 and I32 columns, while a null of another kind fails like a value would.
std::optional<std::int64_t> TdsRow::get_bigint(std::size_t index) const {
  const ColumnData& v = cell(index);
  if (v.kind() == ColumnData::Kind::I64) {
    if (v.is_null()) return std::nullopt;
    return v.get<std::int64_t>();
  }
  if (v.is_null() && (v.kind() == ColumnData::Kind::U8 || v.kind() == ColumnData::Kind::I32)) return std::nullopt;
  fail(TdsError::conversion("cannot interpret " + v.debug() + " as an i64 value"));
}

std::optional<std::string> TdsRow::get_text(std::size_t index) const { return column_data::as_text(cell(index)); }

std::uint64_t ExecuteResult::total() const {
  std::uint64_t t = 0;
  for (auto c : counts) t += c;
  return t;
}

// ---------------- streams ----------------

struct QueryStream::Impl {
  // One cancel registration for the stream's life: a registration per row cost a lock
  // and a tree node each. A cancel between two reads wakes the next wait, which stops.
  Impl(TdsConnection& c, const runtime::CancellationToken& token)
      : conn(c), tokens(c), cancel(token), wake_on_cancel(token.on_cancel([&c] { c.wait().wake(); })) {}
  // A reference, not ownership: the connection must outlive the stream.
  TdsConnection& conn;
  detail::TokenStream tokens;
  runtime::CancellationToken cancel;
  runtime::CancelRegistration wake_on_cancel;
  // Kept across reads: an empty optional of this size still costs a clear of ~850 bytes.
  std::optional<ReceivedToken> last_token;
  bool ended = false;
  ColumnList columns;
  // Empty until the first metadata arrives, then 0, 1, 2 for successive result sets; rows carry
  // the index of the metadata before them.
  std::optional<std::size_t> result_index;
  // The look-ahead slot: an item, the end, or an error.
  bool has_slot = false;
  std::optional<QueryItem> slot;
  std::optional<TdsError> slot_error;

  // Waits during a read stop when the stream's token is cancelled.
  struct StopScope {
    // Installed only while a read runs, so between reads the wait point is free for the scope of
    // another operation.
    explicit StopScope(Impl& impl) : wait(impl.conn.wait()) {
      wait.should_stop = [&impl] { return impl.cancel.is_cancelled(); };
    }
    ~StopScope() { wait.should_stop = nullptr; }
    detail::WaitPoint& wait;
  };

  // Reads tokens until one yields an item: a row, or the metadata of a new result set. Other
  // tokens yield nothing and the loop goes on. Once the end is reached, ended stays set and later
  // calls return nothing without touching the connection.
  std::optional<QueryItem> pull() {
    StopScope scope(*this);
    std::optional<ReceivedToken>& token = last_token;
    while (!ended) {
      std::vector<ColumnData> row;
      if (!tokens.next_token_or_row(token, row)) {
        ended = true;
        break;
      }
      // An empty token together with a true return means that row was filled instead.
      if (!token) {
        if (!columns) fail(TdsError::protocol("ROW token arrived before any column metadata"));
        return QueryItem(TdsRow(columns, std::move(row), *result_index));
      }
      using RK = ReceivedToken::Kind;
      if (token->kind == RK::NewResultset) {
        // Each result set gets a new list rather than a change to the old one, because rows
        // already handed out share theirs.
        auto list = std::make_shared<std::vector<Column>>();
        list->reserve(token->metadata->columns.size());
        for (const auto& c : token->metadata->columns) list->push_back(Column{c.col_name, column_type_of(c.base.ty)});
        columns = std::move(list);
        result_index = result_index ? *result_index + 1 : 0;
        return QueryItem(ResultMetadata{columns, *result_index});
      }
    }
    return std::nullopt;
  }

  // Fills the look-ahead slot unless it is occupied. A TdsException is stored instead of thrown,
  // so peek() can report it without using it up, and ended is set so nothing more is read after
  // it.
  void fill() {
    if (has_slot) return;
    try {
      slot = pull();
    } catch (const TdsException& e) {
      ended = true;
      slot_error = e.error();
    }
    has_slot = true;
  }
};

QueryStream::QueryStream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// The special members are defined here, where Impl is a complete type, as unique_ptr needs that to
// destroy it.
QueryStream::QueryStream(QueryStream&&) noexcept = default;
QueryStream& QueryStream::operator=(QueryStream&&) noexcept = default;
QueryStream::~QueryStream() = default;

// Takes whatever the slot holds. A stored error is copied out and cleared before it is thrown, so
// it surfaces once here and the following call returns nullopt.
std::optional<QueryItem> QueryStream::next() {
  impl_->fill();
  impl_->has_slot = false;
  if (impl_->slot_error) {
    TdsError e = *impl_->slot_error;
    impl_->slot_error.reset();
    impl_->slot.reset();
    fail(std::move(e));
  }
  auto item = std::move(impl_->slot);
  impl_->slot.reset();
  return item;
}

// Leaves the slot as it is, so a stored error is thrown again by the next peek() or next(). The
// pointer refers into the slot and is invalid once next() has been called; null means the end.
const QueryItem* QueryStream::peek() {
  impl_->fill();
  if (impl_->slot_error) fail(*impl_->slot_error);
  return impl_->slot ? &*impl_->slot : nullptr;
}

// Drops items ahead of the first metadata but leaves the metadata itself in the slot, so the
// caller's first next() returns it. A stream without any result set ends with an empty slot.
void QueryStream::advance_to_first_result() {
  for (;;) {
    impl_->fill();
    if (impl_->slot_error) fail(*impl_->slot_error);
    if (!impl_->slot || std::holds_alternative<ResultMetadata>(*impl_->slot)) return;
    impl_->has_slot = false;
    impl_->slot.reset();
  }
}

// ---------------- client ----------------

TdsClient::TdsClient(std::unique_ptr<TdsConnection> conn) : conn_(std::move(conn)) {}
TdsClient::TdsClient(TdsClient&&) noexcept = default;
TdsClient& TdsClient::operator=(TdsClient&&) noexcept = default;
TdsClient::~TdsClient() = default;

TdsClient TdsClient::connect(Config config, const runtime::CancellationToken& cancel) {
  // Created without a transport because the TCP connect below already needs its wait point for
  // cancellation.
  auto conn = std::make_unique<TdsConnection>(nullptr);
  CancelScope scope(*conn, cancel);
  const int fd = detail::tcp_connect(config.connect_host(), config.connect_port(), conn->wait());
  conn->set_transport(std::make_unique<detail::SocketTransport>(fd));
  if (auto t = config.get_handshake_timeout()) {
    conn->wait().handshake_bound = *t;
    // Set after the TCP connect, so the handshake time covers TLS, prelogin and login. It is
    // computed once, so these steps share one deadline instead of each getting the full time.
    conn->wait().handshake_deadline = detail::Clock::now() + *t;
  }
  login(*conn, config);
  // From here on the command timeout applies; a deadline left in place would also bound later
  // queries.
  conn->wait().handshake_deadline.reset();
  conn->command_timeout = config.get_command_timeout();
  conn->wait().part_bound = conn->command_timeout;
  // The client takes over the pointer, not the object, so the reference held by scope stays valid
  // until it is destroyed on return.
  return TdsClient(std::move(conn));
}

TdsClient TdsClient::connect_over(std::unique_ptr<detail::Transport> transport, Config config,
                                  const runtime::CancellationToken& cancel) {
  auto conn = std::make_unique<TdsConnection>(std::move(transport));
  CancelScope scope(*conn, cancel);
  if (auto t = config.get_handshake_timeout()) {
    conn->wait().handshake_bound = *t;
    conn->wait().handshake_deadline = detail::Clock::now() + *t;
  }
  login(*conn, config);
  conn->wait().handshake_deadline.reset();
  conn->command_timeout = config.get_command_timeout();
  conn->wait().part_bound = conn->command_timeout;
  return TdsClient(std::move(conn));
}

// Reads up to the first metadata before returning, so an error that comes ahead of any result is
// thrown by the sending call itself and not by the first next().
QueryStream TdsClient::open_result(const runtime::CancellationToken& cancel) {
  QueryStream stream(std::make_unique<QueryStream::Impl>(*conn_, cancel));
  stream.advance_to_first_result();
  return stream;
}

QueryStream TdsClient::send_batch(const std::string& sql, const runtime::CancellationToken& cancel) {
  {
    // The block ends this scope before open_result() starts to read. The stream installs and
    // clears the same stop predicate, which would otherwise cut this scope's short.
    CancelScope scope(*conn_, cancel);
    // Unread tokens of an earlier response would be taken for the reply to this request, so they
    // go first.
    conn_->drain_previous_response();
    const std::uint8_t id = conn_->next_packet_id();
    detail::Buffer payload;
    detail::encode_sql_batch(payload, sql, conn_->transaction_descriptor);
    conn_->send_message(PacketType::SqlBatch, id, payload);
  }
  return open_result(cancel);
}

namespace {
// Builds a call whose first two parameters are the statement and its declarations, followed by the
// values. An I32 and a short string give "@P1 int,@P2 nvarchar(4000)". The value names use the
// same i + 1 numbering and must keep matching the declarations; without parameters the declaration
// string is sent empty.
RpcRequest executesql(const std::string& sql, const std::vector<ColumnData>& params) {
  std::string decl;
  for (std::size_t i = 0; i < params.size(); ++i) {
    if (i) decl += ",";
    decl += "@P" + std::to_string(i + 1) + " " + TdsClient::param_type_name(params[i]);
  }
  RpcRequest req;
  req.procedure = std::uint16_t{10};
  req.params.push_back(RpcParam{"stmt", 0, ColumnData::string(sql)});
  req.params.push_back(RpcParam{"params", 0, ColumnData::string(decl)});
  for (std::size_t i = 0; i < params.size(); ++i) {
    req.params.push_back(RpcParam{"@P" + std::to_string(i + 1), 0, params[i]});
  }
  return req;
}
}  // namespace

QueryStream TdsClient::send_rpc(const RpcRequest& request, const runtime::CancellationToken& cancel) {
  {
    CancelScope scope(*conn_, cancel);
    conn_->drain_previous_response();
    const std::uint8_t id = conn_->next_packet_id();
    conn_->check_not_poisoned();
    detail::Buffer payload;
    detail::encode_rpc(payload, request, conn_->transaction_descriptor);
    conn_->send_message(PacketType::Rpc, id, payload);
  }
  return open_result(cancel);
}

QueryStream TdsClient::query_with_params(const std::string& sql, const std::vector<ColumnData>& params,
                                         const runtime::CancellationToken& cancel) {
  return send_rpc(executesql(sql, params), cancel);
}

// Sends like send_rpc() but reads the whole response here and keeps only the row counts, so the
// connection has no open result afterwards.
ExecuteResult TdsClient::execute_with_params(const std::string& sql, const std::vector<ColumnData>& params,
                                             const runtime::CancellationToken& cancel) {
  {
    CancelScope scope(*conn_, cancel);
    conn_->drain_previous_response();
    const std::uint8_t id = conn_->next_packet_id();
    detail::Buffer payload;
    detail::encode_rpc(payload, executesql(sql, params), conn_->transaction_descriptor);
    conn_->send_message(PacketType::Rpc, id, payload);
  }
  ExecuteResult result;
  // A new scope for the reading phase, as the one for sending has ended with its block.
  CancelScope scope(*conn_, cancel);
  detail::TokenStream tokens(*conn_);
  while (auto t = tokens.next_token()) {
    using RK = ReceivedToken::Kind;
    // A DoneProc with status 0 adds no entry. Among the counted tokens, one without the kCount
    // flag adds a 0: a Done with kCount and 5 rows, then one without it, give {5, 0}.
    const bool counted = t->kind == RK::Done || t->kind == RK::DoneInProc || (t->kind == RK::DoneProc && t->done.status != 0);
    if (counted) result.counts.push_back(t->done.status & done_status::kCount ? t->done.done_rows : 0);
  }
  return result;
}

// Asks the server to stop the current request and reads until it acknowledges. Returns true if a
// response had already ended without an error by then. Refused when an earlier attention is
// unanswered, a request was only partly written, or the stream is out of sync.
bool TdsClient::send_attention(const runtime::CancellationToken& cancel) {
  TdsConnection& c = *conn_;
  CancelScope scope(c, cancel);
  if (c.attention_pending) {
    fail(TdsError::protocol("a previous attention on this connection was never acknowledged (part of a response is "
                            "still on the wire); discard the connection"));
  }
  if (c.write_in_progress) {
    // If the request was fully handed over, only its flush was interrupted and can be completed; a
    // half-written one cannot be followed by another packet.
    if (!c.request_sent) {
      fail(TdsError::protocol("connection was left in an inconsistent state by a cancelled write and can no longer be "
                              "used; open a new connection"));
    }
    c.transport().flush(c.wait());
    c.write_in_progress = false;
  }
  if (c.out_of_sync->load(std::memory_order_acquire)) {
    fail(TdsError::protocol("connection was left out of sync with the server by a command timeout; discard the connection"));
  }
  // Length of a DONE-type token: one type byte, two status bytes, two command bytes and a row
  // count of 4 or 8 bytes.
  const std::size_t L = c.wide_counts() ? 13 : 9;
  bool completed = false;
  auto& buf = c.payload_buffer();
  // The response's last packet may already be buffered but unparsed. Its final token is then
  // judged from the tail, because the buffer is cleared below and would not be seen again.
  if (c.last_packet_eom && buf.size() > 0) {
    if (buf.size() < L) {
      completed = true;
    } else {
      const std::uint8_t* tail = buf.begin() + buf.size() - L;
      completed = tail[0] < 0xFD || !(tail[1] & done_status::kError);
    }
  }
  buf.clear();
  const std::uint8_t id = c.next_packet_id();
  c.request_sent = false;
  // All three flags change before the send, so if it throws, the connection remains marked and the
  // next attention is refused.
  c.write_in_progress = true;
  c.attention_pending = true;
  detail::PacketHeader h{PacketType::AttentionSignal, detail::PacketStatus::EndOfMessage, 8, 0, id, 0};
  c.send_packet(h, nullptr, 0);
  c.transport().flush(c.wait());
  c.write_in_progress = false;

  std::vector<std::uint8_t> window;
  for (;;) {
    auto packet = c.next_packet();
    if (!packet) fail(TdsError::io(IoKind::UnexpectedEof, "the connection closed before the attention was acknowledged"));
    window.insert(window.end(), packet->payload.begin(), packet->payload.end());
    // Keeps just the last L bytes across packets, since the final token can be split between two
    // of them.
    if (window.size() > L) window.erase(window.begin(), window.end() - static_cast<std::ptrdiff_t>(L));
    if (packet->header.status == detail::PacketStatus::EndOfMessage) {
      // Type bytes from 0xFD up are the DONE family. The status is little-endian: bytes 0x20 0x00
      // give 0x0020.
      if (window.size() == L && window[0] >= 0xFD) {
        const std::uint16_t status = static_cast<std::uint16_t>(window[1] | window[2] << 8);
        if (status & done_status::kAttn) {
          c.attention_pending = false;
          return completed;
        }
        if (!(status & done_status::kError)) completed = true;
      }
      // This message ended without the acknowledgement, so its bytes must not count towards the
      // tail of the next one.
      window.clear();
    }
  }
}

// Gives the SQL type used in the declarations of executesql(). Types with a length or precision
// depend on the value, so the same kind can be declared differently from call to call.
std::string TdsClient::param_type_name(const ColumnData& v) {
  using K = ColumnData::Kind;
  switch (v.kind()) {
    case K::U8: return "tinyint";
    case K::I16: return "smallint";
    case K::I32: return "int";
    case K::I64: return "bigint";
    case K::F32: return "float(24)";
    case K::F64: return "float(53)";
    case K::Bit: return "bit";
    // size() counts bytes. UTF-8 text never has more UTF-16 units than bytes, so 4000 bytes fit
    // the short form for certain, while 2500 two-byte characters already take nvarchar(max).
    case K::String: return v.is_null() || v.get<std::string>().size() <= 4000 ? "nvarchar(4000)" : "nvarchar(max)";
    case K::Guid: return "uniqueidentifier";
    case K::Binary: return !v.is_null() && v.get<Bytes>().size() <= 8000 ? "varbinary(8000)" : "varbinary(max)";
    // Precision and scale come from the value: 123.45 with scale 2 becomes numeric(5,2).
    case K::Numeric: {
      if (v.is_null()) return "numeric";
      const auto& n = v.get<Numeric>();
      return "numeric(" + std::to_string(n.precision()) + "," + std::to_string(n.scale()) + ")";
    }
    case K::Xml: return "xml";
    case K::DateTime: return "datetime";
    case K::SmallDateTime: return "smalldatetime";
    case K::Time: return "time";
    case K::Date: return "date";
    case K::DateTime2: return "datetime2";
    case K::DateTimeOffset: return "datetimeoffset";
  }
  return "sql_variant";
}

void TdsClient::wake() { conn_->wait().wake(); }
bool TdsClient::is_poisoned() const { return conn_->poisoned(); }
std::uint32_t TdsClient::tds_version() const { return conn_->tds_version; }
std::uint32_t TdsClient::packet_size() const { return conn_->packet_size; }
std::optional<std::pair<std::uint32_t, std::uint8_t>> TdsClient::fatal_server_error() const {
  return conn_->fatal_server_error;
}

}  // namespace quorvelin::tds
