/*
 * Turns packets, headers and fixed-size records into wire bytes and back, and cuts a byte stream
 * into whole packets. Senders go through the Encode functions, which compute the checksum last.
 * Received bytes go into the assembler through Feed, and Next is then called until it stops
 * returning kPacket. Apart from the assembler, which keeps its buffer, read position and pending
 * header between calls, the functions here hold no state. The checksum covers only the header, so
 * a damaged payload is not noticed here.
 */
#include "server/IpcPacket.h"

#include <cstring>

// The start value 1 makes an all-zero header fail: 26 counted bytes rotate the 1 right 26 times,
// which gives 0x40, not the 0 stored at byte 2.
uint8_t PacketChecksum(const uint8_t* data, size_t count, size_t skip) {
  uint8_t c = 1;
  for (size_t i = 0; i < count; ++i) {
    // The skipped byte causes no rotation either, so the result is the same whatever stands there.
    // Encode and Decode can therefore run the same sum over the full 27 bytes.
    if (i == skip) continue;
    c = uint8_t((c >> 1) | (c << 7));
    c = uint8_t(c + data[i]);
  }
  return c;
}

void IpcPacketHeader::Encode(uint8_t* out) const {
  PutU16(out, packetId);
  out[2] = 0;
  PutU32(out + 3, dst.word);
  PutU32(out + 7, dst.address);
  PutU32(out + 11, src.word);
  PutU32(out + 15, src.address);
  PutU32(out + 19, requestSlot);
  PutU32(out + 23, payloadLength);
  // Must come after all other fields are written, since the sum covers them.
  out[2] = PacketChecksum(out, kIpcHeaderSize, kChecksumIndex);
}

QByteArray IpcPacketHeader::Encode() const {
  QByteArray b(int(kIpcHeaderSize), Qt::Uninitialized);
  Encode(reinterpret_cast<uint8_t*>(b.data()));
  return b;
}

// The fields are filled in even when the result is false, so a caller must not use them before
// checking it.
bool IpcPacketHeader::Decode(const uint8_t* in, IpcPacketHeader* out) {
  out->packetId = GetU16(in);
  out->checksum = in[2];
  out->dst.word = GetU32(in + 3);
  out->dst.address = GetU32(in + 7);
  out->src.word = GetU32(in + 11);
  out->src.address = GetU32(in + 15);
  out->requestSlot = GetU32(in + 19);
  out->payloadLength = GetU32(in + 23);
  return PacketChecksum(in, kIpcHeaderSize, kChecksumIndex) == in[2];
}

IpcPacketHeader IpcPacketHeader::AnswerHeader(uint32_t length) const {
  IpcPacketHeader h = *this;
  // Both assignments read this object's own addresses and not the copy's, so the exchange needs no
  // temporary. The copied checksum is stale until Encode computes a new one.
  h.dst = src;
  h.src = dst;
  h.payloadLength = length;
  return h;
}

QByteArray IpcPacket::Encode() const {
  // The buffer may start uninitialized because the header and payload together write every byte of
  // it.
  QByteArray b(int(kIpcHeaderSize + payload.size()), Qt::Uninitialized);
  IpcPacketHeader h = header;
  h.payloadLength = uint32_t(payload.size());
  h.Encode(reinterpret_cast<uint8_t*>(b.data()));
  if (!payload.isEmpty()) std::memcpy(b.data() + kIpcHeaderSize, payload.constData(), payload.size());
  return b;
}

