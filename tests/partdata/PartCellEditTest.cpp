// In-place editing without widgets: each case opens the editor of one cell of a fixture part,
// gives an answer, and checks the bytes the record holds afterwards and what the model asked
// of its host (renames, access code, editor text).
#include "PartFixtures.h"
#include "support/TestSupport.h"

#include "core/CIniFile.h"
#include "core/CProgramSecurity.h"
#include "core/CK7ToolApp.h"
#include "partdata/PartCellEdit.h"
#include "partdata/PartTable.h"
#include "partdata/SchweissDaten.h"
#include "platform/K7Paths.h"

#include <QDir>
#include <QFile>

#include <functional>
#include <map>
#include <memory>

namespace {

// A host that answers from a script and writes down every request.
class CEditScriptHost : public IPartHost {
 public:
  // Holds the requests in the order they arrive, argument after a colon, because the table test
  // joins the list with "|" and compares it as one string.
  QStringList calls;
  bool nameUnique = true;
  // Starts without a value, which stands for a cancelled dialog. A case that wants a code typed
  // has to fill this in through its host step.
  std::optional<QString> typedCode;

  bool RenameSelectedItem(const QString& name) override { calls << "rename:" + name; return true; }
  // No case names "gaslist" among its expected calls, so a request for the gases made while an
  // answer is applied fails the table test.
  std::optional<std::vector<GasRecord>> GasList() override {
    calls << "gaslist";
    return std::vector<GasRecord>{GasRecord("Argon", 0), GasRecord("Ar+O", 4), GasRecord("CO2", 16)};
  }
  bool StoreRecord(const PartRecord&) override { calls << "store"; return true; }
  bool IsNameUnique(const QString& name) override { calls << "unique:" + name; return nameUnique; }
  void SetEditorText(const QString& text) override { calls << "text:" + text; }
  void RelayoutTable() override { calls << "relayout"; }
  // Left out of the log, so a repaint never has to appear in a case's expected calls.
  void RedrawCells() override {}
  void Beep() override { calls << "beep"; }
  std::optional<QString> AskAccessCode() override { calls << "askcode"; return typedCode; }
  void ReportAccessDenied() override { calls << "denied"; }
};

// Index of the value cell of step `step` (0: the single value) on the grid row of caption
// `caption`; for caption -1 the cell whose type is `type`.
int FindCell(const SchweissDaten& m, int caption, int step, int type = -1) {
  // The search takes two passes: the first finds the caption, the second a value cell that begins
  // on the same grid row, lies to the right of the caption and carries the wanted step.
  int captionRow = -1;
  for (int i = 0; i < m.RowCount() && captionRow < 0; ++i)
    if (m.Row(i).type == kPtCaption && m.Row(i).arg1 == caption) captionRow = i;
  for (int i = 0; i < m.RowCount(); ++i) {
    const ParamDesc& d = m.Row(i);
    // Without a caption the first row of the given type wins and `step` plays no part.
    if (caption < 0) {
      if (d.type == type) return i;
      continue;
    }
    if (captionRow >= 0 && i != captionRow && d.firstRow == m.Row(captionRow).firstRow &&
        d.firstColumn > m.Row(captionRow).lastColumn && d.type != kPtCaption && d.Step() == step)
      return i;
  }
  // Reached when the caption does not exist, when its grid row has no cell for the step, or when
  // no row has the type.
  return -1;
}

// One scripted edit. `setup` changes the record before it is loaded, `host` prepares the scripted
// replies, `answer` fills in the descriptor as the editor control would, and `commit` goes to
// SetCellValue, where false means a preview. `result` is the return value expected from
// SetCellValue.
struct CEditCase {
  const char* name;
  int kind;
  std::function<void(PartRecord&)> setup;  // before loading
  int caption, step, type;                  // which cell (see FindCell)
  std::function<void(DynCtrlDesc&)> answer;
  bool commit;
  std::function<void(CEditScriptHost&)> host;
  bool result;
  std::map<int, QByteArray> bytes;  // offset -> expected bytes afterwards
  // Order counts here, except that "relayout" entries are removed from both sides before the
  // comparison.
  QStringList calls;
};

// Spares the table casts for values above 127: 250 becomes the byte 0xFA, and the later comparison
// in hex shows it as "fa" whether char is signed or not.
QByteArray B(std::initializer_list<int> v) {
  QByteArray b;
  for (int x : v) b.append(char(x));
  return b;
}

}  // namespace

