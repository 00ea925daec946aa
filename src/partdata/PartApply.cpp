/*
 * Moves gas, material and characteristic entries into a 256-byte part record and rebuilds the
 * entries from it. ApplyMaterialToPart copies the raw material bytes, then has ApplyWireDiameter
 * turn them into working values through BuildDiameterTable. GetPartMaterial goes the other way and
 * looks the result up with FindMaterialInTable, which ranks candidates by CompareMaterials. The
 * state they share lies in the record itself: mode flag 0x40 says that bytes 151-158 hold material
 * data, and it must be right before a diameter table is built. TIG kinds branch off early, because
 * they store little more than names.
 */
#include "partdata/PartMaterials.h"

namespace {

uint8_t ToByte(int v) { return uint8_t(v < 0 ? 0 : (v > 255 ? 255 : v)); }

bool IsMigMag(int kind) { return kind == kKindMigMag || kind == kKindMagCo2; }
bool IsPulseGroup(int kind) { return kind == kKindKfPuls || kind == kKindSoftWeld || kind == kKindRpvZ; }

// Bit of a material's byte 31 that qualifies it for a part kind; 0 for kinds without one.
int MaterialKindBit(int kind) {
  // Callers AND this bit with the flag byte, so a result of 0 rejects a material whose flags are
  // non-zero.
  if (kind == kKindIPuls) return 0x20;
  if (IsMigMag(kind)) return 0x10;
  if (kind == kKindUPuls) return 0x40;
  if (IsPulseGroup(kind)) return 0x80;
  return 0;
}

// Compares whole records and returns the first equal one. The position matters because a curve
// part stores it in byte 1 instead of a copy of the record.
int FindCharacteristicIndex(const CPartTables& tables, const CharacteristicRecord& record) {
  for (size_t i = 0; i < tables.characteristics.size(); ++i)
    if (tables.characteristics[i] == record) return int(i);
  return -1;
}

// Values kept per program step occupy seven consecutive bytes, with step 1 at the given offset.
void Set7(PartRecord& p, int offset, uint8_t v) { p.Fill(offset, 7, v); }

}  // namespace

bool IsMaterialCompatible(const PartRecord& part, const MaterialRecord& m) {
  const int kind = part.Kind();
  if (IsTigKind(kind)) return m.CharType() == kNoCharacteristic;
  if (!IsPartKind(kind)) return false;
  // A flag byte of 0 means no restriction, but a byte with only its low nibble set does restrict.
  // Flags 0x32 admit kKindIPuls (0x20) and the MIG/MAG kinds (0x10) and refuse kKindUPuls (0x40).
  if (m.CharType() == kNoCharacteristic || m.Flags() == 0) return true;
  return (m.Flags() & MaterialKindBit(kind)) != 0;
}

bool IsCharacteristicUsable(const PartRecord& part, const CharacteristicRecord& r) {
  const int kind = part.Kind();
  // The substitution works one way only: kKindSoftWeld and kKindRpvZ accept kKindKfPuls curves,
  // but kKindKfPuls does not accept theirs.
  return r.PartKind() == kind || ((kind == kKindSoftWeld || kind == kKindRpvZ) && r.PartKind() == kKindKfPuls);
}

// Tests the kind passed in, which may differ from the part's present kind, against the data the
// part already holds.
bool IsProcessAvailable(int kind, const PartRecord& part, const CPartTables& tables) {
  if (part.IsCurvePart()) {
    // Byte 1 of a curve part is its index in the characteristic table. An index without an entry
    // makes the process unavailable.
    const CharacteristicRecord* rec = tables.Characteristic(part.U8(1));
    if (!rec) return false;
    return rec->PartKind() == kind ||
           ((kind == kKindSoftWeld || kind == kKindRpvZ) && rec->PartKind() == kKindKfPuls);
  }
  if (part.U8(kOffCharType) == kNoCharacteristic || part.U8(kOffMaterialFlags) == 0) return true;
  return (part.U8(kOffMaterialFlags) & MaterialKindBit(kind)) != 0;
}

