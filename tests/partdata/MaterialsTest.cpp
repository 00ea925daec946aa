// Carrying gases, material entries and characteristic curves into parts, and the wire-diameter
// rescaling.
#include "PartFixtures.h"
#include "partdata/PartMaterials.h"

namespace {

MaterialRecord Material(const char* name, uint8_t charType, uint8_t flags) {
  MaterialRecord m;
  m.SetBytes(0, name, 8);
  for (int i = 8; i < 14; ++i) m[i] = uint8_t(100 + i);
  for (int i = 14; i < 22; ++i) m[i] = uint8_t(40 + i);
  m[22] = charType;
  for (int i = 23; i < 31; ++i) m[i] = uint8_t(i);
  m[31] = flags;
  return m;
}

}  // namespace

TEST(Materials, GasIsWrittenWhereTheKindKeepsIt) {
  PartRecord mig = FixtureRecord(1);
  mig[166] = 5;
  EXPECT_TRUE(ApplyGasToPart(mig, GasRecord("Mix3", 3)));
  EXPECT_EQ(mig.Bytes(128, 8), QByteArray("Mix3    "));
  EXPECT_EQ(mig[0], 3);
  EXPECT_EQ(mig[166], 5) << "code 3 is not in the list: index kept";
  EXPECT_TRUE(ApplyGasToPart(mig, GasRecord("CO2", 12)));
  EXPECT_EQ(mig[166], 6);
  EXPECT_FALSE(ApplyGasToPart(mig, GasRecord("Bad", 251)));

  PartRecord tig = FixtureRecord(7);
  const PartRecord before = tig;
  EXPECT_TRUE(ApplyGasToPart(tig, GasRecord("Helium", 251)));
  EXPECT_EQ(tig.Bytes(112, 8), QByteArray("Helium  "));
  EXPECT_EQ(tig[0], before[0]) << "TIG byte 0 is the material name";

  PartRecord device = FixtureRecord(248);
  EXPECT_FALSE(ApplyGasToPart(device, GasRecord("Ar", 0)));
  GasRecord g;
  EXPECT_TRUE(GetPartGas(tig, &g));
  EXPECT_EQ(g.Code(), 255);
  EXPECT_FALSE(GetPartGas(device, &g));
}

TEST(Materials, CompatibilityByProcessBits) {
  struct Case {
    int kind;
    uint8_t charType, flags;
    bool ok;
  } cases[] = {
      {1, 0x10, 0x20, false},  // qualified for I-Puls only
      {0, 0x10, 0x20, true},
      {1, 0x10, 0x10, true},
      {4, 0x20, 0x40, true},
      {8, 0x40, 0x80, true},
      {9, 0x40, 0x40, false},
      {1, 138, 0x20, true},   // no characteristic: any process
      {1, 0x10, 0x00, true},  // no qualification bits: any process
      {3, 138, 0x00, true},   // TIG needs a material without characteristic
      {3, 0x10, 0x00, false},
  };
  for (const Case& c : cases) {
    PartRecord p = FixtureRecord(c.kind);
    EXPECT_EQ(IsMaterialCompatible(p, Material("M", c.charType, c.flags)), c.ok)
        << "kind " << c.kind << " char " << int(c.charType) << " flags " << int(c.flags);
  }
  PartRecord device = FixtureRecord(248);
  EXPECT_FALSE(IsMaterialCompatible(device, Material("M", 138, 0)));
}

TEST(Materials, ApplyThenLookUpFindsTheSameEntry) {
  // Scenario: a material from the table is carried into a part; reading the part's material
  // back must find the same table entry by value and name.
  CPartTables tables;
  tables.materials = {Material("Steel", 138, 0x00), Material("AlMg", 0x10 | 0x08, 0x10 | 3),
                      Material("CuSi", 0x20, 0x20 | 2)};
  for (int kind : {0, 1}) {
    for (int i = 0; i < 3; ++i) {
      PartRecord p = FixtureRecord(kind);
      if (!IsMaterialCompatible(p, tables.materials[size_t(i)])) continue;
      ASSERT_TRUE(ApplyMaterialToPart(p, tables.materials[size_t(i)], i, tables));
      EXPECT_TRUE(p.HasMode(0x40));
      EXPECT_EQ(p[164], i);
      EXPECT_EQ(p.Bytes(136, 8), tables.materials[size_t(i)].Name());
      MaterialRecord back;
      int index = -1;
      EXPECT_TRUE(GetPartMaterial(p, tables, &back, &index)) << "kind " << kind << " material " << i;
      EXPECT_EQ(index, i);
      EXPECT_EQ(CompareMaterials(kind, back, tables.materials[size_t(i)]), 2);
    }
  }
  PartRecord p = FixtureRecord(1);
  ASSERT_TRUE(ApplyMaterialToPart(p, tables.materials[1], 1, tables));
  EXPECT_EQ(p[11], 10) << "diameter code 3 gives 1.0 mm";
  EXPECT_EQ(p[165], 0x13);
  EXPECT_FALSE(ApplyMaterialToPart(p, tables.materials[2], 2, tables)) << "I-Puls material on MIG";
}

