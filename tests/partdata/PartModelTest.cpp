// The part model: loading, the consistency rules, comparison, change state and storing.
#include "PartFixtures.h"
#include "partdata/SchweissDaten.h"

#include <functional>

// Loads fixture records into a SchweissDaten model and checks what loading, editing, comparing and
// storing make of their bytes. A typical test copies a fixture, alters a few bytes, passes it to
// SetPart, SetDeviceData or SetMaterialData and reads the adjusted copy through Record(). Other
// checks run NormalizePart, NormalizeDeviceData or ComparePartRecords directly on raw buffers. A
// CScopedPartEnv is set up ahead of any model; it gathers the messages raised by normalising in
// `flashes` and can bring material tables. User edits are written through MutableRecord(),
// followed by OnCellChanged() where the model has to react to the new value.
TEST(PartModel, LoadingRulesForKindsAndBlocks) {
  CScopedPartEnv env;
  SchweissDaten m;
  EXPECT_EQ(m.Kind(), kKindEmpty);
  EXPECT_EQ(m.RowCount(), 0);

  PartRecord tig = FixtureRecord(3);
  // 0x18 has the pulse bit 0x10 but not the AC bit 0x80, so the kind changes from 3 to pulse.
  // SetPart writes the new kind into the caller's buffer too, which is why it needs a writable
  // record.
  tig[39] = 0x10 | 0x08;  // pulse bit on a DC record
  m.SetPart(tig.data());
  EXPECT_EQ(m.Kind(), kKindTigPuls);
  EXPECT_EQ(tig.Kind(), kKindTigPuls) << "the caller's byte 14 follows";
  EXPECT_GT(m.RowCount(), 0);

  PartRecord bad = FixtureRecord(1);
  // Kind 10 is not accepted. The model does not keep the TIG part loaded before: kind, rows and
  // bytes all go back to the empty state.
  bad[14] = 10;
  m.SetPart(bad.data());
  EXPECT_EQ(m.Kind(), kKindEmpty);
  EXPECT_EQ(m.RowCount(), 0);
  EXPECT_TRUE(m.Record() == PartRecord()) << "all 0xFF";

  const PartRecord device = FixtureRecord(248);
  m.SetDeviceData(device.data());
  EXPECT_EQ(m.Kind(), kKindDeviceData);
  // A null pointer is a valid argument here and unloads the device data.
  m.SetDeviceData(nullptr);
  EXPECT_EQ(m.Kind(), kKindEmpty);

  const QByteArray entry = ReadFixtureBytes("kind249.bin").left(32);
  // An entry needs its full 32 bytes; 31 are refused. After a good load the rest of the 256-byte
  // record is filled with 0xFF from byte 32 on.
  EXPECT_FALSE(m.SetMaterialData(reinterpret_cast<const uint8_t*>(entry.data()), 31));
  ASSERT_TRUE(m.SetMaterialData(reinterpret_cast<const uint8_t*>(entry.data()), 32));
  EXPECT_EQ(m.Kind(), kKindMaterial);
  EXPECT_EQ(m.Record().Bytes(0, 32), entry);
  EXPECT_EQ(m.Record()[32], 0xFF);
}

TEST(PartModel, GetPartCopiesTheRecordAndNothingMore) {
  CScopedPartEnv env;
  SchweissDaten m;
  PartRecord p = FixtureRecord(0);
  m.SetPart(p.data());
  uint8_t small[255];
  // One byte short of a record is refused rather than filled in part. A larger buffer is accepted,
  // and its bytes from 256 on must keep their 0xAB pattern.
  EXPECT_FALSE(m.GetPart(small, 255));
  std::vector<uint8_t> big(300, 0xAB);
  ASSERT_TRUE(m.GetPart(big.data(), int(big.size())));
  EXPECT_EQ(0, std::memcmp(big.data(), m.Record().data(), 256));
  for (size_t i = 256; i < big.size(); ++i) ASSERT_EQ(big[i], 0xAB) << "byte " << i << " overwritten";
}

namespace {

// One normalising rule: `edit` changes the fixture before the load, `check` sees the model's
// record after it, and `flashes` is the exact, ordered list of messages. An empty list demands
// that the rule works silently.
struct NormCase {
  const char* name;
  int kind;
  bool limited;
  std::function<void(PartRecord&)> edit;
  std::function<void(const PartRecord&)> check;
  QStringList flashes;
};

}  // namespace

