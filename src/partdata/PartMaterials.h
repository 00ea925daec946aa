#pragma once
// Gases, material entries, characteristic curves and the values a controller derives from
// them. A part stores one correction byte per step (125 = none) for most electrical values;
// the controller computes the absolute value from the step's wire feed, the wire diameter and
// either the material's process bytes or a characteristic curve. All arithmetic is integer
// fixed point exactly as the controllers do it.
#include "partdata/PartRecord.h"

#include <QString>

#include <memory>
#include <vector>

// 9 bytes: 8-character gas name (blank-padded, Windows-1252) and the gas code.
class GasRecord : public CByteRecord<9> {
 public:
  GasRecord() = default;
  GasRecord(const CByteRecord<9>& r) : CByteRecord<9>(r) {}  // NOLINT: same bytes
  GasRecord(QByteArrayView name, uint8_t code) {
    SetBytes(0, name, 8);
    SetU8(8, code);
  }
  QByteArray Name() const { return Bytes(0, 8); }
  uint8_t Code() const { return U8(8); }
};

// 32 bytes: one entry of the material table, also the content of a kind-249 record.
class MaterialRecord : public CByteRecord<32> {
 public:
  MaterialRecord() { m_bytes.fill(0); }
  MaterialRecord(const CByteRecord<32>& r) : CByteRecord<32>(r) {}  // NOLINT: same bytes
  static MaterialRecord FromBytes(std::span<const uint8_t> b) {
    MaterialRecord m;
    std::memcpy(m.data(), b.data(), std::min<size_t>(b.size(), 32));
    return m;
  }
  QByteArray Name() const { return Bytes(0, 8); }
  uint8_t CharType() const { return U8(22); }   // 138 = no characteristic
  uint8_t Flags() const { return U8(31); }      // low nibble diameter code, 0x10-0x80 processes
};

// 256 bytes: one entry of the characteristic table (a set of curves for one process, wire
// diameter and gas).
class CharacteristicRecord : public CByteRecord<256> {
 public:
  CharacteristicRecord() = default;
  CharacteristicRecord(const CByteRecord<256>& r) : CByteRecord<256>(r) {}  // NOLINT
  uint8_t CurveType() const { return U8(0); }   // 1 or 2
  QByteArray Name() const { return Bytes(1, 8); }
  uint8_t PartKind() const { return U8(9); }
  uint8_t Diameter() const { return U8(10); }   // 1/10 mm
  uint8_t GasIndex() const { return U8(11); }
  uint8_t CurveBase() const { return U8(30); }  // wire feed of the first curve point
};

// Offsets of the six 16-point curves of a characteristic record.
enum CurveOffset : int {
  kCurveVoltage = 80,
  kCurveCurrent = 96,
  kCurveCorrection = 112,  // characteristic correction and base time
  kCurvePulseTime = 128,
  kCurveBaseCurrent = 144,
  kCurvePulseCurrent = 160,
};

// The application's material and characteristic tables as the part model reads them.
struct CPartTables {
  std::vector<MaterialRecord> materials;
  std::vector<CharacteristicRecord> characteristics;

  // Splits raw table bytes into records; a trailing partial record is dropped.
  static std::vector<MaterialRecord> ParseMaterials(QByteArrayView raw);
  static std::vector<CharacteristicRecord> ParseCharacteristics(QByteArrayView raw);
  // The characteristic record at an index taken from a record byte; null when the table has
  // no such entry.
  const CharacteristicRecord* Characteristic(int index) const;
};

// Built-in gas list: eight codes (indexes 0-7) and nine names (0-8). A material's or curve
// record's gas index may say 8 or 9, for which the controllers' tables hold no code (and for 9
// no name): such an index is not carried into a part (IsGasIndexUsable).
constexpr int kGasCodeCount = 8;
constexpr int kGasNameCount = 9;
extern const uint8_t kGasCodes[kGasCodeCount];      // 0, 4, 5, 6, 7, 8, 12, 16
extern const char kGasNames[kGasNameCount][9];      // "99.999Ar" ...
bool IsGasIndexUsable(int index);                   // 0-7
// Index of a gas code in the code list, -1 when not listed.
int GasCodeIndex(uint8_t code);