bool ApplyGasToPart(PartRecord& part, const GasRecord& gas) {
  const int kind = part.Kind();
  if (IsTigKind(kind)) {
    part.SetBytes(112, gas.Name(), 8);
    return true;
  }
  // The refusal comes before the first write, so a rejected gas leaves the part unchanged.
  if (!IsPartKind(kind) || gas.Code() > 250) return false;
  part.SetBytes(128, gas.Name(), 8);
  part.SetU8(kOffGasCode, gas.Code());
  const int index = GasCodeIndex(gas.Code());
  if (index >= 0) part.SetU8(kOffGasIndex, uint8_t(index));
  return true;
}

bool GetPartGas(const PartRecord& part, GasRecord* gas) {
  const int kind = part.Kind();
  if (!IsPartKind(kind) || !gas) return false;
  // TIG parts store a gas name without a code. The 255 filled in here lies above the limit of 250
  // that ApplyGasToPart accepts for other kinds.
  if (IsTigKind(kind)) *gas = GasRecord(part.Bytes(112, 8), 255);
  else *gas = GasRecord(part.Bytes(128, 8), part.U8(kOffGasCode));
  return true;
}

bool ApplyMaterialToPart(PartRecord& part, const MaterialRecord& m, int index,
                         const CPartTables& tables) {
  if (!IsMaterialCompatible(part, m)) return false;
  const int kind = part.Kind();
  if (IsTigKind(kind)) {
    part.SetBytes(0, m.Name(), 8);
    part.ClearBits(kOffModeFlags, 0x40);
    part.SetU8(kOffMaterialIndex, uint8_t(index));
    return true;
  }
  part.SetBytes(136, m.Name(), 8);
  part.SetBytes(1, m.Bytes(8, 6), 6);
  // Material bytes 14-21 land in 151-158, the source bytes of BuildDiameterTable.
  part.SetBytes(151, m.Bytes(14, 8), 8);
  part.SetU8(kOffCharType, m.CharType());
  part.SetU8(kOffMaterialFlags, 0);
  if (m.CharType() != kNoCharacteristic) {
    part.SetU8(kOffMaterialFlags, m.Flags());
    // The low nibble is the wire diameter in tenths of a millimetre minus 7, so 3 gives 10, which
    // is 1.0 mm. A nibble of 0 leaves the part's diameter alone.
    if (m.Flags() & 0x0F) part.SetU8(kOffWireDiameter, uint8_t((m.Flags() & 0x0F) + 7));
    // A material may carry separate program bytes for pulsed kinds, announced by a bit of its
    // characteristic type. They replace bytes copied from 8-13 above, so this must follow that
    // copy.
    if (kind == kKindIPuls && (m.CharType() & 0x10)) {
      part.SetBytes(1, m.Bytes(29, 2), 2);
    } else if ((kind == kKindUPuls && (m.CharType() & 0x20)) ||
               (IsPulseGroup(kind) && (m.CharType() & 0x40))) {
      part.SetBytes(1, m.Bytes(23, 6), 6);
    }
  }
  // Must be set before ApplyWireDiameter runs. Otherwise BuildDiameterTable would rescale the
  // part's previous values instead of reading the material bytes just stored.
  part.SetBits(kOffModeFlags, 0x40);
  part.SetU8(kOffMaterialIndex, uint8_t(index));
  return ApplyWireDiameter(part, tables);
}