TEST(PartModel, NormalizeRules) {
  // Bytes 40 to 46 hold the next program of P1 to P7: a step number, 0 for Extern or 8 for End. So
  // r[42] = 3 is P3 pointing at itself. Byte 167 is the mask of active steps with P1 in bit 0:
  // when P1 runs into P5, a mask of 0x03 has to grow to 0x1F, steps 1 to 5. Cases about other
  // bytes often fill 40 to 46 with 8, so that no chain rule interferes.
  const NormCase cases[] = {
      {"a step that loops into itself goes to Extern", 0, false,
       [](PartRecord& r) { r[42] = 3; },
       [](const PartRecord& r) { EXPECT_EQ(r[42], 0); },
       {QStringLiteral("P3 looped in itself and was set to EXTERN")}},
      {"Extern after P2 in angle mode becomes End", 0, false,
       [](PartRecord& r) { r[15] = 3; r.Fill(40, 7, 8); r[40] = 2; r[41] = 0; },
       [](const PartRecord& r) { EXPECT_EQ(r[41], 8); },
       {QStringLiteral("EXTERN is an invalid next Program in operation mode ANGLE. P2 was set to END.")}},
      {"a step run after an active one is activated with the steps below it", 0, false,
       [](PartRecord& r) { r[40] = 5; r[167] = 0x03; },
       [](const PartRecord& r) { EXPECT_EQ(r[167], 0x1F); },
       {QStringLiteral("P5 runs after P1 and must not be deactivated!"),
        QStringLiteral("P3 runs after P2 and must not be deactivated!")}},
      {"limited controller keeps steps 1-4", 0, true,
       [](PartRecord& r) { r[167] = 0x7F; r.Fill(40, 7, 8); },
       [](const PartRecord& r) { EXPECT_EQ(r[167], 0x0F); },
       {}},
      {"steps 1 and 2 are always active", 1, false,
       [](PartRecord& r) { r[167] = 0; r[41] = 8; },
       [](const PartRecord& r) { EXPECT_EQ(r[167], 0x03); },
       {}},
      {"old firmware record gets today's defaults", 0, false,
       [](PartRecord& r) { r[175] = 0x41; r[119] = 0x12; r[112] = 0; r[96] = 4; r[63] = 0; r[111] = 1;
                           r[64] = 9; r[159] = 0x10; r[123] = 0xFF; r.Fill(40, 7, 8); },
       [](const PartRecord& r) {
         // The fixture has P1 to P3 active (0x07); this load switches on all seven steps.
         EXPECT_EQ(r[167], 0x7F);
         EXPECT_EQ(r[119], 0x7E);  // 0xFF, then the kind-0 mask 0x7E
         EXPECT_EQ(r[112], 0);
         EXPECT_EQ(r[96], 0x7E);   // 0xFF masked
         EXPECT_EQ(r[63], 0);
         // Bit 0 survives here, unlike in bytes 96 and 119, where the mask 0x7E removes it.
         EXPECT_EQ(r[111], 0x7F);
         EXPECT_EQ(r[64], 0);
         // The edit leaves byte 65 alone; its 5 comes with the reset of byte 64 from 9 to 0.
         EXPECT_EQ(r[65], 5);
         EXPECT_EQ(r[159], 138);
         // The edit stored 0x41; neither of its two bits survives, and 0x80 is set instead.
         EXPECT_EQ(r[175], 0x80);
         EXPECT_EQ(r[123], 0xFC);  // 0xE4 kept, then 0x10 and 0x04 | 0x08 of the later steps
       },
       {}},
      {"CV mode: no pulse switch bits, P1 runs into P2", 0, false,
       [](PartRecord& r) { r[15] = 1; r[175] |= 0x03; r[40] = 8; r[123] |= 0x02; },
       [](const PartRecord& r) { EXPECT_EQ(r[175] & 0x03, 0); EXPECT_EQ(r[40], 2); EXPECT_EQ(r[123] & 0x02, 0); },
       {}},
      {"laser hybrid clears the 16-bit field at 236", 0, false,
       [](PartRecord& r) { r[123] |= 0x40; r[236] = 'x'; r[237] = 'y'; },
       [](const PartRecord& r) { EXPECT_EQ(r.U16(236), 0); },
       {}},
      {"softWELD forces start sequence and drops slopes", 8, false,
       [](PartRecord& r) { r[175] |= 0x22; r[123] |= 0x46; },
       [](const PartRecord& r) { EXPECT_EQ(r[175] & 0x26, 0x04); EXPECT_EQ(r[123] & 0x46, 0); },
       {}},
      {"softWELD step without pulse runs on base values", 8, false,
       [](PartRecord& r) { r[73] = 0; r[145] = 255; },
       [](const PartRecord& r) { EXPECT_EQ(r[25], 250); EXPECT_EQ(r[169], 10); EXPECT_EQ(r[145], 250); },
       {}},
      {"TIG in Extern mode clears next programs and durations", 3, false,
       [](PartRecord& r) { r[15] = 2; },
       [](const PartRecord& r) {
         for (int o = 40; o < 47; ++o) EXPECT_EQ(r[o], 0);
         // Step 1 keeps its duration in Extern mode; those of steps 2 to 7, in bytes 33 to 38,
         // drop to 0.
         EXPECT_EQ(r[32], 10);
         for (int o = 33; o < 39; ++o) EXPECT_EQ(r[o], 0);
       },
       {}},
      {"value rows are clamped to their range", 0, false,
       [](PartRecord& r) { r[120] = 0; r[79] = 251; r[18] = 255; },
       [](const PartRecord& r) { EXPECT_EQ(r[120], 1); EXPECT_EQ(r[79], 250); EXPECT_EQ(r[18], 250); },
       {}},
      {"hidden rows are not clamped", 0, false,
       [](PartRecord& r) { r[163] = 0; r[19] = 255; },
       [](const PartRecord& r) { EXPECT_EQ(r[163], 0); EXPECT_EQ(r[19], 255); },
       {}},
      {"shown once pulse controlled", 0, false,
       [](PartRecord& r) { r[163] = 0; r[175] |= 0x10; },
       [](const PartRecord& r) { EXPECT_EQ(r[163], 1); },
       {}},
      {"16-bit rows clamp the whole value", 0, false,
       [](PartRecord& r) { r[123] |= 0x40; r.SetU16(252, 5000); },
       [](const PartRecord& r) { EXPECT_EQ(r.U16(252), 1000); },
       {}},
      {"reverse without pulse time is limited to 32", 0, false,
       [](PartRecord& r) { r[73] = 0; r[114] = 200; },
       [](const PartRecord& r) { EXPECT_EQ(r[114], 32); },
       {}},
      {"reverse with pulse time takes the row's range", 0, false,
       [](PartRecord& r) { r[114] = 200; },
       [](const PartRecord& r) { EXPECT_EQ(r[114], 14); },
       {}},
  };
  for (const NormCase& c : cases) {
    // A new environment and a new fixture per case, so that neither messages nor edited bytes
    // carry over into the next one.
    CScopedPartEnv env;
    PartRecord r = FixtureRecord(c.kind);
    c.edit(r);
    SchweissDaten m;
    m.SetPart(r.data(), c.limited);
    // The check lambdas give no message of their own; the trace adds the case name to their
    // failures.
    SCOPED_TRACE(c.name);
    c.check(m.Record());
    EXPECT_EQ(env.flashes, c.flashes);
  }
}

