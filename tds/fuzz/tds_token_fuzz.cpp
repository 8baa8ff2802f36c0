// libFuzzer target for the response decoders: the input's first byte picks the
// payload bytes per packet, the rest is the payload of one response, read through
// the token stream over an in-memory packet source. Any TdsError is a clean
// refusal; a crash, a sanitizer report or a hang is a finding.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "detail/connection.h"
#include "detail/token_stream.h"
#include "tds/error.h"

using namespace quorvelin::tds;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::size_t per_packet = static_cast<std::size_t>(data[0]) + 1;
  std::vector<std::uint8_t> wire;
  std::size_t off = 1;
  do {
    const std::size_t n = std::min(per_packet, size - off);
    const bool last = off + n == size;
    detail::PacketHeader h{detail::PacketType::TabularResult,
                           last ? detail::PacketStatus::EndOfMessage : detail::PacketStatus::NormalMessage,
                           static_cast<std::uint16_t>(n + 8), 0, 1, 0};
    detail::codec::encode(h, data + off, n, wire);
    off += n;
  } while (off < size);
  detail::TdsConnection conn(std::make_unique<detail::MemoryTransport>(wire));
  detail::TokenStream stream(conn);
  try {
    for (int i = 0; i < 100000 && stream.next_token(); ++i) {
    }
  } catch (const TdsException&) {
  }
  try {
    detail::PreloginMessage::decode(std::vector<std::uint8_t>(data + 1, data + size));
  } catch (const TdsException&) {
  }
  return 0;
}
