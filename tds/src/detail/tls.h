// TLS over our own socket I/O: OpenSSL works on memory BIOs, and this transport
// moves every byte between them and the inner transport, so the wait point stays
// the one place that blocks. While the handshake is pending, each flight travels
// in one PRELOGIN packet.
#pragma once

#include <memory>
#include <string>

#include "detail/transport.h"
#include "tds/config.h"

namespace quorvelin::tds::detail {

class TlsTransport final : public Transport {
 public:
  /// Runs the handshake over `inner` (wrapped in PRELOGIN packets unless `strict`).
  /// Throws TdsException with the texts of the trust rules.
  static std::unique_ptr<TlsTransport> connect(std::unique_ptr<Transport> inner, const Config& config, bool strict,
                                               WaitPoint& wait);
  ~TlsTransport() override;

  std::size_t read_some(std::uint8_t* dst, std::size_t n, WaitPoint& wait) override;
  void write_all(const std::uint8_t* src, std::size_t n, WaitPoint& wait) override;
  int fd() const override { return inner_->fd(); }

  /// Drops the session without a closing alert and hands back the plain stream.
  std::unique_ptr<Transport> release_inner();
  /// The protocol the handshake settled on ("TLSv1.3"), for tests.
  std::string protocol() const;

 private:
  TlsTransport() = default;
  void handshake(WaitPoint& wait);
  void flush_out(WaitPoint& wait);
  /// Moves bytes from the inner transport into OpenSSL; false at the end of the stream.
  bool pull_in(WaitPoint& wait);

  std::unique_ptr<Transport> inner_;
  struct Ssl;
  std::unique_ptr<Ssl> ssl_;
  bool pending_handshake_ = true;
  // Reading a wrapped handshake packet.
  std::uint8_t header_[8] = {};
  std::size_t header_pos_ = 0;
  std::size_t remaining_ = 0;
};

/// Frames one handshake flight as a PRELOGIN packet; throws on flights over 65,535 bytes.
std::vector<std::uint8_t> frame_flight(const std::uint8_t* data, std::size_t n);
/// The bytes without a leading UTF-8 byte order mark.
std::vector<std::uint8_t> strip_utf8_bom(std::vector<std::uint8_t> bytes);

}  // namespace quorvelin::tds::detail