// Returns 2 when values and name agree, 1 when only the values agree and 0 otherwise. TIG kinds
// compare by name alone.
int CompareMaterials(int kind, const MaterialRecord& a, const MaterialRecord& b) {
  const bool sameName = a.Name() == b.Name();
  if (IsTigKind(kind)) return sameName ? 2 : 0;
  auto same = [&](std::initializer_list<int> offsets) {
    for (int o : offsets)
      if (a.U8(o) != b.U8(o)) return false;
    return true;
  };
  bool values;
  if (a.CharType() != kNoCharacteristic) {
    const int qual = a.Flags() & 0xF0;
    // Not symmetric: b must have every qualification of a but may have more. With a = 0x23 and b =
    // 0x73 the test passes; swapped, it fails. The diameter nibbles must be equal.
    values = (b.Flags() & qual) == qual && (a.Flags() & 0x0F) == (b.Flags() & 0x0F);
    if (values) {
      // Compares the program bytes that the kind takes from the material. Byte 25 is left out of
      // the second set, and GetPartMaterial does not restore it either.
      if (kind == kKindIPuls && (a.CharType() & 0x10)) values = same({29, 30});
      else if ((kind == kKindUPuls && (a.CharType() & 0x20)) ||
               (IsPulseGroup(kind) && (a.CharType() & 0x40)))
        values = same({23, 24, 26, 27, 28});
      else values = same({8, 9, 10, 11, 12, 13});
    }
    if (values) values = same({14, 15});
    if (values && (kind == kKindIPuls || kind == kKindUPuls || IsPulseGroup(kind))) {
      // Differences in bytes not listed for a kind do not prevent a match; byte 18, for instance,
      // counts only for kKindIPuls.
      values = same({17, 19, 20});
      if (values && (kind == kKindIPuls || kind == kKindUPuls)) values = same({16});
      if (values && kind == kKindIPuls) values = same({18});
      if (values && IsPulseGroup(kind)) values = same({21});
    }
  } else {
    values = same({8, 9, 10, 11, 12, 13, 14});
  }
  if (!values) return 0;
  return sameName ? 2 : 1;
}

bool FindMaterialInTable(int kind, const CPartTables& tables, MaterialRecord* m, int* index) {
  int firstSameValues = -1;
  for (size_t i = 0; i < tables.materials.size(); ++i) {
    const int rating = CompareMaterials(kind, *m, tables.materials[i]);
    if (rating == 2) {
      *m = tables.materials[i];
      *index = int(i);
      return true;
    }
    // The search goes on after a match by values, since a later entry may also have the right
    // name. Among several such matches the first wins.
    if (rating == 1 && firstSameValues < 0) firstSameValues = int(i);
  }
  // Here only the index is reported; the caller's record keeps its own name and bytes. After a
  // full match it is replaced by the table entry, and without a match the index is 127.
  if (firstSameValues >= 0) {
    *index = firstSameValues;
    return true;
  }
  *index = 127;
  return false;
}

bool GetPartMaterial(const PartRecord& part, const CPartTables& tables, MaterialRecord* out,
                     int* indexOut) {
  if (!out) return false;
  MaterialRecord m;  // zero-filled
  const int kind = part.Kind();
  int index = 127;
  if (IsTigKind(kind)) {
    m.SetBytes(0, part.Bytes(0, 8), 8);
    index = part.U8(kOffMaterialIndex);
  } else {
    m.SetBytes(0, part.Bytes(136, 8), 8);
    m.SetBytes(8, part.Bytes(1, 6), 6);
    if (part.HasMode(0x40)) {
      index = part.U8(kOffMaterialIndex);
      m.SetBytes(14, part.Bytes(151, 9), 9);
      const int ct = part.U8(kOffCharType);
      if (ct != kNoCharacteristic) {
        const int flags = part.U8(kOffMaterialFlags);
        // Undoes the choice of program bytes made in ApplyMaterialToPart. The masks keep the
        // diameter nibble and the qualifications belonging to the branch, so CompareMaterials
        // demands no others: for kKindIPuls, 0x33 becomes 0x23 and still matches an entry with
        // 0x33.
        if (kind == kKindIPuls && (ct & 0x10)) {
          m.SetU8(8, 0);
          m.SetU8(9, 0);
          m.SetU8(31, uint8_t(flags & 0x2F));
          m.SetU8(29, part.U8(1));
          m.SetU8(30, part.U8(2));
        } else if ((kind == kKindUPuls && (ct & 0x20)) || (IsPulseGroup(kind) && (ct & 0x40))) {
          m.Fill(8, 6, 0);
          m.SetU8(31, uint8_t(flags & 0xCF));
          m.SetU8(23, part.U8(1));
          m.SetU8(24, part.U8(2));
          m.SetU8(26, part.U8(4));
          m.SetU8(27, part.U8(5));
          m.SetU8(28, part.U8(6));
        } else {
          m.SetU8(31, uint8_t(flags & 0x1F));
        }
      }
    } else {
      // No table material: the entry's material bytes are the part's values rescaled to 1.0 mm.
      const CDiameterTable t = BuildDiameterTable(part);
      // Inverse of kSource in BuildDiameterTable: entry i names the row that feeds material byte
      // 14 + i. Rows 1 and 5 share one source byte there, and row 5 supplies it here.
      const int rows[8] = {4, 0, 2, 3, 6, 7, 5, 8};
      for (int i = 0; i < 8; ++i) m.SetU8(14 + i, ToByte(t.value[rows[i]][2]));
    }
  }
  const bool found = FindMaterialInTable(kind, tables, &m, &index);
  *out = m;
  if (indexOut) *indexOut = index;
  return found;
}

