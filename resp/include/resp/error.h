// Error: every failure of the client, thrown as an exception and sorted by what
// the caller does next. A connection that threw anything but kServer or kAuth is
// broken: its protocol state is unknown and it refuses further use.
#pragma once

#include <stdexcept>
#include <string>

namespace resp {

enum class ErrorKind {
  kUrl,      // the address text was refused
  kTls,      // TLS material or context could not be built
  kDropped,  // the peer closed the connection, or the connection was already broken
  kIo,       // a socket or TLS failure, including a failed handshake
  kTimeout,  // a deadline or read time-out passed (an I/O class)
  kParse,    // the peer sent something that is not a valid reply
  kAuth,     // AUTH was refused while opening
  kServer,   // the server answered with an error reply
};

class Error : public std::runtime_error {
 public:
  Error(ErrorKind kind, const std::string& message) : std::runtime_error(message), kind_(kind) {}
  ErrorKind kind() const { return kind_; }
  /// True for the kinds after which the connection cannot be used again.
  bool breaks_connection() const {
    return kind_ == ErrorKind::kDropped || kind_ == ErrorKind::kIo || kind_ == ErrorKind::kTimeout ||
           kind_ == ErrorKind::kParse;
  }

 private:
  ErrorKind kind_;
};

}  // namespace resp
