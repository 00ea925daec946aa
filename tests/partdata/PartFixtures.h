#pragma once
// Fixture records of the partdata tests (written by data/make_fixtures.py) and small helpers.
#include "partdata/PartRecord.h"

#include <QFile>
#include <QString>

#include <gtest/gtest.h>

inline QByteArray ReadFixtureBytes(const QString& name) {
  QFile f(QStringLiteral(K7_TEST_DATA_DIR "/") + name);
  // An absent file is reported as a non-fatal failure and yields an empty array, so the test goes
  // on but is already marked as failed.
  if (!f.open(QIODevice::ReadOnly)) {
    ADD_FAILURE() << "missing fixture " << name.toStdString();
    return {};
  }
  return f.readAll();
}

// The fixture record of a kind: kind0.bin ... kind9.bin, kind248.bin, kind249.bin.
inline PartRecord FixtureRecord(int kind) {
  return PartRecord::FromBytes(ReadFixtureBytes(QStringLiteral("kind%1.bin").arg(kind)));
}

#include "partdata/IPartHost.h"
#include "partdata/ParamDesc.h"
#include "partdata/PartEnvironment.h"

#include <QStringList>

#include <map>
#include <memory>
#include <vector>

// Leaves the fields it does not take at the defaults of ParamDesc, among them the grid position.
inline ParamDesc MakeRow(uint16_t type, uint16_t offset, uint32_t flags, uint16_t arg1 = 0,
                         uint16_t arg2 = 0, uint32_t flags2 = 0) {
  ParamDesc d;
  d.type = type;
  d.offset = offset;
  d.flags = flags;
  d.arg1 = arg1;
  d.arg2 = arg2;
  d.flags2 = flags2;
  return d;
}

// A small descriptor table per kind, enough to exercise the row rules: the name, a caption,
// plain values, per-step values and rows that are hidden under conditions.
inline std::vector<ParamDesc> TestRows(int kind) {
  std::vector<ParamDesc> rows;
  // Device data and material records have layouts of their own, so these branches return before
  // the rows of a welding part are added.
  if (kind == kKindDeviceData) {
    rows.push_back(MakeRow(kPtText, 15, kPfPartName | kPfValue, 0, 30));
    rows.push_back(MakeRow(kPtDeviceType, 0, 0));
    rows.push_back(MakeRow(kPtLanguage, 226, kPfValue, 0, 11, kPf2Contrast));
    rows.push_back(MakeRow(kPtCount32, 225, kPfValue, 0, 20));
    rows.push_back(MakeRow(kPtDate, 7, 0));
    rows.push_back(MakeRow(kPtU16, 249, kPfValue, 1024, 65000));
    return rows;
  }
  if (kind == kKindMaterial) {
    rows.push_back(MakeRow(kPtText, 0, kPfPartName | kPfValue, 0, 8));
    rows.push_back(MakeRow(kPtFlag, 22, kPfValue, 7, 32));
    rows.push_back(MakeRow(kPtDiameterCode, 31, kPfValue, 0, 6));
    return rows;
  }
  // An unknown kind gets an empty table, not an error.
  if (!IsPartKind(kind)) return rows;
  rows.push_back(MakeRow(kPtText, kOffPartName, kPfPartName | kPfValue, 0, 20));
  rows.push_back(MakeRow(kPtCaption, kNoOffset, 0, 3));
  rows.push_back(MakeRow(kPtProcess, kNoOffset, 0x3100));
  rows.push_back(MakeRow(kPtOperationMode, 15, 0x3100, 0, 3));
  rows.push_back(MakeRow(kPtFiftieths, 120, kPfValue, 1, 250));                 // gas pre flow
  rows.push_back(MakeRow(kPtCount, 163, 0x1100, 1, 250, kPf2PulseControlled));  // stop after
  rows.push_back(MakeRow(kPtU16, 252, kPfValue, 0, 1000, kPf2Laser));           // min laser power
  // The low bits of the flags hold the step number, here 1, beside the flag that limits the row to
  // kind 7.
  rows.push_back(MakeRow(kPtAcBalance, 144, kPfKind7Only | kPfValue | 1, 0, 250));
  rows.push_back(MakeRow(kPtGasQuantity, 79, kPfValue, 25, 250));
  // Steps count from 1, so the wire speeds use offsets 16 to 22 and the next programs 40 to 46.
  // The flag 0x80 goes to step 2 only, which gives tests one row with it among six without. The
  // pulse time has no offset because it is calculated and not stored.
  for (int s = 1; s <= 7; ++s) {
    rows.push_back(MakeRow(kPtWireSpeed, uint16_t(15 + s), kPfValue | uint32_t(s) | (s == 2 ? 0x80 : 0), 0, 250));
    rows.push_back(MakeRow(kPtNextProgram, uint16_t(39 + s), 0x1120 | uint32_t(s), uint16_t(s), 8));
    rows.push_back(MakeRow(kPtPulseTime, kNoOffset, 0x1100 | uint32_t(s)));
  }
  rows.push_back(MakeRow(kPtReverse, 114, kPfValue | 2, 7, 14));
  rows.push_back(MakeRow(kPtDerivedVoltage, kNoOffset, 0x0002));
  return rows;
}

