// The conversions between a parameter's stored byte and what the editor shows, for every
// value type over every raw byte 0-255, in metric and imperial units: the shown text, the
// editor the cell opens (scale, decimals, range, list items) and what the record holds after
// that editor's own answer is stored again. The result is compared with
// data/value_conversions.txt; K7_WRITE_GOLDEN=1 rewrites it. Scales live in three places
// (text, editor, store), so any change to one of them shows up here as a difference.
#include "PartFixtures.h"
#include "support/TestSupport.h"

#include "partdata/PartCellEdit.h"
#include "partdata/SchweissDaten.h"

#include <QFile>
#include <QTextStream>

#include <algorithm>
#include <functional>
#include <vector>

namespace {

// One condition a type's scale depends on, applied to the record before the sweep.
struct CVariant {
  const char* name;
  int kind;
  std::function<void(PartRecord&)> setup;
  uint32_t extraFlags = 0;
};

struct CTypeCase {
  uint16_t type;
  uint16_t offset;
  uint16_t arg1;
  uint16_t arg2;
  std::vector<CVariant> variants;
};

void NoChange(PartRecord&) {}

// The single row of the sweep and the variants of the record its conversions depend on.
std::vector<CTypeCase> TypeCases() {
  const CVariant plain{"plain", kKindIPuls, NoChange};
  auto mode = [](uint8_t flags) { return [flags](PartRecord& r) { r.SetU8(kOffModeFlags, flags); }; };
  const CVariant cv{"CV mode, CV filter", kKindIPuls, [](PartRecord& r) { r.SetU8(kOffOperationMode, 1); },
                    kModeFilterCv};
  const CVariant rpvz{"kind 9", kKindRpvZ, NoChange};
  std::vector<CTypeCase> cases;
  for (uint16_t t : {kPtCount, kPtStep4, kPtVoltage, kPtTenths, kPtFiftieths, kPtFiftieths2, kPtPercent,
                     kPtPercent2, kPtAcBalance, kPtCount32, kPtU16, kPtSignedStep, kPtSignedTenth, kPtHex,
                     kPtRobotSpeed, kPtCount70, kPtPercent255, kPtGasQuantity})
    cases.push_back({t, 120, 0, 255, {plain}});
  for (uint16_t t : {kPtStep2, kPtCorrection, kPtWireSpeed, kPtRewind})
    cases.push_back({t, 120, 0, 255, {plain, cv}});
  cases.push_back({kPtTorchPosition, 137, 0, 255,
                   {{"byte 151 bit 1 clear", kKindIPuls, [](PartRecord& r) { r.ClearBits(151, 0x02); }},
                    {"byte 151 bit 1 set", kKindIPuls, [](PartRecord& r) { r.SetBits(151, 0x02); }}}});
  cases.push_back({kPtWindow, 120, 0, 255,
                   {{"byte 175 low bits clear", kKindIPuls, mode(0x00)},
                    {"byte 175 bit 0", kKindIPuls, mode(0x01)}}});
  cases.push_back({kPtTwoScaleTime, 120, 0, 255,
                   {{"byte 175 bit 2 clear", kKindIPuls, mode(0x00)},
                    {"byte 175 bit 2", kKindIPuls, mode(0x04)}}});
  cases.push_back({kPtDuration, 120, 0, 255,
                   {{"byte 123 bit 1 clear", kKindIPuls, [](PartRecord& r) { r.ClearBits(kOffFlags123, 0x02); }},
                    {"byte 123 bit 1", kKindIPuls, [](PartRecord& r) { r.SetBits(kOffFlags123, 0x02); }}}});
  // Derived values: the byte is the step's correction; arg1 names the step where the type
  // takes it from there.
  cases.push_back({kPtDerivedVoltage, 120, 0, 0, {plain, cv}});
  cases.push_back({kPtWeldingCurrent, 120, 1, 0, {plain, cv}});
  cases.push_back({kPtCharValue, 167, 1, 0, {{"curve bytes", kKindIPuls, mode(0x00)}}});
  for (uint16_t t : {kPtBaseCurrent, kPtBaseTime}) cases.push_back({t, 120, 1, 0, {plain, rpvz}});
  for (uint16_t t : {kPtFrequency, kPtPulseTime, kPtPulseCurrent}) cases.push_back({t, 120, 0, 0, {plain}});
  for (uint16_t t : {kPtReverse, kPtCurrent1}) cases.push_back({t, 120, 0, 255, {plain, rpvz}});
  // Lists and switches: the byte picks the item.
  cases.push_back({kPtUserMode, kOffUserMode, 0, 2, {plain}});
  cases.push_back({kPtOperationMode, kOffOperationMode, 0, 3, {plain}});
  cases.push_back({kPtNextProgram, 41, 2, 8, {plain}});
  cases.push_back({kPtFlag, 120, 3, 32, {plain}});
  cases.push_back({kPtLanguage, 226, 0, 11, {{"contrast list", kKindIPuls, NoChange, 0}}});
  cases.push_back({kPtDiameter, kOffWireDiameter, 0, 5, {plain}});
  cases.push_back({kPtDiameterCode, 120, 0, 6, {plain}});
  cases.push_back({kPtWirePresent, kOffWireDiameter, 0, 0, {plain}});
  cases.push_back({kPtCharMode, 120, 0, 0, {{"byte 175", kKindIPuls, mode(0x00)}}});
  cases.push_back({kPtTigProcess, 120, 0, 0, {{"kind 3", kKindTigDc, NoChange}}});
  return cases;
}

// The editor a cell opens, without the current value (that is part of each raw's entry).
QString DescribeEditor(const DynCtrlDesc& d) {
  if (d.editorKind == kDynList) return QStringLiteral("list ") + d.items.join(QLatin1Char('|'));
  if (d.editorKind == kDynText) return QStringLiteral("text %1").arg(d.maxLength);
  return QStringLiteral("spin shown %1 step %2 decimals %3 raw %4+%5 flags %6")
      .arg(d.shownMin, 0, 'g', 10)
      .arg(d.shownStep, 0, 'g', 10)
      .arg(d.decimals)
      .arg(d.rawMin)
      .arg(d.rawRange)
      .arg(d.editFlags, 0, 16);
}

// The bytes that differ between two records as "offset=value" pairs.
QString Changes(const PartRecord& before, const PartRecord& after) {
  QStringList out;
  for (int o = 0; o < 256; ++o)
    if (before.U8(o) != after.U8(o)) out << QStringLiteral("%1=%2").arg(o).arg(after.U8(o));
  return out.join(QLatin1Char(','));
}

// Equal neighbours of a sweep are written once with their count ("text*3").
QStringList RunLength(const QStringList& entries) {
  QStringList out;
  for (qsizetype i = 0; i < entries.size();) {
    qsizetype j = i + 1;
    while (j < entries.size() && entries[j] == entries[i]) ++j;
    out << (j - i > 1 ? QStringLiteral("%1*%2").arg(entries[i]).arg(j - i) : entries[i]);
    i = j;
  }
  return out;
}

// Raw bytes as ranges ("0-9 12 14-255").
QString Ranges(const std::vector<int>& raws) {
  QStringList out;
  for (std::size_t i = 0; i < raws.size();) {
    std::size_t j = i;
    while (j + 1 < raws.size() && raws[j + 1] == raws[j] + 1) ++j;
    out << (j > i ? QStringLiteral("%1-%2").arg(raws[i]).arg(raws[j]) : QString::number(raws[i]));
    i = j + 1;
  }
  return out.join(QLatin1Char(' '));
}

// One sweep of a row over the raw bytes 0-255. Each raw's entry is its text; then, when they
// are not simply the raw byte, the editor's value ("e") and the change a store of that value
// makes to a record whose byte is 0 ("s", "-" for no change, "refused" when the store fails).
// Editors are listed once each with the raws they serve.
void Sweep(QTextStream& out, const CTypeCase& c, const CVariant& v, bool metric) {
  CScopedPartEnv env;
  CPartEnvironment::Get().SetMetricUnits(metric);
  ParamDesc row = MakeRow(c.type, c.offset, kPfValue | v.extraFlags | 1u, c.arg1, c.arg2);
  env.m_rows[v.kind] = {row};

  PartRecord base = FixtureRecord(v.kind);
  base.SetU8(kOffUserMode, 2);
  base.SetU8(kOffStepMask, 0x7F);
  v.setup(base);

  QStringList entries;
  std::vector<std::pair<QString, std::vector<int>>> editors;
  for (int raw = 0; raw < 256; ++raw) {
    SchweissDaten model;
    PartRecord load = base;
    model.SetPart(load.data(), false, true);
    model.MutableRecord().SetU8(c.offset, uint8_t(raw));
    QString entry = model.FormatValue(0);
    if (entry.isEmpty()) entry = QStringLiteral("\"\"");
    entry.replace(QLatin1Char(' '), QLatin1Char('_'));

    CPartCellEdit edit(&model, nullptr);
    DynCtrlDesc desc;
    if (!edit.GetCellEditor(0, &desc)) {
      entries << entry;
      continue;
    }
    const QString editor = DescribeEditor(desc);
    auto it = std::find_if(editors.begin(), editors.end(), [&](const auto& e) { return e.first == editor; });
    if (it == editors.end()) it = editors.insert(editors.end(), {editor, {}});
    it->second.push_back(raw);

    // Store the editor's own answer into the record with the byte at 0.
    SchweissDaten target;
    PartRecord zero = base;
    zero.SetU8(c.offset, 0);
    target.SetPart(zero.data(), false, true);
    target.MutableRecord().SetU8(c.offset, 0);
    const PartRecord before = target.Record();
    CPartCellEdit store(&target, nullptr);
    DynCtrlDesc answer;
    QString stored;
    if (!store.GetCellEditor(0, &answer)) {
      stored = QStringLiteral("no editor");
    } else {
      answer.rawValue = desc.rawValue;
      answer.selected = desc.selected;
      answer.text = desc.text;
      const bool ok = store.SetCellValue(0, &answer, true);
      const QString changes = Changes(before, target.Record());
      stored = !ok ? QStringLiteral("refused") : changes.isEmpty() ? QStringLiteral("-") : changes;
    }
    const QString value = desc.editorKind == kDynList ? QString::number(desc.selected) : QString::number(desc.rawValue);
    const QString plainStore = raw == 0 ? QStringLiteral("-") : QStringLiteral("%1=%2").arg(c.offset).arg(raw);
    if (value != QString::number(raw) || stored != plainStore)
      entry += QStringLiteral("[e%1 s%2]").arg(value, stored);
    entries << entry;
  }

  out << "# type " << c.type << ", " << v.name << ", " << (metric ? "metric" : "imperial") << '\n';
  for (const auto& [editor, raws] : editors) out << "editor " << editor << " at " << Ranges(raws) << '\n';
  const QStringList packed = RunLength(entries);
  for (qsizetype i = 0; i < packed.size(); i += 16) out << packed.mid(i, 16).join(' ') << '\n';
}

TEST(ValueConversions, EveryTypeAndRawByteMatchesTheGoldenFile) {
  k7test::ScopedK7Env env;
  QString text;
  QTextStream out(&text);
  for (const CTypeCase& c : TypeCases())
    for (const CVariant& v : c.variants)
      for (bool metric : {true, false}) Sweep(out, c, v, metric);
  out.flush();

  const QString path = QStringLiteral(K7_TEST_DATA_DIR "/value_conversions.txt");
  if (qEnvironmentVariableIsSet("K7_WRITE_GOLDEN")) {
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(text.toUtf8());
  }
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::ReadOnly)) << "missing " << path.toStdString();
  const QStringList want = QString::fromUtf8(f.readAll()).split(QLatin1Char('\n'));
  const QStringList got = text.split(QLatin1Char('\n'));
  // The first differing line, with the block it belongs to, says what changed.
  QString block;
  for (qsizetype i = 0; i < std::max(want.size(), got.size()); ++i) {
    const QString w = want.value(i), g = got.value(i);
    if (g.startsWith(QLatin1Char('#'))) block = g;
    if (w != g) {
      ADD_FAILURE() << "line " << i + 1 << " in " << block.toStdString() << "\n  want: " << w.toStdString()
                    << "\n  got:  " << g.toStdString();
      break;
    }
  }
}

}  // namespace
