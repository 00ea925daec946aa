// The 256-byte record: field access, the TIG kind rule and the visibility chain of the
// descriptor rows.
#include "PartFixtures.h"
#include "partdata/PartVisibility.h"

#include <functional>

// Checks the raw 256-byte record and the rules that read it: bounds of the field accessors,
// agreement between the TIG kind and byte 39, and whether a descriptor row is visible. The
// visibility cases start from the fixture of a kind, apply a small edit and pass the record to
// IsRowVisible, together with a row made by Row() and a context of kind, controller limit and
// tables. They depend on the fixtures' base values, so changing a fixture can turn a case around
// without any change to the rules.
TEST(PartRecord, FieldsAreLittleEndianAndNeverReachPastTheRecord) {
  // Scenario: rows carry 16-bit offsets; a bad one must neither read nor write outside.
  PartRecord r;
  // The low byte comes first: 0x34 at 237, 0x12 at 238. The 32-bit write at 251 ends at byte 254
  // and still fits.
  r.SetU16(237, 0x1234);
  r.SetU32(251, 121);
  EXPECT_EQ(r[237], 0x34);
  EXPECT_EQ(r[238], 0x12);
  EXPECT_EQ(r.U32(251), 121u);
  EXPECT_EQ(r.U16(255), 0);   // would need byte 256
  // Needs bytes 253 to 256, one too many. The whole read gives 0; it does not return the three
  // bytes that exist.
  EXPECT_EQ(r.U32(253), 0u);
  EXPECT_EQ(r.U8(300), 0);
  // Snapshot taken after the valid writes. The out-of-range writes that follow are measured
  // against it.
  const PartRecord before = r;
  r.SetU16(255, 0);
  r.SetU8(256, 0);
  r.SetBytes(250, "ABCDEFGHIJ", 10);  // cut at the record's end
  // Six bytes fit between 250 and 255, so G to J are lost. The read asks for ten and is cut to the
  // same six.
  EXPECT_EQ(r.Bytes(250, 10), QByteArray("ABCDEF"));
  // Puts the six overwritten bytes back, so that the comparison of the whole record can reveal a
  // stray write elsewhere. fromRawData does not copy; `before` has to stay alive during the call.
  r.SetBytes(250, QByteArray::fromRawData(reinterpret_cast<const char*>(before.data()) + 250, 6), 6);
  EXPECT_TRUE(r == before);
}

TEST(PartRecord, ShortBlockLoadsWithoutReadingPastIt) {
  const QByteArray shortBlock(10, '\x01');
  const PartRecord r = PartRecord::FromBytes(shortBlock);
  EXPECT_EQ(r[9], 1);
  // Byte 9 is the last one the block supplies. From byte 10 on the record keeps 0xFF, and as the
  // kind sits at byte 14, a block this short has no kind.
  EXPECT_EQ(r[10], 0xFF);
  EXPECT_EQ(r.Kind(), 0xFF);
}

TEST(PartRecord, SyncTigKindKeepsByte39InStepWithTheKind) {
  // For kind 3 byte 39 decides: 0x80 alone makes it kind 7 and 0x10 alone kind 6, while both
  // together contradict each other, so 0x93 is reduced to 0x03 and the kind stays. For kinds 6 and
  // 7 the kind decides and the byte follows: kind 7 with 0x11 gains 0x80 and loses 0x10, which
  // gives 0x81.
  struct Case {
    const char* name;
    uint8_t kind, b39, wantKind, want39;
  } cases[] = {
      {"kind 3 with AC bit becomes AC", 3, 0x81, 7, 0x81},
      {"kind 3 with pulse bit becomes pulse", 3, 0x12, 6, 0x12},
      {"kind 3 with both bits stays DC, bits cleared", 3, 0x93, 3, 0x03},
      {"kind 7 gains 0x80 loses 0x10", 7, 0x11, 7, 0x81},
      {"kind 6 gains 0x10 loses 0x80", 6, 0x80, 6, 0x10},
      {"MIG part untouched", 1, 0x90, 1, 0x90},
      {"device data untouched", 248, 0x90, 248, 0x90},
  };
  for (const Case& c : cases) {
    PartRecord r;
    r[kOffKind] = c.kind;
    r[kOffFlags39] = c.b39;
    // The call changes the record and also returns the final byte 39, so it has to come before the
    // two checks that read the record.
    EXPECT_EQ(SyncTigKind(r), c.want39) << c.name;
    EXPECT_EQ(r.Kind(), c.wantKind) << c.name;
    EXPECT_EQ(r[kOffFlags39], c.want39) << c.name;
  }
}

