#pragma once
// The 256-byte part record: one welding program of a controller, a controller's device-data
// block or one material-table entry, told apart by the kind byte at offset 14.
#include "partdata/ByteRecord.h"

#include <QString>

// Part kinds (record byte 14). 0-9 are welding processes; 3, 6 and 7 are the TIG processes.
enum PartKind : int {
  kKindIPuls = 0,
  kKindMigMag = 1,
  kKindMagCo2 = 2,
  kKindTigDc = 3,
  kKindUPuls = 4,
  kKindKfPuls = 5,
  kKindTigPuls = 6,
  kKindTigAc = 7,
  kKindSoftWeld = 8,
  kKindRpvZ = 9,
  kKindDeviceData = 248,
  kKindMaterial = 249,
  kKindEmpty = 255,
};

// Frequently used record offsets.
enum PartOffset : int {
  kOffGasCode = 0,
  kOffWireDiameter = 11,   // 1/10 mm, 0 = no wire
  kOffUserMode = 12,
  kOffKind = 14,
  kOffOperationMode = 15,  // 0 Timer, 1 CV, 2 Extern, 3 Angle
  kOffFlags39 = 39,
  kOffEndCrater = 71,
  kOffZoduDaz = 87,
  kOffFlags123 = 123,
  kOffCharType = 159,      // 1/2 curve of the characteristic table, 138 none
  kOffMaterialIndex = 164,
  kOffMaterialFlags = 165,
  kOffGasIndex = 166,
  kOffStepMask = 167,      // bit n-1: step Pn active
  kOffModeFlags = 175,
  kOffPartName = 176,
  kPartNameLength = 20,
  kOffModelNumber = 251,   // kind 248: 32-bit controller model
};

// Byte 159 value meaning "no characteristic".
constexpr uint8_t kNoCharacteristic = 138;

class PartRecord : public CByteRecord<256> {
 public:
  PartRecord() = default;
  PartRecord(const CByteRecord<256>& r) : CByteRecord<256>(r) {}  // NOLINT: same bytes
  static PartRecord FromBytes(std::span<const uint8_t> block) {
    return CByteRecord<256>::FromBytes(block);
  }
  static PartRecord FromBytes(QByteArrayView block) {
    return FromBytes(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(block.data()),
                                              size_t(block.size())));
  }

  int Kind() const { return m_bytes[kOffKind]; }
  int OperationMode() const { return m_bytes[kOffOperationMode]; }
  int UserMode() const { return m_bytes[kOffUserMode]; }
  bool HasMode(uint8_t mask) const { return (m_bytes[kOffModeFlags] & mask) != 0; }
  // Curve parts take their electrical values from a characteristic-table record.
  bool IsCurvePart() const { return m_bytes[kOffCharType] == 1 || m_bytes[kOffCharType] == 2; }
  // Step n (1..7) is switched on in the active-step mask.
  bool StepActive(int n) const { return n >= 1 && n <= 7 && (m_bytes[kOffStepMask] >> (n - 1)) & 1; }
};

bool IsPartKind(int kind);  // 0-9
bool IsTigKind(int kind);   // 3, 6, 7
// Kinds a block may be loaded as: 0-9, 248, 249.
bool IsKnownKind(int kind);

// Keeps byte 39 in step with a TIG kind: kind 7 sets 0x80 and clears 0x10, kind 6 the
// reverse, kind 3 clears both; a kind-3 record with exactly one of the two bits set becomes
// kind 7 (0x80) or kind 6 (0x10) first. Other kinds are left alone. Answers byte 39.
uint8_t SyncTigKind(PartRecord& record);
uint8_t SyncTigKind(uint8_t* record256);

// Index n of the process caption 60400 + n for the non-TIG kinds (0 for anything unknown).
int ProcessIndex(int kind);
// String id of the process caption of a kind (TIG kinds 60407-60409).
unsigned ProcessCaptionId(int kind);