// The base id PACKET_ID_COM itself is outside the COM range: 0x0200 gets the default 4096, while
// 0x0201 to 0x0263 get 65536. The live-log range does include its base 0x4000.
uint32_t MaxPayloadLength(uint16_t id) {
  // Port commands carry RMTE_CMD_* records (the largest block record is 278 bytes); file
  // commands and live-log records are given room for their larger transfers.
  if (id == PACKET_ID_FILE || (id > PACKET_ID_COM && id <= PACKET_ID_COM_LAST)) return 65536;
  if (id >= PACKET_ID_PRO2LOG && id <= PACKET_ID_PRO2LOG_LAST) return 65536;
  switch (id) {
    case PACKET_ID_ENDTHREAD:
    case PACKET_ID_DISCONNECTPIPE:
    case PACKET_ID_SECURITY_UPD:
    case PACKET_ID_TERMINATE:
    case PACKET_ID_ISCONNECTED:
    case PACKET_ID_NO_DST:
    case PACKET_ID_DISCONNECTCLIENT:
    case PACKET_ID_LOGDLG_ADD:
    case PACKET_ID_LOGDLG_DEL:
    case PACKET_ID_LOGCFGDONE:
    case PACKET_ID_LOGCFGSAVE:
      return 0;
    case PACKET_ID_CONNECTPIPE: return kConnectPipeRecordSize;
    case PACKET_ID_CONNECTCLIENT: return kConnectClientRecordSize;
    case PACKET_ID_GETINFO: return kServerInfoSize;
    case PACKET_ID_INFO: return kServerInfoBlockSize;
    case PACKET_ID_GETSERVERS: return kServerListSize;
    case PACKET_ID_GETSTATE: return kServerStateSize;
    case PACKET_ID_PRO2LOGNAMES: return kPro2LogNamesSize;
    case PACKET_ID_JOBSETTESTSPS: return 2080;
    case PACKET_ID_LOGLISTMESSAGE: return 52;
    case PACKET_ID_LOGLISTNAME: return 40;
    case PACKET_ID_DELLOGLIST: return 8;
    case PACKET_ID_SECURITY_SET: return 65536;  // an "Access.BIN" image
    case PACKET_ID_AUTOBACKUP_SET: return 65536;  // the section's values as text
    default:
      // Remaining control and log-configuration requests: small records and wide texts
      // (a folder and a file spec at most).
      return 4096;
  }
}

void CPacketAssembler::Feed(const uint8_t* data, size_t count) {
  if (m_pos > 0 && m_pos == size_t(m_buffer.size())) {
    m_buffer.clear();
    m_pos = 0;
  } else if (m_pos > 65536) {
    // Moved by hand so that the bytes left behind the new end are cleared (see Next).
    const size_t keep = size_t(m_buffer.size()) - m_pos;
    char* p = m_buffer.data();
    std::memmove(p, p + m_pos, keep);
    // With 100,000 bytes buffered and m_pos at 70,000, 30,000 bytes move to the front and the
    // 70,000 behind them are zeroed. This has to precede the resize, after which they lie past the
    // end.
    std::memset(p + keep, 0, m_pos);
    m_buffer.resize(qsizetype(keep));
    m_pos = 0;
  }
  m_buffer.append(reinterpret_cast<const char*>(data), qsizetype(count));
}

CPacketAssembler::Result CPacketAssembler::Next(IpcPacket* out) {
  const auto* base = reinterpret_cast<const uint8_t*>(m_buffer.constData());
  if (!m_haveHeader) {
    for (;;) {
      if (m_buffer.size() - qsizetype(m_pos) < qsizetype(kIpcHeaderSize)) return Result::kNeedMore;
      if (IpcPacketHeader::Decode(base + m_pos, &m_header)) break;
      ++m_pos;  // slide over one byte and try again
      ++m_skipped;
    }
    // Neither m_pos nor m_haveHeader changes here, so a further call meets the same header and
    // fails again.
    if (m_header.payloadLength > MaxPayloadLength(m_header.packetId)) return Result::kTooLarge;
    // Remembers the accepted header, so that calls waiting for the rest of the payload do not
    // decode it again. Its bytes stay at m_pos until the whole packet is taken.
    m_haveHeader = true;
  }
  const size_t need = kIpcHeaderSize + m_header.payloadLength;
  if (size_t(m_buffer.size()) - m_pos < need) return Result::kNeedMore;
  out->header = m_header;
  out->payload = m_header.payloadLength
                     ? QByteArray(m_buffer.constData() + m_pos + kIpcHeaderSize,
                                  qsizetype(m_header.payloadLength))
                     : QByteArray();
  // The payload now lives in the packet alone (a logon's password is wiped there once used):
  // no copy stays in this buffer.
  if (m_header.payloadLength) std::memset(m_buffer.data() + m_pos + kIpcHeaderSize, 0, m_header.payloadLength);
  m_pos += need;
  m_haveHeader = false;
  return Result::kPacket;
}

