// TdsError: the one error value every fallible operation of the TDS client yields.
// Its text forms are shown to users and written to logs, so they are fixed; the
// debug form names the variant and its fields. Operations report it by throwing
// TdsException; a request stopped by its cancellation token throws TdsCancelled.
#pragma once

#include <cstdint>
#include <exception>
#include <string>

namespace quorvelin::tds {

/// The I/O error kinds the client produces; transport errors keep the kind errno maps to.
enum class IoKind {
  NotFound, PermissionDenied, ConnectionRefused, ConnectionReset, ConnectionAborted,
  NotConnected, AddrInUse, AddrNotAvailable, BrokenPipe, WouldBlock, InvalidInput,
  InvalidData, TimedOut, WriteZero, Interrupted, Unsupported, UnexpectedEof, OutOfMemory,
  HostUnreachable, NetworkUnreachable, Other,
};
const char* io_kind_name(IoKind kind);
/// The kind an errno value stands for.
IoKind io_kind_from_errno(int err);

/// A server error or information record (ERROR and INFO tokens).
struct TokenError {
  std::uint32_t code = 0;
  std::uint8_t state = 0;
  std::uint8_t class_ = 0;
  std::string message;
  std::string server;
  std::string procedure;
  std::uint32_t line = 0;

  std::string text() const;
  std::string debug() const;
  bool operator==(const TokenError&) const = default;
};

class TdsError {
 public:
  enum class Kind { Io, Protocol, Encoding, Conversion, Utf8, Utf16, ParseInt, Server, Tls, Routing, BulkInput };

  static TdsError io(IoKind kind, std::string message);
  static TdsError io_errno(int err);
  static TdsError protocol(std::string text);
  static TdsError encoding(std::string text);
  static TdsError conversion(std::string text);
  static TdsError utf8();
  static TdsError utf16();
  static TdsError parse_int(std::string parse_error);
  static TdsError server(TokenError error);
  static TdsError tls(std::string text);
  static TdsError routing(std::string host, std::uint16_t port);
  static TdsError bulk_input(std::string text);

  Kind kind() const { return kind_; }
  IoKind io_kind() const { return io_kind_; }
  /// The payload text: the I/O message, the protocol text, the routing host, ...
  const std::string& message() const { return message_; }
  const TokenError& token() const { return token_; }
  std::uint16_t port() const { return port_; }

  /// The user-facing text, e.g. "Protocol error: Invalid packet length".
  std::string text() const;
  /// The structural form, e.g. Io { kind: TimedOut, message: "..." }.
  std::string debug() const;

  bool operator==(const TdsError&) const = default;

 private:
  static TdsError make(Kind kind, std::string message);
  Kind kind_ = Kind::Protocol;
  IoKind io_kind_ = IoKind::Other;
  std::string message_;
  TokenError token_;
  std::uint16_t port_ = 0;
};

class TdsException : public std::exception {
 public:
  explicit TdsException(TdsError error) : error_(std::move(error)), text_(error_.text()) {}
  const TdsError& error() const noexcept { return error_; }
  const char* what() const noexcept override { return text_.c_str(); }

 private:
  TdsError error_;
  std::string text_;
};

/// Thrown when a wait was stopped by the request's cancellation token. The
/// connection's flags stay as they were; it is fit only for send_attention or the bin.
class TdsCancelled : public std::exception {
 public:
  const char* what() const noexcept override { return "the TDS operation was cancelled"; }
};

[[noreturn]] inline void fail(TdsError error) { throw TdsException(std::move(error)); }

}  // namespace quorvelin::tds
