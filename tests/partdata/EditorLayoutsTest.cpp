// The built-in editor layouts: every kind's table must place its cells on the grid without
// overlaps, address only bytes inside the record, carry ranges its type can hold and name
// texts that exist; and the condition bits must show and hide what the operator expects.
#include "PartFixtures.h"
#include "core/K7Strings.h"
#include "partdata/EditorLayouts.h"
#include "partdata/ParamTables.h"
#include "partdata/PartVisibility.h"

#include <map>
#include <set>

namespace {

const int kAllKinds[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 248, 249};

// Bytes a stored value of this row occupies; 0 for rows without a stored value.
int StoredWidth(const ParamDesc& d) {
  switch (d.type) {
    case kPtCaption:
    case kPtModeCaption:   // offset field holds a caption index
    case kPtModeCaption2:
    case kPtProcess:
    case kPtTigProcess:
    case kPtCharMode:
    case kPtWirePresent:
    case kPtWeldingCurrent:
    case kPtCharValue:
      return 0;
    case kPtDerivedVoltage:
    case kPtBaseCurrent:
    case kPtBaseTime:
    case kPtFrequency:
      return d.offset == kNoOffset ? 0 : 1;
    case kPtText:
    case kPtMaterialName:
    case kPtGasName: return d.arg2;
    case kPtU16:
    case kPtVersion: return 2;
    case kPtDate:
    case kPtTime: return 4;
    default: return 1;
  }
}

bool HasRangeArgs(int type) {
  switch (type) {
    case 1: case 2: case 3: case 4: case 5: case 6: case 7: case 8: case 9: case 10:
    case 29: case 31: case 32: case 33: case 34: case 35: case 44: case 45: case 46: case 48:
    case 59: case 60: case 61: case 62: case 63: case 64: case 69: case 70: case 86:
      return true;
    default: return false;
  }
}

std::string Where(int kind, size_t i, const ParamDesc& d) {
  return "kind " + std::to_string(kind) + " row " + std::to_string(i) + " (type " +
         std::to_string(d.type) + ", offset " + std::to_string(d.offset) + ", grid " +
         std::to_string(d.firstColumn) + "," + std::to_string(d.firstRow) + ")";
}

}  // namespace