TEST(PartRecord, FixturesCarryTheirKind) {
  for (int kind : {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 248}) {
    const PartRecord r = FixtureRecord(kind);
    EXPECT_EQ(r.Kind(), kind);
    // Syncing must change nothing. A fixture whose byte 39 disagreed with its kind could turn into
    // another kind on load, and tests choosing it by number would then check the wrong rules.
    PartRecord synced = r;
    SyncTigKind(synced);
    EXPECT_TRUE(synced == r) << "fixture of kind " << kind << " is not TIG-consistent";
  }
}

namespace {

// One visibility question: `edit` adapts the fixture of `kind`, `limited` is the controller limit
// given to the context, and `visible` is the expected answer for `row`.
struct VisCase {
  const char* name;
  ParamDesc row;
  int kind;
  std::function<void(PartRecord&)> edit;
  bool limited;
  bool visible;
};

// Builds a descriptor from the fields that the visibility cases vary. The low three bits of
// `flags` are the step: 0x1003 belongs to P3 and 0x1000 to no step. The bits 0xE0 are the
// operation-mode filter, so 0x1842 is a row of step 2 with filter 0x40. For the step switches at
// byte 167 the low digit of `arg1` is the bit number: 0x13 is bit 3, the switch of P4.
ParamDesc Row(uint16_t type, uint16_t offset, uint32_t flags, uint32_t flags2 = 0,
              uint16_t arg1 = 0, uint16_t arg2 = 250) {
  ParamDesc d;
  d.type = type;
  d.offset = offset;
  d.flags = flags;
  d.flags2 = flags2;
  d.arg1 = arg1;
  d.arg2 = arg2;
  return d;
}

// For cases that take the fixture as it is. The loop calls `edit` without a check, and an empty
// std::function would throw there.
void Nothing(PartRecord&) {}

}  // namespace