TEST(PartModel, AcBalanceBands) {
  // The controllers refuse AC balances in two bands: they snap to the nearest allowed value.
  const std::pair<int, int> bands[] = {{0, 0},     {25, 0},    {26, 50},   {49, 50},  {50, 50},
                                       {200, 200}, {201, 200}, {224, 200}, {225, 250}, {255, 250}};
  // Between 50 and 200 the value stays. The two midpoints go outwards: 25 is as near to 0 as to 50
  // and becomes 0, while 225 is as near to 200 as to 250 and becomes 250. 255 lies above the range
  // and also ends at 250.
  for (auto [in, out] : bands) {
    CScopedPartEnv env;
    PartRecord r = FixtureRecord(7);
    r[144] = uint8_t(in);
    SchweissDaten m;
    m.SetPart(r.data());
    EXPECT_EQ(m.Record()[144], out) << in;
  }
}

TEST(PartModel, DeviceDataAndMaterialRules) {
  CScopedPartEnv env;
  PartRecord dev = FixtureRecord(248);
  // Setting more bits than the rules allow shows the masks: 0xFF comes back as 0x17 in byte 6 and
  // as 0x01 in byte 3. In byte 5, 0x7F keeps bit 0x01 and gains 0x80, giving 0x81.
  dev[6] = 0xFF;
  dev[3] = 0xFF;
  dev[5] = 0x7F;
  dev[2] = 0;
  dev[123] = 'A';  // a letter of a text field: must not touch the version fields at 236
  // 'A' is 0x41 and so contains 0x40, the bit that in a part record clears the 16-bit field at
  // 236. Reading 16 bits at 235 covers byte 236, so that part rule running on device data would
  // show up here.
  const uint16_t version = dev.U16(235);
  // Index 11 lies past a list of nine entries and is cut to the last index, 8.
  dev[226] = 11;
  NormalizeDeviceData(dev.data());
  EXPECT_EQ(dev[6], 0x17);
  EXPECT_EQ(dev[3], 0x01);
  EXPECT_EQ(dev[5], 0x81);
  EXPECT_EQ(dev[2], 1);
  EXPECT_EQ(dev.U16(235), version);
  EXPECT_EQ(dev[226], 8) << "language list of nine with flags2 0x02";

  struct Case {
    uint8_t b22, b31, want22;
  } cases[] = {{0x80, 0xF3, 138}, {0x70, 0x10, 0x00}, {0x70, 0xF0, 0x70}, {0x70, 0x20, 0x10}, {138, 0, 138}};
  // In the three cases with b22 = 0x70 the result equals b22 & (b31 >> 1): 0x20 >> 1 leaves 0x10,
  // 0x10 >> 1 leaves nothing, and 0xF0 >> 1 keeps all of 0x70. The value 138 stays even when b31
  // is 0.
  for (const Case& c : cases) {
    // The fixture bytes are a temporary that ends with this statement, so the entry has to be
    // built from them in the same expression.
    MaterialRecord m = MaterialRecord::FromBytes(std::span<const uint8_t>(
        reinterpret_cast<const uint8_t*>(ReadFixtureBytes("kind249.bin").constData()), 32));
    m[22] = c.b22;
    m[31] = c.b31;
    SchweissDaten model;
    model.SetMaterialData(m.data());
    EXPECT_EQ(model.Record()[22], c.want22) << int(c.b22) << "/" << int(c.b31);
  }
}

