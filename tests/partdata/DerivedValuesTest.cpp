// Derived step values (voltage, currents, times, frequency, automatic characteristic), the
// square-root table and the curves, cross-checked against an independent Python computation
// for every correction byte and every wire-feed byte.
#include "PartFixtures.h"
#include "support/TestSupport.h"
#include "partdata/PartFormat.h"
#include "partdata/PartMaterials.h"

#include <QFile>
#include <QTemporaryDir>

#include <random>

namespace {

std::vector<CharacteristicRecord> MakeCurves() {
  std::mt19937 rng(7);
  std::vector<CharacteristicRecord> curves;
  const struct {
    uint8_t type, kind, diameter, base;
  } shapes[] = {{1, 0, 10, 20}, {2, 5, 12, 60}, {1, 1, 8, 250}, {2, 4, 16, 0}};
  for (const auto& sh : shapes) {
    CharacteristicRecord c;
    for (int i = 0; i < 256; ++i) c[i] = uint8_t(rng());
    c[0] = sh.type;
    c[9] = sh.kind;
    c[10] = sh.diameter;
    c[11] = 3;
    c[30] = sh.base;
    curves.push_back(c);
  }
  return curves;
}

struct Job {
  std::vector<PartRecord> records;
  std::vector<bool> sweep;
};

Job MakeJob() {
  Job job;
  auto add = [&job](const PartRecord& r, bool sweep) {
    job.records.push_back(r);
    job.sweep.push_back(sweep);
  };
  std::vector<PartRecord> variants;
  for (int kind = 0; kind <= 9; ++kind) variants.push_back(FixtureRecord(kind));
  auto variant = [&variants](int kind, auto edit) {
    PartRecord r = FixtureRecord(kind);
    edit(r);
    variants.push_back(r);
  };
  variant(0, [](PartRecord& r) { r[159] = 1; r[1] = 0; });           // curve part, type 1
  variant(5, [](PartRecord& r) { r[159] = 2; r[1] = 1; });           // curve part, type 2
  variant(1, [](PartRecord& r) { r[159] = 1; r[1] = 2; });           // base beyond 240
  variant(4, [](PartRecord& r) { r[159] = 2; r[1] = 3; });           // base 0
  variant(8, [](PartRecord& r) { r[159] = 2; r[1] = 9; });           // record the table lacks
  variant(0, [](PartRecord& r) { r[159] = 0x18; });                  // material characteristic
  variant(1, [](PartRecord& r) { r[159] = 0x18; });
  variant(4, [](PartRecord& r) { r[159] = 0x20; r.SetU16(2, 700); });
  variant(5, [](PartRecord& r) { r[159] = 0x40; r[4] = 90; r[6] = 200; });
  variant(9, [](PartRecord& r) { r[159] = 0x40; r.SetU16(2, 60000); r[1] = 250; });
  variant(0, [](PartRecord& r) { r[175] |= 0x02; r[11] = 16; r[5] = 255; r[6] = 255; });  // double wire
  variant(2, [](PartRecord& r) { r[11] = 0; });
  for (const PartRecord& v : variants) add(v, true);
  // Every wire-feed byte for each variant (steps 1 and 2 carry the swept feed).
  for (const PartRecord& v : variants) {
    for (int wf = 0; wf < 256; ++wf) {
      PartRecord r = v;
      r[16] = uint8_t(wf);
      r[17] = uint8_t(255 - wf);
      r[144] = uint8_t(wf ^ 0x5A);
      add(r, false);
    }
  }
  return job;
}

QString Line(int i, int s, int c, const CDerivedValues& d) {
  const int cc = c < 0 ? kStoredCorrection : c;
  return QStringLiteral("%1 %2 %3 %4 %5 %6 %7 %8 %9 %10 %11 %12")
      .arg(i).arg(s).arg(c)
      .arg(d.Voltage(s, cc)).arg(d.WeldingCurrent(s)).arg(d.BaseCurrent(s, cc))
      .arg(d.PulseCurrent(s, cc)).arg(d.Current1(s, cc)).arg(d.PulseTime(s, cc))
      .arg(d.BaseTime(s, cc)).arg(FormatFixed(d.Frequency(s), 1)).arg(d.AutoCharacteristic(s));
}

}  // namespace