// The order of the tests is part of the rule. 0x2000 ends the chain with "visible", so a row with
// 0x3200 is shown to an Expert although 0x1200 alone needs ZID. A test that fails earlier still
// wins: the window row with 0x3000 stays hidden, as byte 64 and the double-wire bit are both
// unset. Many cases come in pairs that differ in one condition, so a failure points to a single
// test of the chain.
TEST(PartVisibility, ChainOfTestsDecidesWhetherACellExists) {
  // The fixture of the kind is the base: mode Timer, user Expert, steps P1-P3 active, no
  // end-crater step, byte 175 = 0x80, no characteristic.
  const VisCase cases[] = {
      {"plain value cell", Row(1, 163, 0x1000), 0, Nothing, false, true},
      {"window row hidden without double wire or window width", Row(35, 65, kPfWindow | 0x1002), 0,
       Nothing, false, false},
      {"window row shown with window width", Row(35, 65, kPfWindow | 0x1002), 0,
       [](PartRecord& r) { r[64] = 5; }, false, true},
      {"window row shown with double wire", Row(35, 65, kPfWindow | 0x1002), 0,
       [](PartRecord& r) { r[175] |= 0x02; }, false, true},
      {"model 55/57/121 row on a K7p", Row(15, 45, kPfModels55_57), 248, Nothing, false, false},
      {"model 55/57/121 row on model 121", Row(15, 45, kPfModels55_57), 248,
       [](PartRecord& r) { r.SetU32(251, 121); }, false, true},
      {"row hidden for model 49", Row(15, 45, kPfHideModels56_49), 248,
       [](PartRecord& r) { r.SetU32(251, 49); }, false, false},
      {"material characteristic needs table material", Row(1, 9, kPfMaterialChar), 0,
       [](PartRecord& r) { r[159] = 0x10; }, false, false},
      {"material characteristic set", Row(1, 9, kPfMaterialChar), 0,
       [](PartRecord& r) { r[159] = 0x10; r[175] |= 0x40; }, false, true},
      {"material entry characteristic by byte 22", Row(1, 9, kPfMaterialChar), 249,
       [](PartRecord& r) { r[22] = 0x18; }, false, true},
      {"contrast row needs byte 225", Row(22, 226, 0x1000, kPf2Contrast), 248,
       [](PartRecord& r) { r[225] = 0; }, false, false},
      {"kind-7 cell on kind 6", Row(29, 144, kPfKind7Only | 1), 6, Nothing, false, false},
      {"kind-7 cell on kind 7", Row(29, 144, kPfKind7Only | 1), 7, Nothing, false, true},
      {"kind-6 cell on kind 3", Row(1, 72, kPfKind6Only | 1), 3, Nothing, false, false},
      {"ZoduDaz 3 needed", Row(5, 168, kPfZoduDaz3 | 1), 3, [](PartRecord& r) { r[87] = 1; },
       false, false},
      {"ZoduDaz 3 present", Row(5, 168, kPfZoduDaz3 | 1), 3, [](PartRecord& r) { r[87] = 3; },
       false, true},
      {"material entry without diameter nibble hides wire row", Row(9, 127, kPfNeedsWire), 249,
       [](PartRecord& r) { r[31] = 0x10; r[11] = 10; }, false, false},
      {"part with wire shows wire row", Row(9, 127, kPfNeedsWire), 3, Nothing, false, true},
      {"P4 switch shown while P3 is on", Row(14, 167, 0x7100, 0, 0x13, 0), 0, Nothing, false, true},
      {"P5 switch hidden while P4 is off", Row(14, 167, 0x7100, 0, 0x14, 0), 0, Nothing, false,
       false},
      {"P5 switch hidden on a limited controller", Row(14, 167, 0x7100, 0, 0x14, 0), 0,
       [](PartRecord& r) { r[167] = 0x7F; }, true, false},
      {"P7 switch with end crater skips the chain", Row(14, 167, 0x7100, 0, 0x16, 0), 0,
       [](PartRecord& r) { r[71] = 2; }, false, true},
      {"TIG P7 switch with byte 71 keeps the chain", Row(14, 167, 0x7100, 0, 0x16, 0), 3,
       [](PartRecord& r) { r[71] = 2; }, false, false},
      {"0x2000 stops before the user-mode test", Row(12, 15, 0x3200), 0, Nothing, false, true},
      {"ZID-only cell for an Expert", Row(1, 9, 0x1200), 0, Nothing, false, false},
      {"ZID-only cell for ZID", Row(1, 9, 0x1200), 0, [](PartRecord& r) { r[12] = 2; }, false,
       true},
      {"user-mode bits ignored for device data", Row(1, 3, 0x1200), 248, Nothing, false, true},
      {"earlier failing test wins over 0x2000", Row(35, 65, kPfWindow | 0x3000), 0, Nothing, false,
       false},
      {"0x2000 skips the mode filter", Row(1, 9, 0x30E0), 0, [](PartRecord& r) { r[15] = 1; },
       false, true},
      {"characteristic for kind 0 needs 0x10", Row(44, 88, kPfCharForKind | 0x1101), 0,
       [](PartRecord& r) { r[159] = 0x20; }, false, false},
      {"characteristic for kind 0 with 0x10", Row(44, 88, kPfCharForKind | 0x1101), 0,
       [](PartRecord& r) { r[159] = 0x10; }, false, true},
      {"characteristic row on kind 1", Row(44, 88, kPfCharForKind | 0x1101), 1,
       [](PartRecord& r) { r[159] = 0x70; }, false, false},
      {"angle row in Timer mode", Row(2, 57, 0x1842), 0, Nothing, false, false},
      {"angle row in Angle mode", Row(2, 57, 0x1842), 0, [](PartRecord& r) { r[15] = 3; }, false,
       true},
      {"angle row of step 7 with end crater", Row(2, 62, 0x1847), 0,
       [](PartRecord& r) { r[15] = 3; r[71] = 1; r[167] = 0x7F; }, false, false},
      {"duration hidden in Extern mode", Row(64, 33, 0x1402), 0, [](PartRecord& r) { r[15] = 2; },
       false, false},
      {"end-crater duration shown in Extern mode", Row(64, 38, 0x14E7), 0,
       [](PartRecord& r) { r[15] = 2; r[71] = 1; }, false, true},
      {"TIG step-7 duration hidden in Extern mode", Row(64, 38, 0x1407), 3,
       [](PartRecord& r) { r[15] = 2; r[71] = 1; r[167] = 0x7F; }, false, false},
      {"filter 0xE0 outside Timer", Row(13, 40, 0x11E1), 0, [](PartRecord& r) { r[15] = 1; },
       false, false},
      {"filter 0x40 in Angle mode", Row(1, 9, 0x1040), 0, [](PartRecord& r) { r[15] = 3; }, false,
       true},
      {"filter 0x60 in Angle mode", Row(1, 9, 0x1060), 0, [](PartRecord& r) { r[15] = 3; }, false,
       false},
      {"filter 0xA0 in Extern mode", Row(1, 9, 0x10A0), 0, [](PartRecord& r) { r[15] = 2; }, false,
       false},
      {"filter 0x80 never hides", Row(8, 24, 0x1081), 0, [](PartRecord& r) { r[15] = 1; }, false,
       true},
      {"robot speed in Angle mode", Row(63, 56, 0x1001, kPf2RobotSpeed), 0,
       [](PartRecord& r) { r[175] |= 0x01; r[15] = 3; }, false, false},
      {"robot speed in Timer mode", Row(63, 56, 0x1001, kPf2RobotSpeed), 0,
       [](PartRecord& r) { r[175] |= 0x01; }, false, true},
      {"wire feed 2 with single wire", Row(33, 144, 0x1009), 0, Nothing, false, false},
      {"single-wire cell with double wire", Row(33, 23, 0x1010), 0,
       [](PartRecord& r) { r[175] |= 0x02; }, false, false},
      {"slope without program slope", Row(6, 145, 0x1002, kPf2ProgramSlope), 0, Nothing, false,
       false},
      {"analog output with laser hybrid", Row(9, 48, 0x1021, kPf2NoLaser), 0,
       [](PartRecord& r) { r[123] |= 0x40; }, false, false},
      {"laser power with laser hybrid", Row(43, 238, 0x1001, kPf2Laser), 0,
       [](PartRecord& r) { r[123] |= 0x40; }, false, true},
      {"stop-after without pulse control", Row(1, 163, 0x1100, kPf2PulseControlled), 0, Nothing,
       false, false},
      {"pulse row of a softWELD step without pulse", Row(16, 25, 0x1002, kPf2PulseTime), 8,
       [](PartRecord& r) { r[73] = 0; }, false, false},
      {"pulse row of a softWELD step with pulse", Row(16, 25, 0x1002, kPf2PulseTime), 8, Nothing,
       false, true},
      {"motor limit of P3 with P3 monitored", Row(5, 98, 0x9103), 0,
       [](PartRecord& r) { r[96] = 0x04; }, false, true},
      {"motor limit of P3 with only P2 monitored", Row(5, 98, 0x9103), 0,
       [](PartRecord& r) { r[96] = 0x02; }, false, false},
      {"motor filter with only bit 0 (masked out)", Row(7, 103, 0x9100), 0,
       [](PartRecord& r) { r[96] = 0x81; }, false, false},
      {"RoraZaze limit of P2", Row(4, 113, 0x11102), 0, [](PartRecord& r) { r[112] = 0x02; },
       false, true},
      {"rewind speed outside kind 9", Row(69, 56, 0x1002), 8, Nothing, false, false},
      {"rewind speed without a step", Row(69, 56, 0x1000), 9, Nothing, false, false},
      {"rewind speed of a kind-9 step", Row(69, 56, 0x1002), 9, Nothing, false, true},
      {"step 2 shown whatever the mask", Row(33, 17, 0x1002), 0, [](PartRecord& r) { r[167] = 0; },
       false, true},
      {"step 4 hidden when inactive", Row(33, 19, 0x1004), 0, Nothing, false, false},
      {"step 3 shown when active", Row(33, 18, 0x1003), 0, Nothing, false, true},
      {"step 7 shown as end crater", Row(33, 22, 0x1007), 0, [](PartRecord& r) { r[71] = 3; },
       false, true},
  };
  for (const VisCase& c : cases) {
    // A new record per case, since the edits overwrite bytes such as the step mask that other
    // cases expect at their base value.
    PartRecord r = FixtureRecord(c.kind);
    c.edit(r);
    // Empty tables, so the answers here come from the row, the record and the context alone. The
    // context keeps a pointer to them; they have to live until IsRowVisible returns.
    const CPartTables tables;
    const CVisibilityContext ctx{c.kind, c.limited, &tables};
    // Two traces. The fixture's step mask 0x07 lacks bit 3, so a P4 row is hidden, while a P2 row
    // shows even with mask 0 and a P7 row shows without its bit when byte 71 marks an end crater.
    // For motor limits, byte 96 must have the bit of the row's step: 0x04 shows P3, 0x02 does not.
    // A row without a step needs some bit within 0x7E, so 0x81 hides it.
    EXPECT_EQ(IsRowVisible(c.row, r, ctx), c.visible) << c.name;
  }
}

TEST(PartVisibility, IndexOutsideTheRowsIsHidden) {
  // Plain rows that pass the chain, so a hidden result below can come from the index alone.
  const ParamDesc rows[2] = {Row(1, 9, 0x1000), Row(1, 10, 0x1000)};
  const PartRecord r = FixtureRecord(0);
  // These rows need no table, so the context may carry a null pointer.
  const CVisibilityContext ctx{0, false, nullptr};
  EXPECT_TRUE(IsRowVisible(rows, 1, r, ctx));
  // Index 2 is one past the last row. Like -1 it counts as hidden, so callers can pass a "no row"
  // index without testing it first.
  EXPECT_FALSE(IsRowVisible(rows, 2, r, ctx));
  EXPECT_FALSE(IsRowVisible(rows, -1, r, ctx));
}