TEST(EditorLayouts, EveryTableIsConsistentWithTheGridTheRecordAndTheTexts) {
  // Scenario: one slip in the large transcription (a wrong offset, a swapped range, two cells
  // on one grid position, a missing text) must fail here with the row named.
  for (int kind : kAllKinds) {
    const auto rows = ParamTableForKind(kind);
    ASSERT_FALSE(rows.empty()) << "kind " << kind;
    std::map<std::pair<int, int>, size_t> occupied;
    std::map<int, int> stepColumnBase;  // grid row -> column of P1 implied by its step cells
    int nameCells = 0;
    for (size_t i = 0; i < rows.size(); ++i) {
      const ParamDesc& d = rows[i];
      const std::string at = Where(kind, i, d);
      // Grid: absolute, inside 32 x 48, no overlap.
      EXPECT_EQ(d.flags & kPfRelative, 0u) << at;
      EXPECT_TRUE(d.firstColumn >= 0 && d.firstColumn <= d.lastColumn && d.lastColumn < 32) << at;
      EXPECT_TRUE(d.firstRow >= 0 && d.firstRow <= d.lastRow && d.lastRow < 48) << at;
      for (int c = d.firstColumn; c <= d.lastColumn; ++c)
        for (int r = d.firstRow; r <= d.lastRow; ++r) {
          const auto [it, fresh] = occupied.emplace(std::pair(c, r), i);
          EXPECT_TRUE(fresh) << at << " overlaps row " << it->second;
        }
      // Record: stored bytes inside the 256.
      const int width = StoredWidth(d);
      if (width > 0) { EXPECT_LE(int(d.offset) + width, 256) << at; }
      if (d.type == kPtDeviceType) { EXPECT_EQ(d.offset, 0) << at; }
      // Ranges the type can hold.
      if (HasRangeArgs(d.type)) {
        EXPECT_LE(d.arg1, d.arg2) << at;
        EXPECT_LE(d.arg2, 255) << at;
      }
      if (d.type == kPtU16) { EXPECT_LE(d.arg1, d.arg2) << at; }
      if (d.type == kPtUserMode) { EXPECT_LE(d.arg2, 2) << at; }
      if (d.type == kPtOperationMode) { EXPECT_LE(d.arg2, 3) << at; }
      if (d.type == kPtNextProgram) { EXPECT_LE(d.arg2, 8) << at; }
      if (d.type == kPtDiameter) { EXPECT_LE(d.arg2, 5) << at; }  // items 61235..61240
      if (d.type == kPtDiameterCode) { EXPECT_LE(d.arg2, 6) << at; }
      if (d.type == kPtText || d.type == kPtMaterialName || d.type == kPtGasName) {
        EXPECT_GT(d.arg2, 0) << at;
      }
      // Texts that exist.
      if (d.type == kPtFlag) {
        EXPECT_LE(d.arg1 & 15, 7) << at;
        EXPECT_NE(d.offset, kNoOffset) << at;
        EXPECT_TRUE(HasK7String(60300u + d.arg2) && HasK7String(60301u + d.arg2)) << at;
      }
      if (d.type == kPtCaption && d.arg1 != kEmptyCaption) {
        EXPECT_TRUE(HasK7String(60001u + d.arg1)) << at << " caption " << d.arg1;
      }
      if (d.type == kPtModeCaption || d.type == kPtModeCaption2) {
        EXPECT_TRUE(HasK7String(60001u + d.arg1) && HasK7String(60001u + d.arg2)) << at;
      }
      // Derived values of a step name their step.
      if (d.type == kPtCharValue || d.type == kPtWeldingCurrent || d.type == kPtBaseCurrent ||
          d.type == kPtBaseTime) {
        EXPECT_TRUE(d.arg1 == d.Step() && d.Step() >= 1) << at;
      }
      // Per-step cells of one grid row sit in seven consecutive columns, P1 first.
      if (d.Step() != 0) {
        EXPECT_EQ(d.firstColumn, d.lastColumn) << at;
        const auto [it, fresh] = stepColumnBase.emplace(d.firstRow, d.firstColumn - d.Step());
        EXPECT_EQ(it->second, d.firstColumn - d.Step()) << at;
      }
      if (d.flags & kPfPartName) ++nameCells;
      // A value that is not a full-width text has a caption before it in its grid row.
      const bool wide = d.type == kPtText || d.type == kPtMaterialName || d.type == kPtGasName;
      if ((d.flags & kPfValue) && !wide && d.firstRow > 0) {
        bool captioned = false;
        for (const ParamDesc& o : rows)
          captioned |= o.firstRow == d.firstRow && o.lastColumn < d.firstColumn;
        EXPECT_TRUE(captioned) << at;
      }
    }
    EXPECT_EQ(nameCells, 1) << "kind " << kind;
  }
}

TEST(EditorLayouts, SharedTablesAndKindsWithoutRows) {
  EXPECT_EQ(ParamTableForKind(1).data(), ParamTableForKind(2).data());
  EXPECT_EQ(ParamTableForKind(3).data(), ParamTableForKind(6).data());
  EXPECT_EQ(ParamTableForKind(3).data(), ParamTableForKind(7).data());
  for (int kind : {10, 100, 247, 250, 255, -1}) EXPECT_TRUE(ParamTableForKind(kind).empty()) << kind;
}

namespace {

// The value cells (and the caption) of the grid row that holds caption `caption` in a table,
// by the first such caption after row `from`.
struct CLine {
  int caption = -1;
  std::vector<int> values;
};

CLine FindLine(std::span<const ParamDesc> rows, int caption, size_t from = 0) {
  CLine line;
  for (size_t i = from; i < rows.size(); ++i)
    if (rows[i].type == kPtCaption && rows[i].arg1 == caption) {
      line.caption = int(i);
      break;
    }
  if (line.caption < 0) return line;
  const ParamDesc& c = rows[size_t(line.caption)];
  for (size_t i = 0; i < rows.size(); ++i)
    if (rows[i].firstRow == c.firstRow && rows[i].firstColumn > c.lastColumn &&
        rows[i].type != kPtCaption && rows[i].firstColumn <= c.lastColumn + 7)
      line.values.push_back(int(i));
  return line;
}

bool AnyVisible(std::span<const ParamDesc> rows, const std::vector<int>& idx, const PartRecord& r,
                const CVisibilityContext& ctx) {
  for (int i : idx)
    if (IsRowVisible(rows, i, r, ctx)) return true;
  return false;
}

}  // namespace