TEST(PartCellEdit, AnswersBecomeBytesAndHostCalls) {
  k7test::ScopedK7Env env;
  // The code counts only from the installer's file; neither the user's own settings nor the
  // server's "SYSTEM.ini" can set it.
  const QString conf = QDir(env.Root()).filePath(QStringLiteral("k7tool.conf"));
  {
    // The inner block closes the file at its end, so the text is written out before the
    // permissions are set and the path is handed over.
    QFile f(conf);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("[PartEditor]\nAccessCode=Z7\n");
  }
  ASSERT_TRUE(QFile::setPermissions(conf, QFileDevice::ReadOwner | QFileDevice::WriteOwner));
  k7::SetInstallConfigPath(conf);
  // Clears the install path in a destructor because a failing ASSERT leaves the test early. It is
  // declared after `env`, so it runs before the environment it points into is torn down.
  struct Restore {
    ~Restore() { k7::SetInstallConfigPath(QString()); }
  } restore;
  // Both other sources hold the lower-case "z7". If either were consulted, the case typing "z7"
  // would be accepted and the one typing "Z7" refused, so the two cases together prove which
  // source counts.
  CIniFile(ServerSettingsPath()).WriteString(u"PartEditor", u"AccessCode", u"z7");
  K7App()->WriteProfileString(QStringLiteral("PartEditor"), QStringLiteral("AccessCode"), QStringLiteral("z7"));
  auto none = [](PartRecord&) {};
  auto noHost = [](CEditScriptHost&) {};
  // The three answer makers match the three editor kinds used below: a raw number for spins, a
  // position for lists, and a string for text fields. Each returns a function that captures its
  // value by copy, so it stays valid inside the table.
  auto raw = [](int v) { return [v](DynCtrlDesc& d) { d.rawValue = v; }; };
  auto pick = [](int i) { return [i](DynCtrlDesc& d) { d.selected = i; }; };
  auto text = [](const char* t) { return [t](DynCtrlDesc& d) { d.text = QString::fromLatin1(t); }; };
  // Some expected bytes need their arithmetic. In the AC balance cases raw 30 lies between 0 and
  // 50; coming from 0 the value moves on to 50, shown as 20.0, and coming from 250 an answer of
  // 210 drops to 200, shown as 80.0. For RPV-Z, list position 1 stores code 2 because CV is absent
  // from the list. In the flag case the result is 0x09, the new bit 0x01 beside the 0x08 the
  // fixture already has, so a neighbouring bit must survive.
  const CEditCase cases[] = {
      {"spin stores the raw byte", 0, none, 5, 0, -1, raw(100), true, noHost, true, {{120, B({100})}}, {}},
      {"spin answer beyond the range is held to it", 0, none, 5, 0, -1, raw(400), true, noHost, true,
       {{120, B({250})}}, {}},
      {"operation mode of RPV-Z maps list positions past the missing CV", 9, none, 2, 0, -1, pick(1), true,
       noHost, true, {{15, B({2})}}, {}},
      {"user mode Expert needs no code", 0, [](PartRecord& r) { r.SetU8(12, 0); }, 1, 0, -1, pick(1), true,
       noHost, true, {{12, B({1})}}, {}},
      {"ZID with the right code", 0, none, 1, 0, -1, pick(2), true,
       [](CEditScriptHost& h) { h.typedCode = QStringLiteral("Z7"); }, true, {{12, B({2})}}, {"askcode"}},
      {"ZID with a wrong-case code is refused", 0, none, 1, 0, -1, pick(2), true,
       [](CEditScriptHost& h) { h.typedCode = QStringLiteral("z7"); }, false, {{12, B({1})}},
       {"askcode", "denied"}},
      {"ZID with the dialog cancelled is refused", 0, none, 1, 0, -1, pick(2), true, noHost, false,
       {{12, B({1})}}, {"askcode", "denied"}},
      {"ZID while previewing asks nothing", 0, none, 1, 0, -1, pick(2), false, noHost, false, {{12, B({1})}},
       {"relayout"}},
      {"AC balance jumps up across the lower band", 7, [](PartRecord& r) { r.SetU8(144, 0); }, 132, 1, -1,
       raw(30), true, noHost, true, {{144, B({50})}}, {"text:20.0"}},
      {"AC balance jumps down across the upper band", 7, [](PartRecord& r) { r.SetU8(144, 250); }, 132, 1, -1,
       raw(210), true, noHost, true, {{144, B({200})}}, {"text:80.0"}},
      {"part name offered to the container, then renamed", 0, none, -1, 0, kPtText, text("New name"), true,
       noHost, true, {{176, QByteArray("New name") + QByteArray(12, ' ')}}, {"unique:New name", "rename:New name"}},
      {"duplicate part name is refused", 0, [](PartRecord& r) { r.SetBytes(176, "Old", 20); }, -1, 0, kPtText,
       text("Taken"), true, [](CEditScriptHost& h) { h.nameUnique = false; }, false,
       {{176, QByteArray("Old") + QByteArray(17, ' ')}}, {"unique:Taken"}},
      {"flag list answer sets the bit", 0, [](PartRecord& r) { r.ClearBits(39, 0x01); }, 13, 0, -1, pick(1), true,
       noHost, true, {{39, B({0x09})}}, {}},
      {"laser hybrid on clears the laser powers and sets the ratios", 0,
       [](PartRecord& r) { r.ClearBits(123, 0x40); r.Fill(238, 16, 7); }, 209, 0, -1, pick(1), true, noHost, true,
       {{48, QByteArray(7, 10)}, {238, QByteArray(16, 0)}}, {}},
      {"TIG process list turns TIG-DC into TIG-AC", 3, none, 0, 0, -1, pick(2), true, noHost, true,
       {{14, B({7})}}, {"relayout"}},
      {"no wire", 3, none, 34, 0, kPtWirePresent, pick(1), true, noHost, true, {{11, B({0})}}, {}},
  };
  for (const CEditCase& c : cases) {
    SCOPED_TRACE(c.name);
    PartRecord r = FixtureRecord(c.kind);
    // Raises the user mode to at least 1, the value the refused ZID cases expect to find unchanged
    // afterwards. The case's own setup follows and may lower it again, as the Expert case does.
    r.SetU8(kOffUserMode, std::max<int>(r.U8(kOffUserMode), 1));
    c.setup(r);
    CEditScriptHost host;
    c.host(host);
    SchweissDaten model(&host);
    model.SetPart(r.data());
    CPartTable table(&model);
    // Laid out before the editor opens, since the editor's rectangle is derived from the cell's
    // rectangle in the table.
    table.Layout();
    CPartCellEdit edit(&model, &table);
    // The wire case is looked up by its type, not by caption 34, so -1 is passed to switch
    // FindCell to its type search.
    const int row = c.caption == 34 ? FindCell(model, -1, 0, c.type) : FindCell(model, c.caption, c.step, c.type);
    ASSERT_GE(row, 0);
    DynCtrlDesc desc;
    ASSERT_TRUE(edit.GetCellEditor(row, &desc));
    // Forgets what loading the part and opening the editor asked for, so only requests caused by
    // the answer are compared.
    host.calls.clear();
    c.answer(desc);
    EXPECT_EQ(edit.SetCellValue(row, &desc, c.commit), c.result);
    // Compared as hex text so that a failure prints readable bytes. Offsets that a case does not
    // list are not checked.
    for (const auto& [offset, want] : c.bytes)
      EXPECT_EQ(model.Record().Bytes(offset, int(want.size())).toHex().toStdString(), want.toHex().toStdString())
          << "at " << offset;
    // Dropped from the recorded and the expected list alike, which leaves the other calls and
    // their order to be compared.
    host.calls.removeAll(QStringLiteral("relayout")) ;
    QStringList want = c.calls;
    want.removeAll(QStringLiteral("relayout"));
    EXPECT_EQ(host.calls.join('|').toStdString(), want.join('|').toStdString());
  }
}