TEST(PartModel, ReadOnlyObjectsAreNotNormalised) {
  CScopedPartEnv env;
  PartRecord r = FixtureRecord(0);
  // A self-loop and a gas pre flow below its minimum: an ordinary load would change both bytes, so
  // the equality below proves that no rule ran.
  r[42] = 3;
  r[120] = 0;
  SchweissDaten m;
  m.SetPart(r.data(), false, false, true);
  EXPECT_TRUE(m.Record() == r);
  bool globalReadOnly = true;
  // The next SetPart gets no read-only argument; the state then comes from this source alone.
  CPartEnvironment::Get().SetGlobalReadOnlySource([&] { return globalReadOnly; });
  m.SetPart(r.data());
  EXPECT_TRUE(m.IsReadOnly());
  EXPECT_TRUE(m.Record() == r);
  EXPECT_TRUE(env.flashes.isEmpty());
}

TEST(PartModel, ComparePartRecordsCountsOnlyVisibleCells) {
  CScopedPartEnv env;
  const PartRecord a = FixtureRecord(0);
  struct Case {
    const char* name;
    int offset;
    bool differs;
  } cases[] = {
      {"visible gas pre flow", 120, true},
      {"stop-after hidden without pulse control", 163, false},
      {"wire feed of inactive step 5", 20, false},
      {"wire feed of step 3", 18, true},
      {"name", 180, true},
      {"byte no row shows", 200, false},
  };
  for (const Case& c : cases) {
    PartRecord b = a;
    b[c.offset] ^= 0x01;
    EXPECT_EQ(ComparePartRecords(a.data(), b.data()), c.differs) << c.name;
  }
  EXPECT_FALSE(ComparePartRecords(a.data(), a.data()));
  PartRecord ac = FixtureRecord(3);
  // After SyncTigKind the copy has kind 7 while `ac` still says 3. The raw bytes differ, yet the
  // comparison must treat both as the same part.
  ac[39] |= 0x80;  // says DC, is AC: the same part as the kind-7 record
  PartRecord ac7 = ac;
  SyncTigKind(ac7);
  EXPECT_FALSE(ComparePartRecords(ac.data(), ac7.data()));

  PartRecord d1 = FixtureRecord(248), d2 = d1;
  // The same offset 200 did not count for the part above, since no row shows it.
  d2[200] ^= 1;
  EXPECT_TRUE(ComparePartRecords(d1.data(), d2.data())) << "device data compares every byte";
}

