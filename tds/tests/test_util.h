// Helpers for the TDS client's unit tests: hex bytes, packets, offline connections.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "detail/connection.h"
#include "tds/error.h"

namespace quorvelin::tds::testing {

inline std::vector<std::uint8_t> hex(const std::string& text) {
  std::vector<std::uint8_t> out;
  int nibble = -1;
  for (char c : text) {
    int v;
    if (c >= '0' && c <= '9') v = c - '0';
    else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    else continue;
    if (nibble < 0) nibble = v;
    else { out.push_back(static_cast<std::uint8_t>(nibble << 4 | v)); nibble = -1; }
  }
  return out;
}

inline std::string to_hex(const std::vector<std::uint8_t>& b) {
  static const char* d = "0123456789ABCDEF";
  std::string out;
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (i) out += ' ';
    out += d[b[i] >> 4];
    out += d[b[i] & 15];
  }
  return out;
}

/// A tabular-result message cut into packets of at most `max_payload` bytes.
inline std::vector<std::uint8_t> response(const std::vector<std::uint8_t>& payload, std::size_t max_payload = 4088) {
  std::vector<std::uint8_t> out;
  std::size_t off = 0;
  do {
    const std::size_t n = std::min(max_payload, payload.size() - off);
    const bool last = off + n == payload.size();
    detail::PacketHeader h{detail::PacketType::TabularResult,
                           last ? detail::PacketStatus::EndOfMessage : detail::PacketStatus::NormalMessage,
                           static_cast<std::uint16_t>(n + 8), 0, 1, 0};
    detail::codec::encode(h, payload.data() + off, n, out);
    off += n;
  } while (off < payload.size());
  return out;
}

/// A connection reading `bytes` in chunks of `chunk` bytes.
inline std::unique_ptr<detail::TdsConnection> offline(const std::vector<std::uint8_t>& bytes, std::size_t chunk = SIZE_MAX) {
  return std::make_unique<detail::TdsConnection>(std::make_unique<detail::MemoryTransport>(bytes, chunk));
}

/// The TdsError a callable throws, or a failure when it throws none.
template <typename F>
TdsError error_of(F&& f) {
  try {
    f();
  } catch (const TdsException& e) {
    return e.error();
  }
  ADD_FAILURE() << "expected a TdsError";
  return TdsError::protocol("<none thrown>");
}

}  // namespace quorvelin::tds::testing
