#pragma once
// The packet format shared by every connection of the server protocol: local processes, the
// servers of other PCs (TCP) and the server announcements (UDP). A packet is a 27-byte header
// followed directly by its payload. All multi-byte fields are little-endian on the wire, except
// IPv4 addresses, which are kept in network byte order exactly as a sockaddr_in holds them (the
// u32 is stored byte for byte). Everything here works over byte spans; nothing casts a struct
// over wire bytes.
#include "core/ByteOrder.h"

#include <QByteArray>
#include <QByteArrayView>

#include <cstddef>
#include <cstdint>

// Packet ids.
enum : uint16_t {
  PACKET_ID_FILE = 0x0100,
  PACKET_ID_COM = 0x0200,  // + COM number 1..99
  PACKET_ID_COM_LAST = 0x0263,
  PACKET_ID_PRO2LOG = 0x4000,  // fan-out form; + COM number 1..99 for one subscriber
  PACKET_ID_PRO2LOG_LAST = 0x4063,
  PACKET_ID_ENDTHREAD = 0xA001,
  PACKET_ID_CONNECTPIPE = 0xA002,
  PACKET_ID_DISCONNECTPIPE = 0xA003,
  PACKET_ID_SECURITY_UPD = 0xA004,
  PACKET_ID_CONNECTCLIENT = 0xA006,
  PACKET_ID_DISCONNECTCLIENT = 0xA007,
  PACKET_ID_TERMINATE = 0xA008,
  PACKET_ID_GETINFO = 0xA00A,
  PACKET_ID_INFO = 0xA00B,
  PACKET_ID_GETSERVERS = 0xA00C,
  PACKET_ID_PRO2LOGONOFF = 0xA00F,
  PACKET_ID_GETSTATE = 0xA010,
  PACKET_ID_ISPRO2LOGON = 0xA011,
  PACKET_ID_PRO2LOGNAMES = 0xA012,
  PACKET_ID_TOGGLELOGJOB = 0xA013,
  PACKET_ID_ALLLOGJOBSONOFF = 0xA014,
  PACKET_ID_LOGCFG = 0xA015,
  PACKET_ID_LOGCFGDONE = 0xA016,
  PACKET_ID_LOGCFGSAVE = 0xA017,
  PACKET_ID_LOGCFGISLOGGING = 0xA018,
  PACKET_ID_LOGCFGLOG_ON = 0xA019,
  PACKET_ID_LOGCFGLOG_OFF = 0xA01A,
  PACKET_ID_LOGCFGDELJOB = 0xA01B,
  PACKET_ID_LOGCFGJOBCNT = 0xA01C,
  PACKET_ID_LOGCFGGETJOB = 0xA01D,
  PACKET_ID_LOGCFGADDJOB = 0xA01E,
  PACKET_ID_JOBGETSIZE = 0xA01F,
  PACKET_ID_JOBSAVECFG = 0xA021,
  PACKET_ID_JOBJOBNAME = 0xA024,
  PACKET_ID_JOBLOGPATH = 0xA025,
  PACKET_ID_JOBPATHSPEC = 0xA026,
  PACKET_ID_JOBSVRIP = 0xA027,
  PACKET_ID_JOBCOMPRESENCE = 0xA028,
  PACKET_ID_JOBGETCOMLOGGED = 0xA029,
  PACKET_ID_JOBADDSVR = 0xA02A,
  PACKET_ID_JOBDELSVR = 0xA02B,
  PACKET_ID_JOBSETNAME = 0xA02C,
  PACKET_ID_JOBSETCOMLOGGED = 0xA02D,
  PACKET_ID_JOBINCLUDE = 0xA02E,
  PACKET_ID_JOBINCLUDED = 0xA02F,
  PACKET_ID_JOBISLOGABLE = 0xA030,
  PACKET_ID_JOBSETPATHSPEC = 0xA031,
  PACKET_ID_JOBGETSPSSETTIG = 0xA032,
  PACKET_ID_JOBSETSPSSETTIG = 0xA033,
  PACKET_ID_JOBSETTESTSPS = 0xA034,
  PACKET_ID_DELLOGLIST = 0xA035,
  PACKET_ID_LOGLISTMESSAGE = 0xA036,
  PACKET_ID_LOGLISTNAME = 0xA037,
  PACKET_ID_LOGDLG_ADD = 0xA040,
  PACKET_ID_LOGDLG_DEL = 0xA041,
  PACKET_ID_JOBGETSEPSEAMS = 0xA042,
  PACKET_ID_JOBSETSEPSEAMS = 0xA043,
  // Local-socket requests of this implementation (never sent to or accepted from TCP peers):
  // a logon with a password checked by the server, a new rights table to be stored, and the
  // automatic backup's settings.
  PACKET_ID_LOGON = 0xA050,
  PACKET_ID_SECURITY_SET = 0xA051,
  // The automatic backup's settings of the server: read them (anyone on the socket), store a
  // change ("Change log settings").
  PACKET_ID_AUTOBACKUP_GET = 0xA052,
  PACKET_ID_AUTOBACKUP_SET = 0xA053,
  PACKET_ID_ISCONNECTED = 0xB001,
  PACKET_ID_NO_DST = 0xC001,
};