TEST(Materials, CompareMaterialsRatesValuesAndName) {
  const MaterialRecord a = Material("AlMg", 138, 0);
  MaterialRecord renamed = a;
  renamed.SetBytes(0, "Other", 8);
  MaterialRecord changed = a;
  changed[12] ^= 1;
  MaterialRecord tail = a;
  tail[20] ^= 1;  // not compared without a characteristic
  EXPECT_EQ(CompareMaterials(1, a, a), 2);
  EXPECT_EQ(CompareMaterials(1, a, renamed), 1);
  EXPECT_EQ(CompareMaterials(1, a, changed), 0);
  EXPECT_EQ(CompareMaterials(1, a, tail), 2);
  EXPECT_EQ(CompareMaterials(3, a, changed), 2) << "TIG compares names only";
  EXPECT_EQ(CompareMaterials(3, a, renamed), 0);

  const MaterialRecord c = Material("AlMg", 0x10, 0x30 | 4);
  MaterialRecord lessQualified = c;
  lessQualified[31] = 0x20 | 4;
  MaterialRecord otherMain = c;
  otherMain[8] ^= 1;  // kind 0 with 0x10 compares bytes 29-30 instead of 8-13
  MaterialRecord otherAlt = c;
  otherAlt[29] ^= 1;
  EXPECT_EQ(CompareMaterials(0, c, lessQualified), 0);
  EXPECT_EQ(CompareMaterials(0, c, otherMain), 2);
  EXPECT_EQ(CompareMaterials(0, c, otherAlt), 0);
  EXPECT_EQ(CompareMaterials(1, c, otherMain), 0);
}

TEST(Materials, DiameterRescalingIsLimitedToAByte) {
  // Scenario: an I-Puls part with a table material whose base current is 250 at 1.0 mm moves
  // to 1.6 mm; 250 x 550/256 does not fit a byte and must not wrap round to a tiny current.
  CPartTables tables;
  PartRecord p = FixtureRecord(0);
  p[175] |= 0x40;
  p[159] = 138;
  p[156] = 250;  // base current
  p[155] = 100;  // pulse current
  p[11] = 16;
  ASSERT_TRUE(ApplyWireDiameter(p, tables));
  for (int o = 88; o < 95; ++o) EXPECT_EQ(p[o], 255) << o;
  for (int o = 80; o < 87; ++o) EXPECT_EQ(p[o], RoundFixed8(312 * 100)) << o;
  for (int o = 24; o < 31; ++o) EXPECT_EQ(p[o], 125);
  EXPECT_EQ(p[123] & 0x0C, 0x0C);

  // Without a table material the part's own values are rescaled from its (new) diameter
  // column: the per-step values become their trimmed mean.
  PartRecord own = FixtureRecord(0);
  own[72] = 10; own[73] = 20; own[74] = 30; own[75] = 200; own[76] = 25; own[77] = 25; own[78] = 25;
  ASSERT_TRUE(ApplyWireDiameter(own, tables));
  for (int o = 72; o < 79; ++o) EXPECT_EQ(own[o], (20 + 30 + 25 * 3) / 5) << o;

  PartRecord tig = FixtureRecord(3);
  const PartRecord before = tig;
  EXPECT_TRUE(ApplyWireDiameter(tig, tables));
  EXPECT_TRUE(tig == before);
}

TEST(Materials, DiameterTableFromTableMaterial) {
  PartRecord p = FixtureRecord(0);
  p[175] |= 0x40;
  p[152] = 41;  // ignition pulse, odd
  p[159] = 138;
  const CDiameterTable t = BuildDiameterTable(p);
  EXPECT_EQ(t.value[0][2], 41) << "1.0 mm column keeps the material byte";
  EXPECT_EQ(t.value[0][0] & 1, 1) << "row 0 keeps the lowest bit of byte 152";
  EXPECT_EQ(t.value[0][5], (RoundFixed8(481 * 41) & ~1) | 1);
  p[159] = 0x10;
  p[165] = 3;  // the material fixes the diameter: every column holds the byte
  const CDiameterTable fixed = BuildDiameterTable(p);
  for (int j = 0; j < 6; ++j) EXPECT_EQ(fixed.value[7][j], p[156]);
}

TEST(Materials, CharacteristicIsCarriedIntoTheParts) {
  CPartTables tables;
  CharacteristicRecord kf;
  kf.Fill(0, 256, 0);
  kf[0] = 2;
  kf.SetBytes(1, "KF-Alu", 8);
  kf[9] = 5;
  kf[10] = 12;
  kf[11] = 9;  // gas index without a code
  kf[28] = 77;
  kf[29] = 6;
  kf[19] = 33;
  tables.characteristics = {CharacteristicRecord(), kf};

  PartRecord soft = FixtureRecord(8);
  ASSERT_TRUE(ApplyCharacteristicToPart(soft, kf, tables));
  EXPECT_EQ(soft[1], 1) << "record index";
  EXPECT_EQ(soft[159], 2);
  EXPECT_EQ(soft[7], 77);
  EXPECT_EQ(soft[13], 6);
  EXPECT_EQ(soft[11], 12);
  EXPECT_EQ(soft[112], 9);
  EXPECT_EQ(soft[10], 33);
  EXPECT_EQ(soft[175] & 0x4C, 0x4C);
  EXPECT_EQ(soft[165], 0x80 | 5);
  EXPECT_EQ(soft.Bytes(128, 8), FixtureRecord(8).Bytes(128, 8)) << "gas index 9 leaves the gas";
  EXPECT_EQ(soft.Bytes(136, 8), QByteArray("KF-Alu  "));

  PartRecord mig = FixtureRecord(1);
  EXPECT_FALSE(ApplyCharacteristicToPart(mig, kf, tables)) << "a kind-5 curve on a MIG part";
  CharacteristicRecord stranger = kf;
  stranger[200] ^= 1;
  EXPECT_FALSE(ApplyCharacteristicToPart(soft, stranger, tables)) << "not in the table";
}