// The third argument of GetCellEditor marks a click. For a switch the call changes the record
// itself and returns false, because there is no editor left to open.
TEST(PartCellEdit, ClickTogglesFlagsAtOnceWithOneUndoStep) {
  // Scenario: a click on a switch changes it without an editor and records one undo step;
  // undoing restores the record.
  PartRecord r = FixtureRecord(0);
  r.SetU8(kOffUserMode, 2);
  r.ClearBits(39, 0x01);
  SchweissDaten model;
  model.SetPart(r.data());
  // Attached before the click, so the toggle has an undo list to go into.
  model.AttachUndo();
  CPartTable table(&model);
  table.Layout();
  CPartCellEdit edit(&model, &table);
  const int pump = FindCell(model, 13, 0);
  ASSERT_GE(pump, 0);
  // Taken from the model and not from `r`, because undo returns to the record as the model held it
  // after loading.
  const PartRecord before = model.Record();
  DynCtrlDesc desc;
  EXPECT_FALSE(edit.GetCellEditor(pump, &desc, true));
  EXPECT_TRUE(model.Record().Has(39, 0x01));
  EXPECT_TRUE(model.CanUndo());
  // A single call must bring back the whole record; a toggle recorded as two steps would fail the
  // comparison that follows.
  EXPECT_TRUE(model.Undo());
  EXPECT_TRUE(model.Record() == before);
}