// First u32 of a PACKET_ID_COM / PACKET_ID_FILE payload.
enum : uint32_t {
  RMTE_CMD_INIT_COM = 0x1001,
  RMTE_CMD_CLOSE_COM = 0x1002,
  RMTE_CMD_GETK7STATE = 0x1004,
  RMTE_CMD_READK7BLOCK = 0x1005,
  RMTE_CMD_WRITEK7BLOCK = 0x1006,
  RMTE_CMD_ADDPRO2LOG = 0x1008,
  RMTE_CMD_REMOVEPRO2LOG = 0x1009,
  RMTE_CMD_PRO2LOGENABLED = 0x100A,
  RMTE_CMD_IS_PRO2LOGABLE = 0x100B,
  RMTE_CMD_WRITEK7BLOCK1 = 0x100C,
  RMTE_CMD_READK7BLOCK1 = 0x100D,
  RMTE_CMD_GET_COMS = 0x2023,
  RMTE_CMD_BEEP = 0x2024,
};

// Connection ids (bits 0-15 of an address word).
constexpr uint16_t kUnstampedId = 0;        // source not yet stamped by the switch
constexpr uint16_t kLastClientId = 65519;   // client ids run 1..65519
constexpr uint16_t kServerSelfId = 0xFFFE;  // the server itself
constexpr uint16_t kNetServerId = 0xFFFF;   // a server addressed by the port and address
constexpr uint32_t kThisPcAddress = 0xFFFFFFFF;

constexpr size_t kIpcHeaderSize = 27;
constexpr size_t kChecksumIndex = 2;

// Checksum of the protocol: c starts at 1; for each byte except `skip`, c is rotated right by
// one bit within 8 bits and the byte is added modulo 256.
uint8_t PacketChecksum(const uint8_t* data, size_t count, size_t skip);

// An 8-byte address: u32 word (connection id in bits 0-15, TCP port in bits 16-31, host order)
// and the u32 IPv4 address in network byte order (0xFFFFFFFF = this PC, 0 = unstamped).
struct SW_ADDR {
  uint32_t word = 0;
  uint32_t address = 0;

  uint16_t Id() const { return uint16_t(word & 0xFFFF); }
  uint16_t Port() const { return uint16_t(word >> 16); }
  void SetId(uint16_t id) { word = (word & 0xFFFF0000u) | id; }
  void SetPort(uint16_t port) { word = (word & 0xFFFFu) | (uint32_t(port) << 16); }
  static SW_ADDR Make(uint16_t id, uint16_t port, uint32_t address) {
    return SW_ADDR{uint32_t(id) | (uint32_t(port) << 16), address};
  }
  uint64_t Key() const { return (uint64_t(word) << 32) | address; }
  bool IsZero() const { return word == 0 && address == 0; }
  bool operator==(const SW_ADDR&) const = default;
};

struct IpcPacketHeader {
  uint16_t packetId = 0;
  uint8_t checksum = 0;  // as read; Encode computes a fresh one
  SW_ADDR dst;
  SW_ADDR src;
  uint32_t requestSlot = 0;
  uint32_t payloadLength = 0;

