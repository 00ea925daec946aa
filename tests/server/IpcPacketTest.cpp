// The 27-byte header, its checksum and the resynchronising reader: what every peer of the
// protocol relies on byte for byte.
#include "server/IpcPacket.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

QByteArray Hex(const char* hex) { return QByteArray::fromHex(hex); }

const uint8_t* U8(const QByteArray& b) { return reinterpret_cast<const uint8_t*>(b.constData()); }

// The GETSTATE request of a process to its own server, request slot 2, no payload.
IpcPacketHeader GetStateRequest() {
  IpcPacketHeader h;
  h.packetId = PACKET_ID_GETSTATE;
  h.dst = SW_ADDR::Make(kServerSelfId, 0, kThisPcAddress);
  h.requestSlot = 2;
  return h;
}

}  // namespace

TEST(IpcPacket, ChecksumOfTheWorkedExampleAndItsSkippedByte) {
  // Byte 2 is left out: whatever it holds, the checksum over the header is 0x02.
  for (const char* b2 : {"00", "02", "ff"}) {
    const QByteArray h = Hex("10a0") + Hex(b2) + Hex("feff0000ffffffff00000000000000000200000000000000");
    ASSERT_EQ(h.size(), 27);
    EXPECT_EQ(PacketChecksum(U8(h), 27, 2), 0x02) << b2;
  }
  const QByteArray encoded = GetStateRequest().Encode();
  EXPECT_EQ(encoded.toHex(), QByteArray("10a002feff0000ffffffff00000000000000000200000000000000"));
}

TEST(IpcPacket, HeaderRoundTripsAndAnswersExchangeAddresses) {
  IpcPacketHeader h;
  h.packetId = 0x0205;
  h.dst = SW_ADDR::Make(kNetServerId, 5551, 0x0100007F);
  h.src = SW_ADDR::Make(17, 40000, 0x0200007F);
  h.requestSlot = 0xFFFFFFEF;
  h.payloadLength = 278;
  const QByteArray bytes = h.Encode();
  // Ports in host order inside the word, addresses byte for byte as in a socket address.
  EXPECT_EQ(bytes.mid(3, 8).toHex(), QByteArray("ffffaf157f000001"));
  IpcPacketHeader back;
  ASSERT_TRUE(IpcPacketHeader::Decode(U8(bytes), &back));
  EXPECT_EQ(back.dst, h.dst);
  EXPECT_EQ(back.src, h.src);
  EXPECT_EQ(back.requestSlot, h.requestSlot);
  EXPECT_EQ(back.payloadLength, 278u);
  const IpcPacketHeader a = back.AnswerHeader(4);
  EXPECT_EQ(a.dst, h.src);
  EXPECT_EQ(a.src, h.dst);
  EXPECT_EQ(a.packetId, h.packetId);
  EXPECT_EQ(a.requestSlot, h.requestSlot);
  QByteArray corrupt = bytes;
  corrupt[20] = char(corrupt[20] ^ 1);
  EXPECT_FALSE(IpcPacketHeader::Decode(U8(corrupt), &back));
}

TEST(IpcPacket, ReaderResynchronisesOverGarbageInAnyChunking) {
  // Three garbage bytes, a GETSTATE without payload, then a packet with payload, fed whole,
  // byte by byte and in odd chunks: the same two packets come out, three bytes skipped.
  IpcPacket withPayload{GetStateRequest(), QByteArray("\x01\x02\x03\x04\x05", 5)};
  withPayload.header.requestSlot = 9;
  const QByteArray stream = QByteArray("\x10\xA0\x77", 3) + GetStateRequest().Encode() + withPayload.Encode();
  for (size_t chunk : {size_t(stream.size()), size_t(1), size_t(7)}) {
    CPacketAssembler a;
    std::vector<IpcPacket> got;
    for (qsizetype at = 0; at < stream.size(); at += qsizetype(chunk)) {
      const QByteArray part = stream.mid(at, qsizetype(chunk));
      a.Feed(U8(part), size_t(part.size()));
      IpcPacket p;
      while (a.Next(&p) == CPacketAssembler::Result::kPacket) got.push_back(p);
    }
    ASSERT_EQ(got.size(), 2u) << chunk;
    EXPECT_EQ(got[0].header.requestSlot, 2u);
    EXPECT_TRUE(got[0].payload.isEmpty());
    EXPECT_EQ(got[1].payload, withPayload.payload);
    EXPECT_EQ(a.SkippedBytes(), 3u);
  }
}