TEST(PartModel, ModifiedStateApplyAndCancel) {
  CScopedPartEnv env;
  CRecordingHost host;
  SchweissDaten m(&host);
  PartRecord r = FixtureRecord(0);
  m.SetPart(r.data());
  EXPECT_FALSE(m.IsModified()) << "no reference record";
  // The reference is taken from the loaded record, not from `r`, so that nothing the load may have
  // adjusted counts as a change.
  const PartRecord loaded = m.Record();
  ASSERT_TRUE(m.SetOriginal(loaded.data()));
  EXPECT_FALSE(m.IsModified());

  // The backup has to be taken before the edit; CancelEdit returns to it.
  m.SaveEditBackup();
  m.MutableRecord()[120] = 99;
  EXPECT_TRUE(m.IsModified());
  m.CancelEdit();
  EXPECT_FALSE(m.IsModified());

  m.MutableRecord()[120] = 99;
  // A refused store must leave the reference at the old value, so the edit still counts as open
  // and can be applied again. Once the host accepts, the reference moves to 99 and the model is
  // unmodified.
  host.acceptStore = false;
  EXPECT_FALSE(m.ApplyChanges());
  EXPECT_EQ((*m.Reference())[120], loaded[120]) << "refused: reference kept";
  host.acceptStore = true;
  EXPECT_TRUE(m.ApplyChanges());
  EXPECT_EQ(host.stored[120], 99);
  EXPECT_FALSE(m.IsModified());

  SchweissDaten orphan;
  orphan.SetPart(r.data());
  orphan.SetOriginal(r.data());
  EXPECT_FALSE(orphan.ApplyChanges()) << "no container to store into";

  uint8_t out[256];
  // Hands out the reference and drops it, so a second call has nothing to give. The 99 confirms
  // that ApplyChanges had renewed it.
  EXPECT_TRUE(m.FreeOriginal(out));
  EXPECT_EQ(out[120], 99);
  EXPECT_FALSE(m.FreeOriginal(out));

  const PartRecord dev = FixtureRecord(248);
  // No SetOriginal follows: the reference was just released, and device data brings its own copy
  // to compare with.
  m.SetDeviceData(dev.data());
  EXPECT_FALSE(m.IsModified());
  m.MutableRecord()[50] ^= 1;
  EXPECT_TRUE(m.IsModified()) << "device data against the load copy";
}

// What loading adjusts (ranges, flags) is adjusted for the view only: a fresh load of a
// device block or a part that the rules change is not modified, the adjusted cells carry the
// mark, and the record to store is the one given with only the bytes the user's edit changed.
TEST(PartModel, LoadAdjustmentsStayInTheView) {
  CScopedPartEnv env;
  CRecordingHost host;
  SchweissDaten m(&host);
  PartRecord dev = FixtureRecord(248);
  dev[5] = 0x01;  // the rules set 0x80 here
  dev[2] = 0;     // and make this 1
  m.SetDeviceData(dev.data());
  EXPECT_EQ(m.Record()[5], 0x81);
  EXPECT_FALSE(m.IsModified());
  EXPECT_TRUE(m.RecordToStore() == dev);
  m.MutableRecord()[50] ^= 1;
  EXPECT_TRUE(m.IsModified());
  PartRecord expected = dev;
  expected[50] ^= 1;
  // Bytes 2 and 5 must still be 0 and 0x01 here although the view shows 1 and 0x81.
  EXPECT_TRUE(m.RecordToStore() == expected) << "only the edited byte";

  // A part with a value below the range of a shown cell.
  PartRecord part = FixtureRecord(1);
  m.SetPart(part.data());
  int row = -1;
  // Looks for the first editable, undimmed value row with a byte behind it and a lower limit
  // (arg1) of at least 2, so that a stored 0 is sure to be below its range. This first load serves
  // just to get the rows.
  for (int i = 0; i < m.RowCount() && row < 0; ++i) {
    const ParamDesc& d = m.Row(i);
    const uint32_t f = m.GetCellFlags(i);
    const bool range = (d.type >= kPtCount && d.type <= kPtPercent2) || (d.type >= 31 && d.type <= 35);
    if (range && (d.flags & kPfValue) && d.offset != kNoOffset && d.arg1 >= 2 && (f & kCellEditable) &&
        !(f & kCellDimmed))
      row = i;
  }
  ASSERT_GE(row, 0);
  const int o = m.Row(row).offset;
  part[o] = 0;
  m.SetPart(part.data());
  EXPECT_EQ(m.Record()[o], m.Row(row).arg1);
  EXPECT_TRUE(m.GetCellFlags(row) & kCellAdjusted);
  EXPECT_TRUE(m.RecordToStore() == part);
  // Set by the user, the cell is no longer "adjusted" and its new value is stored.
  m.MutableRecord()[o] = uint8_t(m.Row(row).arg1 + 1);
  // Called after the write: it takes the "adjusted" mark off the cell, and from then on the edited
  // value goes into the record to store instead of the original 0.
  m.OnCellChanged(row);
  EXPECT_FALSE(m.GetCellFlags(row) & kCellAdjusted);
  EXPECT_EQ(m.RecordToStore()[o], m.Row(row).arg1 + 1);
}