TEST(EditorLayouts, LaserHybridSwapsTheAnalogOutputsForTheLaserRows) {
  // Scenario: an I-Puls part switched to Laser-Hybrid must hide both analog outputs and show
  // core/ring ratio, laser power and minimum laser power; off, the reverse.
  const auto rows = ParamTableForKind(0);
  PartRecord r = FixtureRecord(0);
  r.SetU8(kOffUserMode, 2);
  const CVisibilityContext ctx{0, false, nullptr};
  const CLine analog55 = FindLine(rows, 30), analogSteps = FindLine(rows, 48),
              core = FindLine(rows, 208), laser = FindLine(rows, 207), minLaser = FindLine(rows, 211);
  for (const CLine* l : {&analog55, &analogSteps, &core, &laser, &minLaser})
    ASSERT_FALSE(l->values.empty());
  for (bool hybrid : {false, true}) {
    SCOPED_TRACE(hybrid ? "laser hybrid" : "plain");
    if (hybrid) r.SetBits(kOffFlags123, 0x40); else r.ClearBits(kOffFlags123, 0x40);
    EXPECT_EQ(AnyVisible(rows, analog55.values, r, ctx), !hybrid);
    EXPECT_EQ(AnyVisible(rows, analogSteps.values, r, ctx), !hybrid);
    EXPECT_EQ(IsRowVisible(rows, analogSteps.caption, r, ctx), !hybrid);
    EXPECT_EQ(AnyVisible(rows, core.values, r, ctx), hybrid);
    EXPECT_EQ(AnyVisible(rows, laser.values, r, ctx), hybrid);
    EXPECT_EQ(AnyVisible(rows, minLaser.values, r, ctx), hybrid);
    EXPECT_EQ(IsRowVisible(rows, laser.caption, r, ctx), hybrid);
  }
}

TEST(EditorLayouts, DeviceDataHidesValuesByControllerModel) {
  // Scenario: the identity texts have no values on models 56 and 49; the network address
  // values exist only on models 55, 57 and 121. Captions stay in every case.
  const auto rows = ParamTableForKind(248);
  const CVisibilityContext ctx{248, false, nullptr};
  struct Case {
    uint32_t model;
    bool identity, network;
  } cases[] = {{56, false, false}, {49, false, false}, {55, true, true}, {57, true, true},
               {121, true, true}, {50, true, false}};
  PartRecord r = FixtureRecord(248);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.model);
    r.SetU32(kOffModelNumber, c.model);
    for (int caption : {117, 118, 119, 120, 121, 122}) {
      const CLine l = FindLine(rows, caption);
      ASSERT_FALSE(l.values.empty()) << caption;
      EXPECT_TRUE(IsRowVisible(rows, l.caption, r, ctx)) << caption;
      EXPECT_EQ(AnyVisible(rows, l.values, r, ctx), c.identity) << caption;
    }
    for (int caption : {171, 172, 173}) {
      const CLine l = FindLine(rows, caption);
      ASSERT_FALSE(l.values.empty()) << caption;
      EXPECT_TRUE(IsRowVisible(rows, l.caption, r, ctx)) << caption;
      EXPECT_EQ(AnyVisible(rows, l.values, r, ctx), c.network) << caption;
    }
  }
}

TEST(EditorLayouts, TigKindOnlyRowsAppearForTheirKind) {
  // Scenario: kinds 3, 6 and 7 share one table; AC balance is TIG-AC only and the pulse
  // rows and their heading's slopes TIG-Puls only, captions included.
  const auto rows = ParamTableForKind(3);
  struct Case {
    int kind;
    bool ac, pulse;
  } cases[] = {{3, false, false}, {6, false, true}, {7, true, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    PartRecord r = FixtureRecord(c.kind);
    r.SetU8(kOffUserMode, 2);
    const CVisibilityContext ctx{c.kind, false, nullptr};
    const CLine balance = FindLine(rows, 132), pulseTime = FindLine(rows, 38);
    EXPECT_EQ(IsRowVisible(rows, balance.caption, r, ctx), c.ac);
    EXPECT_EQ(AnyVisible(rows, balance.values, r, ctx), c.ac);
    EXPECT_EQ(IsRowVisible(rows, pulseTime.caption, r, ctx), c.pulse);
    EXPECT_EQ(AnyVisible(rows, pulseTime.values, r, ctx), c.pulse);
  }
}