TEST(IpcPacket, AnnouncedLengthsBeyondTheCapOfTheirIdFail) {
  struct Row {
    uint16_t id;
    uint32_t length;
    bool accepted;
  } rows[] = {
      {PACKET_ID_GETSTATE, 5, true},        {PACKET_ID_GETSTATE, 6, false},
      {PACKET_ID_CONNECTPIPE, 12, true},    {PACKET_ID_CONNECTPIPE, 13, false},
      {PACKET_ID_GETSERVERS, 54802, true},  {PACKET_ID_GETSERVERS, 54803, false},
      {PACKET_ID_ISCONNECTED, 0, true},     {PACKET_ID_ISCONNECTED, 1, false},
      {0x0263, 278, true},                  {0x0205, 0x7FFFFFFF, false},
      {PACKET_ID_JOBSETTESTSPS, 2080, true}, {0x4005, 70000, false},
  };
  for (const Row& r : rows) {
    IpcPacketHeader h;
    h.packetId = r.id;
    h.payloadLength = r.length;
    const QByteArray bytes = h.Encode();
    CPacketAssembler a;
    a.Feed(U8(bytes), bytes.size());
    IpcPacket p;
    const auto res = a.Next(&p);
    EXPECT_EQ(res != CPacketAssembler::Result::kTooLarge, r.accepted) << std::hex << r.id << " " << r.length;
  }
}

TEST(IpcPacket, InfoDatagramIsExactly295BytesWithAValidHeader) {
  ServerInfoBlock b;
  b.version = "5.0.0";
  b.computerName = "WELD-PC";
  const QByteArray d = BuildInfoDatagram(PACKET_ID_INFO, b);
  ASSERT_EQ(d.size(), 295);
  IpcPacketHeader h;
  ServerInfoBlock back;
  ASSERT_TRUE(ParseInfoDatagram(d, &h, &back));
  EXPECT_EQ(h.packetId, PACKET_ID_INFO);
  EXPECT_EQ(h.payloadLength, 268u);
  EXPECT_EQ(back.computerName, QByteArray("WELD-PC"));
  // A 295-byte datagram whose header does not check is not a packet (it is a device frame).
  QByteArray bad = d;
  bad[5] = char(bad[5] ^ 0x40);
  EXPECT_FALSE(ParseInfoDatagram(bad, &h, &back));
  EXPECT_FALSE(ParseInfoDatagram(d.left(294), &h, &back));
}

TEST(IpcPacket, ServerInfoFieldsAreCutAndZeroTerminated) {
  ServerInfo i;
  i.block.version = "123456789";  // longer than its 8-byte field
  i.block.computerName = QByteArray(200, 'N');
  i.address = 0x0100007F;
  i.port = 5551;
  const QByteArray b = i.Encode();
  ASSERT_EQ(b.size(), 274);
  EXPECT_EQ(b[7], '\0');
  EXPECT_EQ(b[135], '\0');
  EXPECT_EQ(b.mid(268, 6).toHex(), QByteArray("7f000001af15"));
  const ServerInfo back = ServerInfo::Decode(U8(b));
  EXPECT_EQ(back.block.version, QByteArray("1234567"));
  EXPECT_EQ(back.block.computerName.size(), 127);
  EXPECT_EQ(back.address, i.address);
  EXPECT_EQ(back.port, 5551);
}
