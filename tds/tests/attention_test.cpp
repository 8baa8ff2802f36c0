// Attention over an offline connection: a TDS 7.1 server (9-byte DONE), an
// acknowledgment split across packets, and the cancelled-write rules.
#include <gtest/gtest.h>

#include "tds/client.h"
#include "test_util.h"

namespace quorvelin::tds {
namespace {

using namespace testing;

// Wraps the hex payload in a single server packet. The header's length field counts its own 8
// bytes as well as the payload, hence the `+ 8`. Status 1 marks the end of a message; passing 0
// tells the reader that the message goes on in the next packet.
std::vector<std::uint8_t> packet(const std::string& payload, std::uint8_t status = 1) {
  auto p = hex(payload);
  std::vector<std::uint8_t> out;
  detail::PacketHeader h{detail::PacketType::TabularResult, static_cast<detail::PacketStatus>(status),
                         static_cast<std::uint16_t>(p.size() + 8), 0, 1, 0};
  detail::codec::encode(h, p.data(), p.size(), out);
  return out;
}

// A PRELOGIN answer without encryption and a TDS 7.1 login answer, then `more`.
TdsClient tds71_client(const std::vector<std::vector<std::uint8_t>>& more, detail::MemoryTransport** raw) {
  std::vector<std::uint8_t> bytes = packet("00 00 0B 00 06 01 00 11 00 01 FF 00 00 00 00 00 00 02");
  // The LOGINACK is 0x16 = 22 bytes long: interface, version 71 00 00 01, the name "Script" and a
  // program version. The DONE behind it already has the 4-byte row count of that version: 1 + 2 +
  // 2 + 4 = 9 bytes.
  auto login = packet("AD 16 00 01 71 00 00 01 06 53 00 63 00 72 00 69 00 70 00 74 00 10 00 0F A0 FD 00 00 00 00 00 00 00 00");
  bytes.insert(bytes.end(), login.begin(), login.end());
  for (const auto& m : more) bytes.insert(bytes.end(), m.begin(), m.end());
  // The test keeps a plain pointer to the transport while ownership moves into the client, so
  // `*raw` is usable only as long as that client lives.
  auto t = std::make_unique<detail::MemoryTransport>(bytes);
  *raw = t.get();
  Config c;
  c.encryption(EncryptionLevel::NotSupported);
  c.authentication(AuthSqlServer{"sa", SecretString("pw")});
  return TdsClient::connect_over(std::move(t), std::move(c));
}

TEST(Attention, NineByteDoneAfterTds71AndASplitAcknowledgment) {
  detail::MemoryTransport* raw = nullptr;
  // Status bit 0x20 marks the acknowledgment. Its nine bytes are cut after the fourth, and the
  // first part has status 0 so that the two packets form one message.
  auto client = tds71_client({packet("FD 00 00 00 00 00 00 00 00"),  // the cancelled statement's end, no attention bit
                              packet("FD 20 00 00", 0), packet("00 00 00 00 00")},
                             &raw);
  EXPECT_EQ(client.tds_version(), 0x71000001u);
  // A request dropped after its last packet was handed over, before its flush.
  client.connection().write_in_progress = true;
  client.connection().request_sent = true;
  EXPECT_TRUE(client.send_attention()) << "the statement ended without an error before the acknowledgment";
  EXPECT_FALSE(client.is_poisoned());
  const auto& w = raw->written();
  ASSERT_GE(w.size(), 8u);
  // An attention is a bare header: type 06, end of message, length 8. The last two header bytes
  // are left out of the comparison.
  EXPECT_EQ(to_hex({w.end() - 8, w.end() - 2}), "06 01 00 08 00 00");
}

TEST(Attention, RefusedAfterAWriteThatStoppedHalfway) {
  detail::MemoryTransport* raw = nullptr;
  auto client = tds71_client({}, &raw);
  client.connection().write_in_progress = true;
  client.connection().request_sent = false;
  auto e = error_of([&] { client.send_attention(); });
  EXPECT_EQ(e.message(),
            "connection was left in an inconsistent state by a cancelled write and can no longer be used; open a new connection");
  // Clearing the write flag leaves the pending attention as the one reason for the second refusal.
  client.connection().write_in_progress = false;
  client.connection().attention_pending = true;
  EXPECT_EQ(error_of([&] { client.send_attention(); }).message(),
            "a previous attention on this connection was never acknowledged (part of a response is still on the wire); "
            "discard the connection");
}

TEST(Attention, TheServerClosingBeforeTheAcknowledgment) {
  detail::MemoryTransport* raw = nullptr;
  // Status 0x02 reports a failed statement without the attention bit, so the client must read on
  // and finds the input exhausted.
  auto client = tds71_client({packet("FD 02 00 00 00 00 00 00 00")}, &raw);
  auto e = error_of([&] { client.send_attention(); });
  EXPECT_EQ(e.io_kind(), IoKind::UnexpectedEof);
  EXPECT_EQ(e.message(), "the connection closed before the attention was acknowledged");
  EXPECT_TRUE(client.is_poisoned());
}

}  // namespace
}  // namespace quorvelin::tds
