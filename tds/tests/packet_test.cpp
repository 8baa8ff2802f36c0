// Packet framing, the payload reader and the send paths.
#include <gtest/gtest.h>

#include "detail/connection.h"
#include "detail/tls.h"
#include "test_util.h"

namespace quorvelin::tds {
namespace {

using namespace testing;
using detail::ByteQueue;
using detail::PacketType;

TEST(PacketCodec, DecodesOrWaitsOrRefusesHeaders) {
  // The length is big-endian and includes the 8 header bytes, so 00 0A means a payload of 2. Seven
  // bytes wait even with a bad length, because a header is judged only when whole. The row with
  // type 05, status 07 and length 5 shows that the length is checked before the others.
  struct Case {
    std::string bytes;
    std::string outcome;  // "packet:N" (payload size), "wait", or the error text
  } cases[] = {
      {"04 01 00 08 00 00 01 00", "packet:0"},
      {"04 01 00 0A 00 00 01 00 AA BB", "packet:2"},
      {"04 01 00 0A 00 00 01 00 AA", "wait"},
      {"04 01 00 05 00 00 01", "wait"},
      {"05 07 00 05 00 00 01 00", "Protocol error: Invalid packet length"},
      {"05 01 00 08 00 00 01 00", "Protocol error: header: invalid packet type: 5"},
      {"00 01 00 08 00 00 01 00", "Protocol error: header: invalid packet type: 0"},
      {"13 01 00 08 00 00 01 00", "Protocol error: header: invalid packet type: 19"},
      {"12 02 00 08 00 00 01 00", "Protocol error: header: invalid packet status"},
      {"12 10 00 08 00 00 01 00", "packet:0"},
  };
  for (const auto& c : cases) {
    ByteQueue q;
    q.data = hex(c.bytes);
    std::string got;
    try {
      auto p = detail::codec::decode(q);
      // An empty result means that more bytes are needed and is not a failure.
      got = p ? "packet:" + std::to_string(p->payload.size()) : "wait";
    } catch (const TdsException& e) {
      got = e.error().text();
    }
    EXPECT_EQ(got, c.outcome) << c.bytes;
  }
}

TEST(PacketCodec, EndOfTransportInsideAPacketIsAnError) {
  ByteQueue q;
  q.data = hex("04 01 00 0A 00 00 01 00 AA");
  // Nothing more can arrive at end of transport, so a partial packet that would otherwise wait
  // becomes an error, while an empty queue is a normal end.
  auto e = error_of([&] { detail::codec::decode_eof(q); });
  EXPECT_EQ(e.io_kind(), IoKind::Other);
  EXPECT_EQ(e.message(), "bytes remaining on stream");
  ByteQueue empty;
  EXPECT_FALSE(detail::codec::decode_eof(empty).has_value());
}

// The lengths of the packets a message of `size` bytes goes out as, at packet size 4096.
std::vector<std::size_t> sent_lengths(std::size_t size, std::vector<std::uint8_t>* statuses = nullptr) {
  auto t = std::make_unique<detail::MemoryTransport>(std::vector<std::uint8_t>{});
  // The connection takes ownership in the next step; this pointer is kept to inspect what was
  // written and is valid only while the connection lives.
  auto* raw = t.get();
  detail::TdsConnection conn(std::move(t));
  conn.send_message(PacketType::SqlBatch, 7, std::vector<std::uint8_t>(size, 0x41));
  std::vector<std::size_t> lengths;
  const auto& w = raw->written();
  // Steps from header to header by each packet's own length field, so the lengths returned are the
  // ones a receiver would see.
  for (std::size_t i = 0; i < w.size();) {
    const std::size_t len = static_cast<std::size_t>(w[i + 2] << 8 | w[i + 3]);
    EXPECT_EQ(w[i + 6], 7) << "every packet carries the message's id";
    if (statuses) statuses->push_back(w[i + 1]);
    lengths.push_back(len);
    i += len;
  }
  // An empty message writes no packet, so the flag is not required in that case.
  EXPECT_TRUE(conn.request_sent || size == 0);
  // The flag has to be cleared after a complete write, since a set flag makes the next send
  // refuse.
  EXPECT_FALSE(conn.write_in_progress);
  return lengths;
}

TEST(PacketWriter, SplitsMessagesAtThePacketSize) {
  std::vector<std::uint8_t> statuses;
  // 4096 less the 8-byte header leaves 4088 bytes of payload, so this size fills one packet
  // exactly and must not be followed by an empty one.
  EXPECT_EQ(sent_lengths(4088, &statuses), (std::vector<std::size_t>{4096}));
  EXPECT_EQ(statuses, (std::vector<std::uint8_t>{1}));
  statuses.clear();
  // The one byte left over travels in a packet of 9, and only that last packet has status 1, which
  // marks the end of the message.
  EXPECT_EQ(sent_lengths(4089, &statuses), (std::vector<std::size_t>{4096, 9}));
  EXPECT_EQ(statuses, (std::vector<std::uint8_t>{0, 1}));
  // Two full packets take 8176 bytes; the remaining 1824 plus a header make 1832.
  EXPECT_EQ(sent_lengths(10000), (std::vector<std::size_t>{4096, 4096, 1832}));
  EXPECT_TRUE(sent_lengths(0).empty());
}

TEST(PacketWriter, PacketIdWrapsAfter256Messages) {
  detail::TdsConnection conn(std::make_unique<detail::MemoryTransport>(std::vector<std::uint8_t>{}));
  // Ids start at 0 and fill a single byte, so the 257th call gives 0 again.
  for (int i = 0; i < 256; ++i) EXPECT_EQ(conn.next_packet_id(), static_cast<std::uint8_t>(i));
  EXPECT_EQ(conn.next_packet_id(), 0);
}

TEST(PacketWriter, SensitiveSendWipesThePayloadAndFramesLikeAMessage) {
  auto t = std::make_unique<detail::MemoryTransport>(std::vector<std::uint8_t>{});
  auto* raw = t.get();
  detail::TdsConnection conn(std::move(t));
  std::vector<std::uint8_t> payload(5000, 0x5A);
  conn.send_sensitive(PacketType::Tds7Login, 3, payload);
  // The buffer keeps its size and is overwritten with zeros, not merely cleared.
  EXPECT_EQ(payload, std::vector<std::uint8_t>(5000, 0)) << "the caller's copy is wiped";
  const auto& w = raw->written();
  // 5000 bytes split into 4088 and 912, two packets with 16 header bytes; the second length is
  // 920, or 03 98.
  ASSERT_EQ(w.size(), 5000u + 16);
  EXPECT_EQ(to_hex({w.begin(), w.begin() + 8}), "10 00 10 00 00 00 03 00");
  EXPECT_EQ(to_hex({w.begin() + 4096, w.begin() + 4104}), "10 01 03 98 00 00 03 00");
}

TEST(PayloadReader, CrossesPacketBoundariesAndReportsTheEnd) {
  // Status 00 says that more packets follow; the second packet has status 01 and holds the other
  // six bytes of the ten read.
  auto bytes = hex("04 00 00 0C 00 00 01 00 01 02 03 04");
  auto more = hex("04 01 00 0E 00 00 01 00 05 06 07 08 09 0A");
  bytes.insert(bytes.end(), more.begin(), more.end());
  auto conn = offline(bytes);
  std::uint8_t out[10];
  conn->read_payload(out, 10);
  EXPECT_EQ(to_hex({out, out + 10}), "01 02 03 04 05 06 07 08 09 0A");
  EXPECT_TRUE(conn->is_eof());

  // The same first packet without its successor: the reader uses its four bytes, then finds the
  // transport at its end.
  auto cut = offline(hex("04 00 00 0C 00 00 01 00 01 02 03 04"));
  auto e = error_of([&] { cut->read_payload(out, 10); });
  EXPECT_EQ(e.io_kind(), IoKind::UnexpectedEof);
  EXPECT_EQ(e.message(), "No more packets in the wire");
}

TEST(PayloadReader, IsEofOnlyOnceTheLastPacketIsConsumed) {
  auto conn = offline(hex("04 01 00 0A 00 00 01 00 01 02"));
  EXPECT_EQ(conn->read_u8(), 1);
  // The last packet has already arrived, but one of its bytes is unread, so both conditions are
  // needed for the end.
  EXPECT_FALSE(conn->is_eof());
  EXPECT_EQ(conn->read_u8(), 2);
  EXPECT_TRUE(conn->is_eof());
}

TEST(PayloadReader, ABadPacketBecomesABrokenPipe) {
  auto conn = offline(hex("04 01 00 05 00 00 01 00"));
  auto e = error_of([&] { conn->read_u8(); });
  // The reader turns the decoder's protocol error into an I/O error and keeps the full original
  // text as its message.
  EXPECT_EQ(e.io_kind(), IoKind::BrokenPipe);
  EXPECT_EQ(e.message(), "Protocol error: Invalid packet length");
}

TEST(Poisoning, EachFlagRefusesEverySendWithItsOwnText) {
  struct Case {
    // Lambdas without captures convert to this plain function pointer, so each row can set a
    // different flag on a fresh connection.
    void (*set)(detail::TdsConnection&);
    std::string prefix;
  } cases[] = {
      {[](detail::TdsConnection& c) { c.write_in_progress = true; }, "connection was left in an inconsistent state by a cancelled write"},
      {[](detail::TdsConnection& c) { c.out_of_sync->store(true); }, "connection was left out of sync with the server by a command timeout (the previous"},
      {[](detail::TdsConnection& c) { c.attention_pending = true; }, "an attention on this connection was never acknowledged"},
  };
  for (const auto& c : cases) {
    auto t = std::make_unique<detail::MemoryTransport>(std::vector<std::uint8_t>{});
    auto* raw = t.get();
    detail::TdsConnection conn(std::move(t));
    c.set(conn);
    auto e = error_of([&] { conn.send_message(PacketType::SqlBatch, 0, {1, 2, 3}); });
    EXPECT_EQ(e.kind(), TdsError::Kind::Protocol);
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test.
    EXPECT_EQ(e.message().rfind(c.prefix, 0), 0u) << e.message();
    EXPECT_TRUE(raw->written().empty()) << "nothing is written on a poisoned connection";
    std::vector<std::uint8_t> secret{1, 2};
    EXPECT_THROW(conn.send_sensitive(PacketType::Tds7Login, 0, secret), TdsException);
    // Draining is refused as well, so a poisoned connection cannot be brought back into use by
    // reading off old data.
    EXPECT_THROW(conn.drain_previous_response(), TdsException);
  }
}

TEST(TlsFraming, EachHandshakeFlightIsOnePreloginPacket) {
  std::vector<std::uint8_t> flight(300, 0x16);
  auto packet = detail::frame_flight(flight.data(), flight.size());
  ASSERT_EQ(packet.size(), 308u);
  // 300 bytes plus the header are 308, or 01 34. Status 01 marks a complete message and the packet
  // id stays 0.
  EXPECT_EQ(to_hex({packet.begin(), packet.begin() + 8}), "12 01 01 34 00 00 00 00");
  std::vector<std::uint8_t> huge(65528, 0x16);
  EXPECT_EQ(error_of([&] { detail::frame_flight(huge.data(), huge.size()); }).kind(), TdsError::Kind::Tls)
      << "a flight beyond the 16-bit length is refused, not truncated";
  // 65527 bytes and the 8-byte header give 65535, the largest length the field can hold; the 65528
  // above would need 65536.
  EXPECT_EQ(detail::frame_flight(huge.data(), 65527).size(), 65535u);
  // The mark is removed only when all three bytes are there; a two-byte prefix of it is kept as
  // data.
  EXPECT_EQ(detail::strip_utf8_bom({0xEF, 0xBB, 0xBF, 0x41}), (std::vector<std::uint8_t>{0x41}));
  EXPECT_EQ(detail::strip_utf8_bom({0xEF, 0xBB}), (std::vector<std::uint8_t>{0xEF, 0xBB}));
}

}  // namespace
}  // namespace quorvelin::tds