TEST(PartCellEdit, EditorsDescribeRangeScaleAndItems) {
  PartRecord r = FixtureRecord(0);
  r.SetU8(kOffUserMode, 2);
  SchweissDaten model;
  model.SetPart(r.data());
  CPartTable table(&model);
  table.Layout();
  CPartCellEdit edit(&model, &table);
  DynCtrlDesc d;
  // Gas pre-flow: 1/50 s from the raw minimum 1.
  ASSERT_TRUE(edit.GetCellEditor(FindCell(model, 5, 0), &d));
  EXPECT_EQ(d.editorKind, kDynSpin);
  EXPECT_EQ(d.rawMin, 1);
  // The range is a distance, not an upper limit: raw values run from 1 to 1 + 249 = 250.
  EXPECT_EQ(d.rawRange, 249);
  EXPECT_DOUBLE_EQ(d.shownMin, 0.02);
  EXPECT_DOUBLE_EQ(d.shownStep, 0.02);
  EXPECT_EQ(d.decimals, 2);
  EXPECT_EQ(d.editFlags, 0x110001u);
  // The editor is one pixel wider than its cell on the left and on the right, with the height
  // unchanged.
  EXPECT_EQ(d.rect, table.CellRect(FindCell(model, 5, 0)).adjusted(-1, 0, 1, 0));
  // Voltage correction: may be negative.
  ASSERT_TRUE(edit.GetCellEditor(FindCell(model, 37, 1), &d));
  // Differs from the flags of the gas pre-flow only in bit 0x080000, which goes with a range that
  // reaches below zero.
  EXPECT_EQ(d.editFlags, 0x190001u);
  // Raw 125 is shown as zero and five raw steps make one unit, so the lowest raw value 76 appears
  // as -49 / 5 = -9.8.
  EXPECT_DOUBLE_EQ(d.shownMin, (76 - 125) / 5.0);
  // Operation mode of a limited controller offers no "Angle".
  SchweissDaten limited;
  // The second argument of SetPart marks the limited controller; the record is the same as above,
  // so the shorter list comes from that flag alone.
  limited.SetPart(r.data(), true);
  // Works without a table as well, in which case there is no layout to take a cell rectangle from.
  CPartCellEdit limitedEdit(&limited, nullptr);
  ASSERT_TRUE(limitedEdit.GetCellEditor(FindCell(limited, 2, 0), &d));
  EXPECT_EQ(d.editorKind, kDynList);
  EXPECT_EQ(d.items, QStringList({"Timer", "CV", "Extern"}));
  // Captions have no editor.
  int caption = -1;
  for (int i = 0; i < model.RowCount() && caption < 0; ++i)
    if (model.Row(i).type == kPtCaption) caption = i;
  EXPECT_FALSE(edit.GetCellEditor(caption, &d));
  EXPECT_FALSE(edit.GetCellEditor(FindCell(model, 5, 0), nullptr));
}

TEST(PartCellEdit, DerivedValueBeyondReachStoresTheLimitAndReportsIt) {
  // Scenario: a pulse current above what the curve reaches stores the limiting correction,
  // and the editor is told the value actually reached.
  PartRecord r = FixtureRecord(0);
  r.SetU8(kOffUserMode, 2);
  SchweissDaten model;
  model.SetPart(r.data());
  CPartCellEdit edit(&model, nullptr);
  const int cell = FindCell(model, 39, 1);
  ASSERT_GE(cell, 0);
  DynCtrlDesc d;
  ASSERT_TRUE(edit.GetCellEditor(cell, &d));
  const CDerivedValues dv = model.Derived();
  // Tries both ends of the correction byte and takes the larger result, so the test does not
  // depend on which direction raises the current.
  const int highest = std::max(dv.PulseCurrent(1, 0), dv.PulseCurrent(1, 255));
  // 50 above the highest reachable current, so no correction can satisfy the request and the limit
  // has to be used.
  d.rawValue = highest + 50;
  EXPECT_TRUE(edit.SetCellValue(cell, &d, true));
  // SetCellValue writes the value reached back into the descriptor, so the editor shows what the
  // record now yields and not the number typed.
  EXPECT_EQ(d.rawValue, model.Derived().PulseCurrent(1));
  EXPECT_EQ(model.Derived().PulseCurrent(1), highest);
  // Cancelling restores the record as it was when the editor opened.
  edit.CancelEdit();
  // Compared with `r`, the record from before loading, and at byte 80 only. The edit had already
  // been committed, so cancelling has to undo a stored value too.
  EXPECT_EQ(model.Record().U8(80), r.U8(80));
}