bool ApplyCharacteristicToPart(PartRecord& p, const CharacteristicRecord& r,
                               const CPartTables& tables) {
  if (!IsCharacteristicUsable(p, r)) return false;
  const int index = FindCharacteristicIndex(tables, r);
  if (index < 0) return false;
  const int kind = p.Kind();
  p.Fill(1, 6, 0);
  p.SetU8(1, uint8_t(index));
  // The bit is only set here, not cleared, so a part that already had it also takes the second
  // pair of start values below.
  if (r.CurveType() == 2 || kind == kKindSoftWeld || kind == kKindRpvZ) p.SetBits(kOffModeFlags, 0x04);
  if (p.HasMode(0x04)) {
    p.SetU8(7, r.U8(28));
    p.SetU8(13, r.U8(29));
  } else {
    p.SetU8(7, r.U8(14));
    p.SetU8(13, r.U8(15));
  }
  p.SetU8(kOffWireDiameter, r.Diameter());
  // Gas indexes 8 and 9 have no code in the gas list: the part keeps its gas then.
  if (IsGasIndexUsable(r.GasIndex())) {
    p.SetU8(kOffGasIndex, r.GasIndex());
    p.SetU8(kOffGasCode, kGasCodes[r.GasIndex()]);
    p.SetBytes(128, QByteArrayView(kGasNames[r.GasIndex()], 8), 8);
  }
  p.SetU8(151, r.U8(0));
  p.SetU8(152, r.U8(9));
  p.SetU8(153, r.U8(10));
  p.SetU8(154, r.U8(11));
  p.Fill(155, 4, 0);
  p.SetU8(kOffCharType, r.U8(0));
  p.SetU8(kOffMaterialIndex, 0);
  // Overwrites the whole flag byte, so the kind bit can only be added afterwards, in the switch.
  // Diameter 12 is stored as 5.
  p.SetU8(kOffMaterialFlags, uint8_t((r.Diameter() - 7) & 15));
  p.SetBytes(136, r.Name(), 8);
  for (int i = 0; i < 7; ++i) p.SetU8(144 + i, uint8_t(30 + 10 * i));
  // Built after the characteristic's values are in the part, because the curve values below are
  // derived from them.
  const CDerivedValues d(p, tables);
  if (p.OperationMode() == 2 && p.HasMode(0x01)) {
    for (int s = 1; s <= 7; ++s) p.SetU8(55 + s, ToByte(d.Curve(64, s)));
  } else if (p.OperationMode() == 3) {
    p.SetU8(56, 45);
    for (int i = 0; i < 6; ++i) p.SetU8(57 + i, uint8_t(60 + 15 * i));
  }
  p.SetU8(64, 0);
  p.Fill(68, 3, 0);
  // Selects by the characteristic's kind, not the part's, so kKindSoftWeld and kKindRpvZ parts
  // using a kKindKfPuls curve arrive in that case and are told apart inside it.
  switch (r.PartKind()) {
    case kKindIPuls:
      p.SetU8(8, 0);
      p.SetU8(9, r.U8(18));
      p.SetU8(10, r.U8(19));
      // 125 is the raw value that signed types such as (v-125)/5 show as 0.
      for (int o : {24, 72, 80, 88}) Set7(p, o, 125);
      p.SetBits(kOffMaterialFlags, 0x20);
      break;
    case kKindMigMag:
    case kKindMagCo2:
      p.SetU8(8, r.U8(16));
      p.SetU8(9, r.U8(18));
      p.SetU8(10, r.U8(19));
      p.SetU8(80, r.U8(17));
      p.Fill(81, 6, 0);
      Set7(p, 24, 125);
      for (int o : {72, 88, 168}) Set7(p, o, 0);
      p.SetBits(kOffMaterialFlags, 0x10);
      break;
    case kKindUPuls:
      p.SetU8(8, 0);
      p.SetU8(9, r.U8(18));
      p.SetU8(10, r.U8(19));
      p.SetU8(80, r.U8(17));
      p.Fill(81, 6, 0);
      for (int o : {24, 72, 88, 168}) Set7(p, o, 125);
      p.SetBits(kOffMaterialFlags, 0x40);
      break;
    case kKindKfPuls:
      p.SetU8(8, 0);
      if (kind == kKindSoftWeld || kind == kKindRpvZ) {
        p.SetU8(9, 15);
        p.SetBits(kOffModeFlags, 0x08);
        p.SetU8(10, r.U8(19));
        p.SetU8(112, 9);
      } else {
        p.SetU8(9, r.U8(18));
        p.SetU8(10, r.U8(19));
      }
      for (int o : {24, 72, 80, 88, 168}) Set7(p, o, 125);
      p.SetBits(kOffMaterialFlags, 0x80);
      break;
    default:
      return true;
  }
  p.SetBits(kOffModeFlags, 0x40);
  return true;
}