  // Writes the 27 bytes with a freshly computed checksum at byte 2.
  void Encode(uint8_t* out) const;
  QByteArray Encode() const;
  // Reads the fields of 27 bytes; says whether the checksum at byte 2 matches.
  static bool Decode(const uint8_t* in, IpcPacketHeader* out);

  // The answer header: same id and slot, addresses exchanged, the given payload length.
  IpcPacketHeader AnswerHeader(uint32_t length) const;
};

// One whole packet as it travels through queues.
struct IpcPacket {
  IpcPacketHeader header;
  QByteArray payload;
  QByteArray Encode() const;  // header (length taken from the payload) + payload
};

// Largest payload a peer may announce for a packet id. A reader checks the announced length
// against this before it allocates, and ends the connection past it.
uint32_t MaxPayloadLength(uint16_t packetId);

// The resynchronising packet reader, fed with stream bytes in any chunking. A header is
// accepted only when its checksum matches; otherwise the window slides by one byte. Headers
// whose announced length exceeds MaxPayloadLength make the stream fail.
class CPacketAssembler {
 public:
  enum class Result { kPacket, kNeedMore, kTooLarge };

  void Feed(const uint8_t* data, size_t count);
  // Takes the next whole packet when there is one.
  Result Next(IpcPacket* out);
  // Bytes skipped while looking for a valid header (for diagnostics and tests).
  uint64_t SkippedBytes() const { return m_skipped; }
  size_t Buffered() const { return m_buffer.size() - m_pos; }

 private:
  QByteArray m_buffer;
  size_t m_pos = 0;  // start of unconsumed bytes in m_buffer
  bool m_haveHeader = false;
  IpcPacketHeader m_header;
  uint64_t m_skipped = 0;
};

// Records of the switch. Texts are 8-bit, zero-terminated, in fixed fields.
constexpr size_t kServerInfoBlockSize = 268;
constexpr size_t kServerInfoSize = 274;
constexpr size_t kMaxServers = 200;
constexpr size_t kServerListSize = 2 + kMaxServers * kServerInfoSize;  // 54,802
constexpr size_t kConnectPipeRecordSize = 12;
constexpr size_t kConnectClientRecordSize = 142;
constexpr size_t kServerStateSize = 5;
constexpr size_t kPro2LogNamesSize = 12776;
constexpr size_t kInfoDatagramSize = kIpcHeaderSize + kServerInfoBlockSize;  // 295

struct ServerInfoBlock {
  QByteArray version;       // at 0, 8 bytes with its zero
  QByteArray computerName;  // at 8, 128 bytes
  QByteArray holderName;    // at 136, 128 bytes
  uint32_t reserved = 0;    // at 264

  void Encode(uint8_t* out) const;  // 268 bytes
  static ServerInfoBlock Decode(const uint8_t* in);
};

struct ServerInfo {
  ServerInfoBlock block;
  uint32_t address = 0;  // at 268, network order
  uint16_t port = 0;     // at 272

  void Encode(uint8_t* out) const;  // 274 bytes
  QByteArray Encode() const;
  static ServerInfo Decode(const uint8_t* in);
};

struct ConnectPipeRecord {
  uint32_t first = 0;
  uint32_t second = 0;
  uint32_t granted = 0;
  QByteArray Encode() const;
  static bool Decode(QByteArrayView in, ConnectPipeRecord* out);
};

// A zero-terminated text out of a fixed field (at most `size` bytes read).
QByteArray FixedText(const uint8_t* field, size_t size);
// Writes a text into a fixed field, cut to size-1 bytes and zero-filled.
void PutFixedText(uint8_t* field, size_t size, QByteArrayView text);

// The 295-byte UDP info datagram: header with all-zero addresses, slot 0, length 268.
QByteArray BuildInfoDatagram(uint16_t packetId, const ServerInfoBlock& block);
// True when the datagram is a packet of the protocol (exactly 295 bytes, header checks).
bool ParseInfoDatagram(QByteArrayView datagram, IpcPacketHeader* header, ServerInfoBlock* block);