// Points the part environment at test tables and rows for a test's lifetime; collects the
// status-bar flashes.
class CScopedPartEnv {
 public:
  explicit CScopedPartEnv(CPartTables tables = {}) {
    for (int kind : {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 248, 249}) m_rows[kind] = TestRows(kind);
    CPartEnvironment& env = CPartEnvironment::Get();
    // Starts from a reset state so that settings left by an earlier test cannot leak in.
    env.Reset();
    env.SetTables(std::make_shared<CPartTables>(std::move(tables)));
    // The callback returns a view into `m_rows`, not a copy. A test may replace the rows of a kind
    // before it loads a model, but replacing them afterwards would leave earlier spans dangling.
    env.SetRowSource([this](int kind) -> std::span<const ParamDesc> {
      auto it = m_rows.find(kind);
      if (it == m_rows.end()) return {};
      return it->second;
    });
    // This callback and the row source capture `this`, so the object must stay where it was built;
    // a copy or move would leave them pointing at the old one.
    env.SetStatusErrorSink([this](const QString& text) { flashes << text; });
    env.SetMetricUnits(true);
    env.SetUseGroups(true);
    env.SetGlobalReadOnlySource([] { return false; });
  }
  // Removes the callbacks before the members they refer to are destroyed.
  ~CScopedPartEnv() { CPartEnvironment::Get().Reset(); }
  std::map<int, std::vector<ParamDesc>> m_rows;
  QStringList flashes;
};

// Records what a part model asks of its view and container.
class CRecordingHost : public IPartHost {
 public:
  bool RenameSelectedItem(const QString& name) override {
    calls << QStringLiteral("rename ") + name;
    return true;
  }
  std::optional<std::vector<GasRecord>> GasList() override {
    calls << QStringLiteral("gaslist");
    return gases;
  }
  bool StoreRecord(const PartRecord& r) override {
    calls << QStringLiteral("store");
    // Kept even when `acceptStore` makes the call fail, so a test can inspect what was offered and
    // refused.
    stored = r;
    return acceptStore;
  }
  bool IsNameUnique(const QString& name) override {
    calls << QStringLiteral("unique? ") + name;
    return !takenNames.contains(name);
  }
  void SetEditorText(const QString& text) override { calls << QStringLiteral("editor ") + text; }
  void RelayoutTable() override { calls << QStringLiteral("relayout"); }
  // Counted apart from `calls`, so repaints do not disturb comparisons of the logged order.
  void RedrawCells() override { ++redraws; }
  void Beep() override { calls << QStringLiteral("beep"); }
  std::optional<QString> AskAccessCode() override {
    calls << QStringLiteral("access?");
    return accessAnswer;
  }
  void ReportAccessDenied() override { calls << QStringLiteral("denied"); }

  QStringList calls;
  int redraws = 0;
  bool acceptStore = true;
  QStringList takenNames;
  // Without a value by default, which models a container that has no gas list; an empty vector
  // would be a list without entries.
  std::optional<std::vector<GasRecord>> gases;
  std::optional<QString> accessAnswer;
  PartRecord stored;
};