// Drops one lowest and one highest value so that a single outlying step does not shift the result.
// For five times 125 plus 0 and 255 the sum is 880, and (880 - 0 - 255) / 5 gives 125. Division
// truncates.
int TrimmedMean(const uint8_t* v, int n) {
  if (n <= 0) return 0;
  int sum = 0, lo = 255, hi = 0;
  for (int i = 0; i < n; ++i) {
    sum += v[i];
    lo = std::min<int>(lo, v[i]);
    hi = std::max<int>(hi, v[i]);
  }
  // Fewer than four values are averaged untrimmed, which also keeps the divisor below from
  // reaching 0.
  if (n < 4) return sum / n;
  return (sum - lo - hi) / (n - 2);
}

CDiameterTable BuildDiameterTable(const PartRecord& p) {
  CDiameterTable t;
  if (p.HasMode(0x40)) {
    static constexpr int kSource[9] = {152, 157, 153, 154, 151, 157, 155, 156, 158};
    // A characteristic with a diameter nibble applies to one wire only, so its values go unscaled
    // into all six columns.
    const bool fixed = p.U8(kOffCharType) != kNoCharacteristic && (p.U8(kOffMaterialFlags) & 0x0F);
    for (int k = 0; k < 9; ++k) {
      const int mb = p.U8(kSource[k]);
      for (int j = 0; j < 6; ++j) {
        int v = fixed ? mb : RoundFixed8(DiameterFactor(k, j) * mb);
        // The lowest bit of row 0 is taken from the stored byte, not from the scaling: a scaled 87
        // becomes 86 when byte 152 is even and stays 87 when it is odd.
        if (k == 0 && !fixed) v = (v & ~1) | (p.U8(152) & 1);
        t.value[k][j] = v;
      }
    }
    return t;
  }
  const int kind = p.Kind();
  const int own = GetDiameterIndex(p.U8(kOffWireDiameter));
  int current[9] = {};
  current[0] = p.U8(7);
  current[1] = p.U8(8);
  if (kind == kKindIPuls || kind == kKindUPuls) current[2] = p.U8(9);
  if (kind == kKindIPuls || kind == kKindUPuls || IsPulseGroup(kind)) current[3] = p.U8(10);
  current[4] = p.U8(13);
  current[5] = TrimmedMean(p.data() + 72, 7);
  if (kind == kKindIPuls) current[6] = TrimmedMean(p.data() + 80, 7);
  current[7] = TrimmedMean(p.data() + 88, 7);
  if (kind == kKindUPuls || kind == kKindKfPuls || kind == kKindSoftWeld)
    current[8] = TrimmedMean(p.data() + 24, 7);
  else if (kind == kKindRpvZ)
    current[8] = 250;
  // Multiplies before dividing to keep precision in integers. In the column of the part's own
  // diameter the factors cancel and the value comes back unchanged.
  for (int k = 0; k < 9; ++k)
    for (int j = 0; j < 6; ++j)
      t.value[k][j] = current[k] * DiameterFactor(k, j) / DiameterFactor(k, own);
  return t;
}