// (a >> 8) + bit 7 of a: a value with 8 fraction bits rounded to an integer.
constexpr int RoundFixed8(int a) { return (a >> 8) + ((a >> 7) & 1); }
// 8 * sqrt(i) rounded, with entry 254 = 128 as the controllers have it.
int SqrtTable(int i);
// Index of a wire diameter byte in the diameter table columns (8,9,10,12,14,16 -> 0..5).
int GetDiameterIndex(uint8_t diameter);
// Factors of the diameter table: row 0-8, column 0-5 (256 = the 1.0 mm value).
int DiameterFactor(int row, int column);

// One 16-point curve (16 bytes) evaluated at x for curve type 1 or 2 with the given base.
int CurveValue(const uint8_t* points16, int x, int type, int base);

constexpr int kStoredCorrection = -1;  // use the correction byte stored in the part

// Derived values of the steps (1..7) of one part. Each takes an optional correction c and
// returns a raw value; kStoredCorrection means the byte the part stores.
class CDerivedValues {
 public:
  CDerivedValues(const PartRecord& part, const CPartTables& tables)
      : m_part(part), m_tables(tables) {}
  // Keeps the tables alive as long as this object.
  CDerivedValues(const PartRecord& part, std::shared_ptr<const CPartTables> tables)
      : m_part(part), m_keep(std::move(tables)), m_tables(*m_keep) {}

  int WireFeed(int s) const;
  int Curve(int curveOffset, int s) const;
  int Voltage(int s, int c = kStoredCorrection) const;         // type 16, /5 V
  int WeldingCurrent(int s) const;                             // type 20, A
  int BaseCurrent(int s, int c = kStoredCorrection) const;     // type 40, x2 A
  int PulseCurrent(int s, int c = kStoredCorrection) const;    // type 62, x2 A
  int Current1(int s, int c = kStoredCorrection) const;        // type 60, x2/5
  int PulseTime(int s, int c = kStoredCorrection) const;       // type 61, /10 ms
  int BaseTime(int s, int c = kStoredCorrection) const;        // type 41, /10 ms
  double Frequency(int s) const;                               // type 49, Hz
  int AutoCharacteristic(int s) const;                         // bytes 168-174

  // Inverse edit of a derived value: the correction byte that makes value(correction) come
  // closest to `wanted` by the controller's rule wanted - value(125) + 125, limited to a byte.
  // `value` is one of the member functions taking a correction.
  using ValueFn = int (CDerivedValues::*)(int, int) const;
  uint8_t CorrectionFor(ValueFn value, int s, int wanted) const;

 private:
  int Byte(int offset) const { return m_part.U8(offset); }
  const PartRecord& m_part;
  std::shared_ptr<const CPartTables> m_keep;
  const CPartTables& m_tables;
};

// ---- Compatibility ---------------------------------------------------------------------
bool IsMaterialCompatible(const PartRecord& part, const MaterialRecord& material);
bool IsCharacteristicUsable(const PartRecord& part, const CharacteristicRecord& record);
// Whether the process list may offer `kind` for this part.
bool IsProcessAvailable(int kind, const PartRecord& part, const CPartTables& tables);

// ---- Carrying gases, materials and curves into a part -------------------------------------
bool ApplyGasToPart(PartRecord& part, const GasRecord& gas);
bool GetPartGas(const PartRecord& part, GasRecord* gas);
bool ApplyMaterialToPart(PartRecord& part, const MaterialRecord& material, int index,
                         const CPartTables& tables);
// Builds the part's material entry and looks it up in the table; `index` gets the table
// position or 127. False when no entry has the same values.
bool GetPartMaterial(const PartRecord& part, const CPartTables& tables, MaterialRecord* material,
                     int* index);
// 2 = same values and name, 1 = same values, 0 = different (for a part of `kind`).
int CompareMaterials(int kind, const MaterialRecord& a, const MaterialRecord& b);
// Index of `material` in the table by the comparison above (see GetPartMaterial).
bool FindMaterialInTable(int kind, const CPartTables& tables, MaterialRecord* material, int* index);
bool ApplyCharacteristicToPart(PartRecord& part, const CharacteristicRecord& record,
                               const CPartTables& tables);
bool ApplyWireDiameter(PartRecord& part, const CPartTables& tables);

// Nine quantities (rows of the factor table) for the six wire diameters.
struct CDiameterTable {
  int value[9][6] = {};
};
CDiameterTable BuildDiameterTable(const PartRecord& part);
// (sum - smallest - largest) / (n - 2); the plain mean below four values.
int TrimmedMean(const uint8_t* values, int n);