TEST(DerivedValues, MatchAnIndependentComputationForEveryRawByte) {
  // Scenario: the controllers' integer formulas, reimplemented in Python from their
  // description, must agree with ours for every correction and wire-feed byte, for plain,
  // material-characteristic and curve parts of every kind.
  K7_REQUIRE_TOOL("python3");
  CPartTables tables;
  tables.characteristics = MakeCurves();
  const Job job = MakeJob();

  QTemporaryDir dir;
  QByteArray input;
  auto u32 = [&input](uint32_t v) { input.append(reinterpret_cast<const char*>(&v), 4); };
  u32(uint32_t(tables.characteristics.size()));
  for (const auto& c : tables.characteristics) input.append(c.ToByteArray());
  u32(uint32_t(job.records.size()));
  for (size_t i = 0; i < job.records.size(); ++i) {
    input.append(char(job.sweep[i] ? 1 : 0));
    input.append(job.records[i].ToByteArray());
  }
  QFile f(dir.filePath("job.bin"));
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  f.write(input);
  f.close();

  QByteArray out;
  ASSERT_EQ(k7test::RunTool(k7test::FindTool("python3"),
                            {QStringLiteral(K7_SOURCE_DIR "/tests/partdata/derived_oracle.py"), f.fileName()},
                            &out, nullptr, 240000),
            0);
  const QList<QByteArray> lines = out.split('\n');

  QStringList ours;
  QStringList sq;
  for (int i = 0; i < 256; ++i) sq << QString::number(SqrtTable(i));
  ours << QStringLiteral("sqrt ") + sq.join(' ');
  for (size_t ci = 0; ci < tables.characteristics.size(); ++ci) {
    const CharacteristicRecord& c = tables.characteristics[ci];
    for (int k : {80, 96, 112, 128, 144, 160}) {
      for (int type : {1, 2}) {
        QStringList vals;
        for (int x = 0; x < 256; ++x) vals << QString::number(CurveValue(c.data() + k, x, type, c.CurveBase()));
        ours << QStringLiteral("curve %1 %2 %3 ").arg(ci).arg(k).arg(type) + vals.join(' ');
      }
    }
  }
  for (size_t i = 0; i < job.records.size(); ++i) {
    const CDerivedValues d(job.records[i], tables);
    for (int s = 1; s <= 7; ++s)
      for (int c = -1; c < (job.sweep[i] ? 256 : 0); ++c) ours << Line(int(i), s, c, d);
  }

  ASSERT_GE(lines.size(), ours.size());
  int mismatches = 0;
  for (int i = 0; i < ours.size() && mismatches < 10; ++i) {
    if (ours[i] != QString::fromLatin1(lines[i])) {
      ++mismatches;
      ADD_FAILURE() << "ours:   " << ours[i].toStdString() << "\noracle: " << lines[i].toStdString();
    }
  }
  EXPECT_EQ(mismatches, 0);
}

TEST(DerivedValues, InverseEditStoresTheCorrectionThatReachesTheValue) {
  // Editing a derived value stores wanted - value(125) + 125; beyond the byte's reach the
  // correction is the limiting one, and the value shown is the one actually reached.
  CPartTables tables;
  PartRecord r = FixtureRecord(0);  // no characteristic: pulse current is the byte itself
  const CDerivedValues d(r, tables);
  EXPECT_EQ(d.CorrectionFor(&CDerivedValues::PulseCurrent, 2, 200), 200);
  r[159] = 1;  // curve part whose record is missing: curve adds 0 - 125
  tables.characteristics = MakeCurves();
  r[1] = 0;
  const CDerivedValues dc(r, tables);
  const int at125 = dc.PulseCurrent(2, 125);
  const uint8_t corr = dc.CorrectionFor(&CDerivedValues::PulseCurrent, 2, at125 + 10);
  EXPECT_EQ(dc.PulseCurrent(2, corr), std::min(at125 + 10, 250));
  EXPECT_EQ(dc.CorrectionFor(&CDerivedValues::PulseCurrent, 2, at125 + 400), 255) << "no wrap";
  EXPECT_EQ(dc.CorrectionFor(&CDerivedValues::PulseCurrent, 2, at125 - 400), 0) << "no wrap";
}

TEST(DerivedValues, EdgeCases) {
  CPartTables tables;
  CharacteristicRecord c;
  c[0] = 1;
  c[30] = 0;
  for (int i = 0; i < 16; ++i) c[96 + i] = 130;  // welding current curve 2 x 130 = 260
  tables.characteristics.push_back(c);
  PartRecord r = FixtureRecord(1);
  r[159] = 1;
  r[1] = 0;
  EXPECT_EQ(CDerivedValues(r, tables).WeldingCurrent(1), 260);
  for (int i = 0; i < 16; ++i) tables.characteristics[0][96 + i] = 255;
  EXPECT_EQ(CDerivedValues(r, tables).WeldingCurrent(1), 500) << "limited to 500";

  PartRecord soft = FixtureRecord(8);
  soft[73] = 0;  // step 2 of a softWELD part without a pulse
  EXPECT_EQ(CDerivedValues(soft, tables).PulseTime(2), 0);
  soft[73] = 3;
  EXPECT_EQ(CDerivedValues(soft, tables).PulseTime(2), 3) << "lower limit 0 for kinds 8, 9";
  PartRecord ipuls = FixtureRecord(0);
  ipuls[73] = 3;
  EXPECT_EQ(CDerivedValues(ipuls, tables).PulseTime(2), 10) << "lower limit 10 otherwise";

  const uint8_t values[] = {10, 20, 30, 200};
  EXPECT_EQ(TrimmedMean(values, 4), 25);
  EXPECT_EQ(TrimmedMean(values, 3), 20);
  EXPECT_EQ(RoundFixed8(-129), -1);  // (-129 >> 8) = -1, bit 7 of -129 clear
  EXPECT_EQ(RoundFixed8(-128), 0);   // -1 + bit 7 set
}