bool ApplyWireDiameter(PartRecord& p, const CPartTables& tables) {
  const int kind = p.Kind();
  if (IsTigKind(kind)) return true;
  if (!IsPartKind(kind)) return false;
  // The table is complete before the first write, because the writes below change bytes it may be
  // built from.
  const CDiameterTable t = BuildDiameterTable(p);
  const int j = GetDiameterIndex(p.U8(kOffWireDiameter));
  // Scaled values can exceed a byte (a 1.6 mm column grows by up to 550/256): they are
  // limited to 255 rather than wrapped round.
  auto v = [&](int row) { return ToByte(t.value[row][j]); };
  p.SetU8(7, v(0));
  p.SetU8(8, v(1));
  p.SetU8(13, v(4));
  if (kind == kKindKfPuls) p.SetU8(9, 0);
  if (kind == kKindSoftWeld) p.SetBits(kOffModeFlags, 0x08);
  if (kind == kKindRpvZ) p.ClearBits(kOffModeFlags, 0x08);
  // These fixed values replace the scaled ones written above, so the order matters.
  if (kind == kKindSoftWeld || kind == kKindRpvZ || p.HasMode(0x04)) {
    p.SetU8(13, 5);
    p.SetU8(7, 70);
  }
  if (kind == kKindIPuls || kind == kKindUPuls) p.SetU8(9, v(2));
  if (kind == kKindIPuls || kind == kKindUPuls || IsPulseGroup(kind)) {
    p.SetU8(10, v(3));
    Set7(p, 72, v(5));
    if (kind != kKindUPuls) Set7(p, 80, v(6));
    if (kind == kKindUPuls || kind == kKindKfPuls || kind == kKindSoftWeld) Set7(p, 24, v(8));
    if (kind == kKindRpvZ) Set7(p, 24, 2);
    Set7(p, 88, v(7));
  }
  if (kind <= kKindMagCo2) {
    Set7(p, 24, 125);
    if (p.HasMode(0x08)) {
      const CDerivedValues d(p, tables);
      uint8_t autoChar[7];
      // All seven results are collected before any is stored, so no step is calculated from bytes
      // 168-174 that are already overwritten.
      for (int s = 1; s <= 7; ++s) autoChar[s - 1] = uint8_t(d.AutoCharacteristic(s));
      for (int s = 1; s <= 7; ++s) p.SetU8(167 + s, autoChar[s - 1]);
    }
  }
  p.SetBits(kOffFlags123, 0x0C);
  const int ct = p.U8(kOffCharType);
  if (kind == kKindSoftWeld || kind == kKindRpvZ ||
      ((kind == kKindUPuls || kind == kKindKfPuls) && ct == kNoCharacteristic))
    p.ClearBits(kOffFlags123, 0x04);
  if (ct == kNoCharacteristic) return true;
  // Neutral values replace the scaled ones written to 88-94 above, so this has to stay at the end.
  if (kind == kKindIPuls && (ct & 0x10)) {
    Set7(p, 88, 125);
  } else if ((kind == kKindUPuls && (ct & 0x20)) || (IsPulseGroup(kind) && (ct & 0x40))) {
    Set7(p, 88, 125);
    Set7(p, 168, 125);
  }
  return true;
}