TEST(PartModel, OperationModeChangeRewritesTheProgramChain) {
  CScopedPartEnv env;
  SchweissDaten m;
  PartRecord r = FixtureRecord(0);
  r[42] = 0;
  r[43] = 0;
  m.SetPart(r.data());
  int modeRow = -1;
  for (int i = 0; i < m.RowCount(); ++i)
    if (m.Row(i).offset == kOffOperationMode) modeRow = i;
  ASSERT_GE(modeRow, 0);

  // Mode 3 is Angle and mode 2, used further down, is Extern. The byte is written first;
  // OnCellChanged then rewrites the chain to suit it.
  m.MutableRecord()[15] = 3;
  m.OnCellChanged(modeRow);
  // P1 -> 2 and P2 -> 3 stay, P3 (active) had Extern: P4 is off, so End; P4.. likewise.
  EXPECT_EQ(m.Record()[40], 2);
  EXPECT_EQ(m.Record()[41], 3);
  EXPECT_EQ(m.Record()[42], 8);
  // Unlike the load of an Angle part with Extern after P2, the mode change corrects the chain
  // without a message.
  EXPECT_TRUE(env.flashes.isEmpty()) << env.flashes.join('|').toStdString();

  m.MutableRecord()[15] = 2;
  m.OnCellChanged(modeRow);
  for (int o = 40; o < 47; ++o) EXPECT_EQ(m.Record()[o], 0) << o;
  for (int o = 33; o < 39; ++o) EXPECT_EQ(m.Record()[o], 0) << o;
  EXPECT_EQ(m.Record()[32], 10) << "step 1 keeps its duration";
}

TEST(PartModel, NormalizePartWorksInPlace) {
  CScopedPartEnv env;
  PartRecord r = FixtureRecord(1);
  r[120] = 0;
  NormalizePart(r.data());
  EXPECT_EQ(r[120], 1);
  PartRecord again = r;
  NormalizePart(again.data());
  EXPECT_TRUE(again == r) << "normalising twice changes nothing more";
}

TEST(PartModel, RpvZPartsCarryTheFirstMaterial) {
  // RPV-Z parts always run the first material of the table; a part naming another one (or an
  // index other than 0) gets it on load. Without a table the part is left as it is.
  MaterialRecord first;
  first.SetBytes(0, "RPVMAT", 8);
  // Each byte holds its own index, so a value found in the part tells which material byte it came
  // from: the 8 in part byte 1 is material byte 8.
  for (int i = 8; i < 14; ++i) first[i] = uint8_t(i);
  first[22] = 138;
  CPartTables tables;
  tables.materials = {first};
  {
    // The environment with the table ends with this block, so the second half runs without any
    // material.
    CScopedPartEnv env(tables);
    PartRecord r = FixtureRecord(9);
    SchweissDaten m;
    m.SetPart(r.data());
    // The six-letter name fills its eight-byte field with trailing spaces.
    EXPECT_EQ(m.Record().Bytes(136, 8), QByteArray("RPVMAT  "));
    EXPECT_EQ(m.Record()[164], 0);
    EXPECT_EQ(m.Record()[1], 8);
    EXPECT_EQ(m.Record()[175] & 0x0F, 0x04) << "start sequence on, no double wire or auto char";
  }
  {
    CScopedPartEnv env;
    PartRecord r = FixtureRecord(9);
    SchweissDaten m;
    m.SetPart(r.data());
    EXPECT_EQ(m.Record().Bytes(136, 8), QByteArray("AlMg5   "));
  }
}