// A field without a zero byte yields all of its `size` bytes.
QByteArray FixedText(const uint8_t* field, size_t size) {
  size_t n = 0;
  while (n < size && field[n]) ++n;
  return QByteArray(reinterpret_cast<const char*>(field), qsizetype(n));
}

void PutFixedText(uint8_t* field, size_t size, QByteArrayView text) {
  std::memset(field, 0, size);
  // `size` must be at least 1, or size - 1 wraps around. An 8-byte field holds at most 7
  // characters, and the memset above supplies the terminating zero.
  const size_t n = std::min(size - 1, size_t(text.size()));
  if (n) std::memcpy(field, text.data(), n);
}

// The offsets follow from the field sizes: 8 + 128 + 128 + 4 = 268 bytes, all of which are
// written.
void ServerInfoBlock::Encode(uint8_t* out) const {
  PutFixedText(out, 8, version);
  PutFixedText(out + 8, 128, computerName);
  PutFixedText(out + 136, 128, holderName);
  PutU32(out + 264, reserved);
}

ServerInfoBlock ServerInfoBlock::Decode(const uint8_t* in) {
  ServerInfoBlock b;
  b.version = FixedText(in, 8);
  b.computerName = FixedText(in + 8, 128);
  b.holderName = FixedText(in + 136, 128);
  b.reserved = GetU32(in + 264);
  return b;
}

void ServerInfo::Encode(uint8_t* out) const {
  block.Encode(out);
  // The address and port follow directly on the 268-byte block, giving 268 + 4 + 2 = 274 bytes.
  PutU32(out + 268, address);
  PutU16(out + 272, port);
}

QByteArray ServerInfo::Encode() const {
  QByteArray b(int(kServerInfoSize), 0);
  Encode(reinterpret_cast<uint8_t*>(b.data()));
  return b;
}

ServerInfo ServerInfo::Decode(const uint8_t* in) {
  ServerInfo i;
  i.block = ServerInfoBlock::Decode(in);
  i.address = GetU32(in + 268);
  i.port = GetU16(in + 272);
  return i;
}

QByteArray ConnectPipeRecord::Encode() const {
  QByteArray b(int(kConnectPipeRecordSize), 0);
  auto* p = reinterpret_cast<uint8_t*>(b.data());
  PutU32(p, first);
  PutU32(p + 4, second);
  PutU32(p + 8, granted);
  return b;
}

bool ConnectPipeRecord::Decode(QByteArrayView in, ConnectPipeRecord* out) {
  // Only the exact length is accepted; otherwise `out` stays untouched.
  if (size_t(in.size()) != kConnectPipeRecordSize) return false;
  const auto* p = reinterpret_cast<const uint8_t*>(in.data());
  out->first = GetU32(p);
  out->second = GetU32(p + 4);
  out->granted = GetU32(p + 8);
  return true;
}

QByteArray BuildInfoDatagram(uint16_t packetId, const ServerInfoBlock& block) {
  IpcPacketHeader h;
  h.packetId = packetId;
  h.payloadLength = kServerInfoBlockSize;
  QByteArray d(int(kInfoDatagramSize), 0);
  auto* p = reinterpret_cast<uint8_t*>(d.data());
  h.Encode(p);
  block.Encode(p + kIpcHeaderSize);
  return d;
}

// `block` may be null when only the header is wanted. A wrong size leaves both outputs untouched,
// while a checksum mismatch has already overwritten `header`. The packet id is left for the caller
// to check.
bool ParseInfoDatagram(QByteArrayView datagram, IpcPacketHeader* header, ServerInfoBlock* block) {
  if (size_t(datagram.size()) != kInfoDatagramSize) return false;
  const auto* p = reinterpret_cast<const uint8_t*>(datagram.data());
  if (!IpcPacketHeader::Decode(p, header)) return false;
  if (block) *block = ServerInfoBlock::Decode(p + kIpcHeaderSize);
  return true;
}
