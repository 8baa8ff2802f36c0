/*
 * Builds the error values of the TDS client and renders each in two forms, a readable sentence and
 * a structured debug form. The static factories tag a TdsError with a kind and fill just the
 * fields that kind needs; text() and debug() then switch on the same kind to decide which fields
 * to read. The message field is shared: for most kinds it holds free text, for a routing error it
 * holds the host name, and for a server error it stays empty because the details live in the
 * token. A new kind therefore needs a factory and a case in both renderers.
 */
#include "tds/error.h"

#include <cerrno>
#include <cstring>

#include "detail/debug.h"

namespace quorvelin::tds {

const char* io_kind_name(IoKind kind) {
  switch (kind) {
    case IoKind::NotFound: return "NotFound";
    case IoKind::PermissionDenied: return "PermissionDenied";
    case IoKind::ConnectionRefused: return "ConnectionRefused";
    case IoKind::ConnectionReset: return "ConnectionReset";
    case IoKind::ConnectionAborted: return "ConnectionAborted";
    case IoKind::NotConnected: return "NotConnected";
    case IoKind::AddrInUse: return "AddrInUse";
    case IoKind::AddrNotAvailable: return "AddrNotAvailable";
    case IoKind::BrokenPipe: return "BrokenPipe";
    case IoKind::WouldBlock: return "WouldBlock";
    case IoKind::InvalidInput: return "InvalidInput";
    case IoKind::InvalidData: return "InvalidData";
    case IoKind::TimedOut: return "TimedOut";
    case IoKind::WriteZero: return "WriteZero";
    case IoKind::Interrupted: return "Interrupted";
    case IoKind::Unsupported: return "Unsupported";
    case IoKind::UnexpectedEof: return "UnexpectedEof";
    case IoKind::OutOfMemory: return "OutOfMemory";
    case IoKind::HostUnreachable: return "HostUnreachable";
    case IoKind::NetworkUnreachable: return "NetworkUnreachable";
    case IoKind::Other: return "Other";
  }
  // Reached just when the value matches no enumerator, for instance after a cast from an integer.
  // Leaving out a default case lets compilers warn when a new enumerator is not handled above.
  return "Other";
}

// Codes without a case fall to Other, so the mapping loses detail; io_errno keeps the number in
// its message for that reason. InvalidData, WriteZero and UnexpectedEof are never produced here
// and have to be passed to io() directly.
IoKind io_kind_from_errno(int err) {
  switch (err) {
    case ENOENT: return IoKind::NotFound;
    case EACCES: case EPERM: return IoKind::PermissionDenied;
    case ECONNREFUSED: return IoKind::ConnectionRefused;
    case ECONNRESET: return IoKind::ConnectionReset;
    case ECONNABORTED: return IoKind::ConnectionAborted;
    case ENOTCONN: return IoKind::NotConnected;
    case EADDRINUSE: return IoKind::AddrInUse;
    case EADDRNOTAVAIL: return IoKind::AddrNotAvailable;
    case EPIPE: return IoKind::BrokenPipe;
    case EAGAIN: return IoKind::WouldBlock;
    case EINVAL: return IoKind::InvalidInput;
    case ETIMEDOUT: return IoKind::TimedOut;
    case EINTR: return IoKind::Interrupted;
    case ENOSYS: case EOPNOTSUPP: return IoKind::Unsupported;
    case ENOMEM: return IoKind::OutOfMemory;
    case EHOSTUNREACH: return IoKind::HostUnreachable;
    case ENETUNREACH: return IoKind::NetworkUnreachable;
    default: return IoKind::Other;
  }
}

// Inserts the strings raw, so quotes or line breaks in the server's message appear unchanged;
// debug() passes them through quoted() instead.
std::string TokenError::text() const {
  return "'" + message + "' on server " + server + " executing " + procedure + " on line " +
         std::to_string(line) + " (code: " + std::to_string(code) + ", state: " +
         std::to_string(state) + ", class: " + std::to_string(class_) + ")";
}

std::string TokenError::debug() const {
  return "TokenError { code: " + std::to_string(code) + ", state: " + std::to_string(state) +
         ", class: " + std::to_string(class_) + ", message: " + detail::quoted(message) +
         ", server: " + detail::quoted(server) + ", procedure: " + detail::quoted(procedure) +
         ", line: " + std::to_string(line) + " }";
}

TdsError TdsError::make(Kind kind, std::string message) {
  TdsError e;
  e.kind_ = kind;
  e.message_ = std::move(message);
  return e;
}

// Sets the I/O kind as well as the message. The factories that go through make() leave that field
// at its default, and debug() reads it just for Kind::Io.
TdsError TdsError::io(IoKind kind, std::string message) {
  TdsError e;
  e.kind_ = Kind::Io;
  e.io_kind_ = kind;
  e.message_ = std::move(message);
  return e;
}

TdsError TdsError::io_errno(int err) {
  char buf[256];
  // Relies on the GNU strerror_r, which returns the text pointer and may point to a static string
  // instead of filling buf. Reading buf directly could therefore show garbage. The std::string
  // built below copies the text before buf goes out of scope.
  const char* text = strerror_r(err, buf, sizeof buf);
  // On Linux, ENOENT (2) becomes kind NotFound with the message "No such file or directory (os
  // error 2)".
  return io(io_kind_from_errno(err), std::string(text) + " (os error " + std::to_string(err) + ")");
}

TdsError TdsError::protocol(std::string text) { return make(Kind::Protocol, std::move(text)); }
TdsError TdsError::encoding(std::string text) { return make(Kind::Encoding, std::move(text)); }
TdsError TdsError::conversion(std::string text) { return make(Kind::Conversion, std::move(text)); }
TdsError TdsError::utf8() { return make(Kind::Utf8, {}); }
TdsError TdsError::utf16() { return make(Kind::Utf16, {}); }
TdsError TdsError::parse_int(std::string parse_error) { return make(Kind::ParseInt, std::move(parse_error)); }
TdsError TdsError::tls(std::string text) { return make(Kind::Tls, std::move(text)); }
TdsError TdsError::bulk_input(std::string text) { return make(Kind::BulkInput, std::move(text)); }

// The message stays empty, since both renderers delegate to the token for this kind.
TdsError TdsError::server(TokenError error) {
  TdsError e = make(Kind::Server, {});
  e.token_ = std::move(error);
  return e;
}

// The host travels in the message field and the port in its own, so code that reads the message of
// a routing error gets a bare host name, not a sentence.
TdsError TdsError::routing(std::string host, std::uint16_t port) {
  TdsError e = make(Kind::Routing, std::move(host));
  e.port_ = port;
  return e;
}

std::string TdsError::text() const {
  switch (kind_) {
    case Kind::Io: return "An error occurred during the attempt of performing I/O: " + message_;
    case Kind::Protocol: return "Protocol error: " + message_;
    case Kind::Encoding: return "Encoding error: " + message_;
    case Kind::Conversion: return "Conversion error: " + message_;
    case Kind::Utf8: return "UTF-8 error";
    case Kind::Utf16: return "UTF-16 error";
    case Kind::ParseInt: return "Error parsing an integer: " + message_;
    case Kind::Server: return "Token error: " + token_.text();
    case Kind::Tls: return "Error forming TLS connection: " + message_;
    case Kind::Routing:
      // Host "db2" with port 1433 ends the sentence with `db2:1433`, backquotes included.
      return "Server requested a connection to an alternative address: `" + message_ + ":" +
             std::to_string(port_) + "`";
    case Kind::BulkInput: return "BULK UPLOAD input failure: " + message_;
  }
  // Fallback for a kind outside the enumeration: the bare message without a prefix, where debug()
  // gives an empty string.
  return message_;
}

std::string TdsError::debug() const {
  switch (kind_) {
    case Kind::Io:
      return std::string("Io { kind: ") + io_kind_name(io_kind_) + ", message: " + detail::quoted(message_) + " }";
    case Kind::Protocol: return "Protocol(" + detail::quoted(message_) + ")";
    case Kind::Encoding: return "Encoding(" + detail::quoted(message_) + ")";
    case Kind::Conversion: return "Conversion(" + detail::quoted(message_) + ")";
    case Kind::Utf8: return "Utf8";
    case Kind::Utf16: return "Utf16";
    // The parse error goes in without quotes, unlike the other text kinds, so it reads as a nested
    // value rather than a string.
    case Kind::ParseInt: return "ParseInt(" + message_ + ")";
    case Kind::Server: return "Server(" + token_.debug() + ")";
    case Kind::Tls: return "Tls(" + detail::quoted(message_) + ")";
    case Kind::Routing: return "Routing { host: " + detail::quoted(message_) + ", port: " + std::to_string(port_) + " }";
    case Kind::BulkInput: return "BulkInput(" + detail::quoted(message_) + ")";
  }
  return {};
}

}  // namespace quorvelin::tds
