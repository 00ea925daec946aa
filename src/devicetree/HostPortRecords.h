#pragma once
// The records of the nodes at the top of the device tree: a host node (this PC or another
// K7Tool server) carries a host record, each of its port nodes a port record. The layouts are
// fixed (pool files and the tree's payloads keep them byte for byte); code reads and writes
// them through the views below, never through offsets of its own.
#include "core/ByteOrder.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <type_traits>

// ---- Port record: the 19-byte payload of a port node --------------------------------------
namespace PortRecord {
inline constexpr std::size_t kSize = 19;
inline constexpr std::size_t kServerOffset = 0;      // u32 server IPv4, network order; 0xFFFFFFFF this PC
inline constexpr std::size_t kServerPortOffset = 4;  // u16 server port (0 for this PC)
inline constexpr std::size_t kComOffset = 6;         // u16 COM number 1-99, two 0 bytes behind it
inline constexpr std::size_t kKindOffset = 10;       // protocol kind (ComProtocolKind), 0 until initialised
inline constexpr std::size_t kFlagsOffset = 14;      // PortFlag bits, kept with the port's settings
inline constexpr std::size_t kChannelOffset = 15;    // the port's channel (a side table stands for it)
}  // namespace PortRecord

// Option bits of a port (port record byte 14).
namespace PortFlag {
inline constexpr std::uint8_t kWatching = 0x01;         // surveillance running
inline constexpr std::uint8_t kDetailedLogging = 0x02;  // read all seam events
inline constexpr std::uint8_t kScanning = 0x04;         // network scan running
inline constexpr std::uint8_t kReadOnAlarm = 0x08;      // read part and measured values on an alarm
inline constexpr std::uint8_t kReadOnSeamEnd = 0x10;    // ... at the end of a welding seam
}  // namespace PortFlag

// A port record's bytes with typed fields. Byte is std::uint8_t (writable) or const
// std::uint8_t; check IsValid before reading a field.
template <typename Byte>
class CPortRecordView {
 public:
  explicit CPortRecordView(std::span<Byte> bytes) : m_b(bytes) {}
  bool IsValid() const { return m_b.size() >= PortRecord::kSize; }
  std::uint32_t Server() const { return GetU32(m_b.data() + PortRecord::kServerOffset); }
  std::uint16_t ServerPort() const { return GetU16(m_b.data() + PortRecord::kServerPortOffset); }
  unsigned Com() const { return GetU16(m_b.data() + PortRecord::kComOffset); }
  int Kind() const { return m_b[PortRecord::kKindOffset]; }
  std::uint8_t Flags() const { return m_b[PortRecord::kFlagsOffset]; }
  bool Has(std::uint8_t flag) const { return (Flags() & flag) != 0; }
  // The flags byte itself, for the port's settings.
  Byte* FlagsByte() const { return &m_b[PortRecord::kFlagsOffset]; }

  void SetKind(int kind) requires(!std::is_const_v<Byte>) { m_b[PortRecord::kKindOffset] = std::uint8_t(kind); }
  void SetFlag(std::uint8_t flag, bool on) requires(!std::is_const_v<Byte>) {
    Byte& f = m_b[PortRecord::kFlagsOffset];
    f = on ? std::uint8_t(f | flag) : std::uint8_t(f & ~flag);
  }

 private:
  std::span<Byte> m_b;
};
using CPortRecord = CPortRecordView<std::uint8_t>;
using CConstPortRecord = CPortRecordView<const std::uint8_t>;

// ---- Host record: the 4214-byte payload of a host node -------------------------------------
namespace HostRecord {
inline constexpr std::size_t kSize = 4214;
inline constexpr std::size_t kServerOffset = 0;       // u32 as in the port record
inline constexpr std::size_t kServerPortOffset = 4;   // u16
inline constexpr std::size_t kHeldOffset = 6;         // u32 1 while this program holds the server
inline constexpr std::size_t kNameOffset = 10;        // server name, narrow, NUL-terminated
inline constexpr std::size_t kNameSize = 128;
inline constexpr std::size_t kPortStateOffset = 4106; // one HostPortState byte per COM 0-99
inline constexpr std::size_t kThreadOffset = 4206;    // u32 the running status thread, or 0
inline constexpr std::size_t kLastTickOffset = 4210;  // u32 ms tick of the last status request or answer
}  // namespace HostRecord

// The host's state byte of one COM port.
namespace HostPortState {
inline constexpr std::uint8_t kExists = 0x01;   // the server has the port
inline constexpr std::uint8_t kShown = 0x02;    // the port is shown in the tree
inline constexpr std::uint8_t kLogging = 0x04;  // the server logs on the port
}  // namespace HostPortState
