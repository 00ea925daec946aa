// The alarm history: alarm numbers and texts from flag words, group/part/seam and program
// columns, lists whose count claims more than they hold, the selection interface, the three
// exports, and the alarm item of the device tree (its view, deleting alarms, its report).
#include "ContainerRig.h"

#include "core/ByteOrder.h"
#include "core/CK7ToolApp.h"
#include "core/K7Commands.h"
#include "core/K7MessageBox.h"
#include "views/CAlarmWnd.h"
#include "views/ContainerFileCommands.h"
#include "views/MessValues.h"

#include <QFile>
#include <QFileDialog>
#include <QTextStream>
#include <QTreeWidget>

#include <gtest/gtest.h>

namespace {

// 2026-12-18 10:00:00 UTC as FILETIME.
constexpr std::uint64_t kTime = 134103528000000000ull;

QByteArray AlarmEntry(std::uint64_t time, std::uint8_t partByte, std::uint8_t programByte, std::uint16_t flags) {
  QByteArray e(12, '\0');
  auto* p = reinterpret_cast<std::uint8_t*>(e.data());
  PutU64(p, time);
  p[8] = partByte;
  p[9] = programByte;
  PutU16(p + 10, flags);
  return e;
}

// A list with `count` in its head and the given entries behind it.
QByteArray AlarmList(std::uint32_t count, const QList<QByteArray>& entries) {
  QByteArray list(34, '\0');
  std::memcpy(list.data(), "WELDER ONE", 10);
  PutU32(reinterpret_cast<std::uint8_t*>(list.data()) + 30, count);
  for (const QByteArray& e : entries) list += e;
  return list;
}

QString Export(CAlarmWnd& w, int kind) {
  QString s;
  QTextStream out(&s);
  if (kind == 0) w.ExportCsv(out, QStringLiteral(">"));
  else if (kind == 1) w.ExportHtml(out);
  else w.ExportText(out, QStringLiteral(">"));
  out.flush();
  return s;
}

void SetGroups(bool on) { K7App()->WriteProfileInt(QStringLiteral("Setup"), QStringLiteral("K7UseGroups"), on ? 1 : 0); }

}  // namespace

// The numbers of one entry as the list shows them.
TEST(AlarmWnd, AlarmNumbersAndColumns) {
  k7test::ScopedK7Env env;
  struct Case {
    std::uint8_t partByte, programByte;
    std::uint16_t flags;
    const char* groups[3];  // group, part, program
    const char* seam;
    const char* message;
  } cases[] = {
      {0x00, 0x01, 0x0081, {"0", "0", "1"}, "0", "35 = RORAZAZE LIMIT PASSED"},
      {0x00, 0x02, 0x00A1, {"0", "0", "2"}, "0", "37 = RORAZAZE LIMIT PASSED"},
      {0x00, 0x00, 0x0000, {"0", "0", "-"}, "0", "46 = unknown error"},
      {0x67, 0x25, 0x0002, {"11", "7", "5"}, "348", "10 = OUT OF GAS"},   // block 2, group bits 3, part 7
      {0x01, 0x07, 0x0400, {"0", "1", "-"}, "1", "41 = NOMINAL VALUES MANUALLY CHANGED"},
      {0x1F, 0xF3, 0x8000, {"60", "31", "3"}, "1891", "28 = CURRENT WINDOW RANGE LEFT"},
      {0x00, 0x01, 0x0001, {"0", "0", "1"}, "0", "31 = WIRE FEED PROBLEM"},
      {0x00, 0x01, 0x8001, {"0", "0", "1"}, "0", "29 = OUT OF CURRENT WINDOW IN CAUSE OF WIRE PROBLEM"},
      {0x00, 0x01, 0x0800, {"0", "0", "1"}, "0", "93 = INVALID PROGRAM SELECTED"},
  };
  for (const Case& k : cases) {
    const QByteArray e = AlarmEntry(kTime, k.partByte, k.programByte, k.flags);
    const AlarmRow row = AlarmRow::FromEntry(reinterpret_cast<const std::uint8_t*>(e.constData()));
    const QStringList g = CAlarmWnd::AlarmCells(row, true);
    const QStringList s = CAlarmWnd::AlarmCells(row, false);
    SCOPED_TRACE(k.flags);
    ASSERT_EQ(g.size(), 5);
    ASSERT_EQ(s.size(), 4);
    EXPECT_EQ(g[0], mess::FileTimeText(kTime));
    EXPECT_EQ(g[1], QLatin1String(k.groups[0]));
    EXPECT_EQ(g[2], QLatin1String(k.groups[1]));
    EXPECT_EQ(g[3], QLatin1String(k.groups[2]));
    EXPECT_EQ(g[4], QLatin1String(k.message));
    EXPECT_EQ(s[1], QLatin1String(k.seam));
    EXPECT_EQ(s[3], QLatin1String(k.message));
  }
  // Times before 1970 and beyond any calendar show a time; nothing throws.
  for (std::uint64_t t : {std::uint64_t(1), std::uint64_t(100000000000000000ull), ~std::uint64_t(0)}) {
    const QByteArray e = AlarmEntry(t, 0, 0, 0);
    EXPECT_FALSE(CAlarmWnd::AlarmCells(AlarmRow::FromEntry(reinterpret_cast<const std::uint8_t*>(e.constData())), true)[0]
                     .isEmpty());
  }
}

// Only the entries a list holds are shown, whatever its count says; the first row is
// selected; the column set follows the groups setting at creation.
TEST(AlarmWnd, FillingTrustsTheListNotItsCount) {
  k7test::ScopedK7Env env;
  SetGroups(true);
  CAlarmWnd w;
  EXPECT_EQ(w.HeaderTitles(), (QStringList{"Time", "Group", "Part", "Prog.", "Alarm message"}));
  EXPECT_FALSE(w.SetAlarms(QByteArrayView()));
  const QList<QByteArray> three{AlarmEntry(kTime, 1, 1, 2), AlarmEntry(kTime, 2, 1, 4), AlarmEntry(kTime, 3, 1, 8)};
  struct Case {
    std::uint32_t count;
    int rows;
  } cases[] = {{3, 3}, {2, 2}, {1000000, 3}, {0xFFFFFFFFu, 3}, {0, 0}};
  for (const Case& k : cases) {
    w.ClearList();
    EXPECT_TRUE(w.SetAlarms(AlarmList(k.count, three))) << k.count;
    EXPECT_EQ(w.RowCount(), k.rows) << k.count;
  }
  w.ClearList();
  // A list cut inside its last entry shows the whole entries only.
  EXPECT_TRUE(w.SetAlarms(AlarmList(3, three).chopped(5)));
  EXPECT_EQ(w.RowCount(), 2);
  EXPECT_TRUE(w.List()->topLevelItem(0)->isSelected());
  EXPECT_EQ(w.List()->currentItem(), w.List()->topLevelItem(0));
  SetGroups(false);
  CAlarmWnd seams;
  EXPECT_EQ(seams.HeaderTitles(), (QStringList{"Time", "Seam", "Prog.", "Alarm message"}));
  SetGroups(true);
}

// The selection: -1 without the keyboard focus; the capacity protocol of GetSelectedItems.
TEST(AlarmWnd, SelectedItems) {
  k7test::ScopedK7Env env;
  QWidget top;
  auto* w = new CAlarmWnd(&top);
  top.resize(600, 300);
  top.show();
  w->SetAlarms(AlarmList(4, {AlarmEntry(kTime, 1, 1, 2), AlarmEntry(kTime, 2, 1, 4), AlarmEntry(kTime, 3, 1, 8),
                             AlarmEntry(kTime, 4, 1, 16)}));
  w->List()->topLevelItem(2)->setSelected(true);
  w->List()->topLevelItem(3)->setSelected(true);
  w->List()->clearFocus();
  EXPECT_EQ(w->GetSelectedCount(), -1);
  top.activateWindow();
  w->setFocus();
  QCoreApplication::processEvents();
  ASSERT_TRUE(w->List()->hasFocus());
  EXPECT_EQ(w->GetSelectedCount(), 3);
  EXPECT_EQ(w->GetSelectedItems(nullptr), 87);
  std::uint32_t small[3] = {2, 0, 0};
  EXPECT_EQ(w->GetSelectedItems(small), 234);
  EXPECT_EQ(small[0], 3u);
  std::uint32_t room[4] = {3, 9, 9, 9};
  EXPECT_EQ(w->GetSelectedItems(room), 0);
  EXPECT_EQ((std::vector<std::uint32_t>(room, room + 4)), (std::vector<std::uint32_t>{3, 0, 2, 3}));
}

// CSV quotes every cell behind the prefix, HTML escapes and writes a lone blank as &nbsp;,
// text pads every column to its widest cell.
TEST(AlarmWnd, Exports) {
  k7test::ScopedK7Env env;
  SetGroups(true);
  CAlarmWnd w;
  w.SetAlarms(AlarmList(2, {AlarmEntry(kTime, 0x67, 0x25, 0x0002), AlarmEntry(kTime, 0x01, 0x07, 0x0400)}));
  const QString t = mess::FileTimeText(kTime);
  EXPECT_EQ(Export(w, 0), QStringLiteral(">\"Time\",\"Group\",\"Part\",\"Prog.\",\"Alarm message\",\r\n"
                                         ">\"%1\",\"11\",\"7\",\"5\",\"10 = OUT OF GAS\",\r\n"
                                         ">\"%1\",\"0\",\"1\",\"-\",\"41 = NOMINAL VALUES MANUALLY CHANGED\",\r\n")
                              .arg(t));
  const QString html = Export(w, 1);
  EXPECT_TRUE(html.startsWith(QStringLiteral("<TABLE SUMMARY=\"Alarm message(s)\" BORDER=1 BORDERCOLOR=#000000 "
                                             "BGCOLOR=#FFFFFF CELLSPACING=0 CELLPADDING=2>\r\n<TR>\r\n")));
  EXPECT_TRUE(html.contains(QStringLiteral("<TR>\r\n<TD BGCOLOR=#F0F0F0>%1</TD><TD>11</TD><TD>7</TD><TD>5</TD>"
                                           "<TD>10 = OUT OF GAS</TD></TR>\r\n").arg(t)));
  EXPECT_TRUE(html.endsWith(QStringLiteral("</TABLE>\r\n")));
  const QStringList lines = Export(w, 2).split(QStringLiteral("\r\n"), Qt::SkipEmptyParts);
  ASSERT_EQ(lines.size(), 6);
  EXPECT_EQ(lines[0], lines[2]);
  EXPECT_EQ(lines[0], lines[5]);
  for (const QString& l : lines) EXPECT_EQ(l.size(), lines[0].size()) << l.toStdString();
  EXPECT_TRUE(lines[1].startsWith(QStringLiteral(">|Time") + QString(t.size() - 4, QLatin1Char(' ')) + QStringLiteral("|Group|")));
  EXPECT_TRUE(lines[4].contains(QStringLiteral("|41 = NOMINAL VALUES MANUALLY CHANGED|")));
}

namespace {

int g_answer = kIdYes;
int Answer(const QString&, unsigned) { return g_answer; }

class AlarmItemTest : public k7test::ContainerRig {
 protected:
  AlarmItemTest() : ContainerRig(2, &Answer) {}
  void SetUp() override {
    ContainerRig::SetUp();
    alarms = c->Data().FindListNode(device, TreeFlag::kAlarmNode);
    ASSERT_NE(alarms, TREE_NONE);
    const QByteArray list = AlarmList(3, {AlarmEntry(kTime, 1, 1, 0x0002), AlarmEntry(kTime, 2, 1, 0x0004),
                                          AlarmEntry(kTime, 3, 1, 0x0008)});
    ASSERT_TRUE(c->Data().AppendAlarmRecords(device, list));
  }
  std::uint32_t StoredCount() const {
    const auto p = c->Data().Tree().PayloadView(alarms);
    return p.size() >= 34 ? GetU32(p.data() + 30) : 0;
  }
  TreeHandle alarms = TREE_NONE;
};

}  // namespace

// Selecting the alarm item shows its alarms; Delete removes the selected rows (with the
// list focused) or, without a selection in focus, the whole list.
TEST_F(AlarmItemTest, ShowsAndDeletesAlarms) {
  Select(alarms);
  CAlarmWnd* view = c->AlarmView();
  ASSERT_NE(view, nullptr);
  EXPECT_EQ(c->CurrentViewKind(), CK7Container::ViewKind::Alarm);
  ASSERT_EQ(view->RowCount(), 3);
  EXPECT_TRUE(view->RowCells(1)[4].startsWith(QStringLiteral("11 = OUT OF WATER")));
  EXPECT_TRUE(K7Commands().Update(34843).enabled);

  view->List()->topLevelItem(0)->setSelected(false);
  view->List()->topLevelItem(1)->setSelected(true);
  c->window()->activateWindow();
  view->List()->setFocus();
  QCoreApplication::processEvents();
  ASSERT_EQ(c->GetSelectedAlarms(), 1);
  K7Commands().Execute(34843);
  EXPECT_EQ(StoredCount(), 2u);
  view = c->AlarmView();
  ASSERT_NE(view, nullptr);
  ASSERT_EQ(view->RowCount(), 2);
  EXPECT_TRUE(view->RowCells(1)[4].startsWith(QStringLiteral("20 = ")));

  c->Tree()->setFocus();
  QCoreApplication::processEvents();
  EXPECT_EQ(c->GetSelectedAlarms(), -1);
  K7Commands().Execute(34843);
  EXPECT_EQ(StoredCount(), 0u);
  EXPECT_EQ(c->AlarmView()->RowCount(), 0);
  EXPECT_FALSE(K7Commands().Update(34843).enabled);
}

// The alarm item's report: the controller's header, then the alarms, in each of the three
// forms; a file that cannot be created fails.
TEST_F(AlarmItemTest, ReportOfTheAlarmList) {
  auto* files = c->findChild<CContainerFileCommands*>();
  ASSERT_NE(files, nullptr);
  for (int type : {1, 2, 3}) {
    const QString path = env.Root() + QStringLiteral("/alarms%1.txt").arg(type);
    ASSERT_TRUE(files->WriteListReport(alarms, path, type)) << type;
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    const QByteArray bytes = f.readAll();
    const QString text = QString::fromUtf16(reinterpret_cast<const char16_t*>(bytes.constData() + 2), (bytes.size() - 2) / 2);
    EXPECT_TRUE(text.contains(QStringLiteral("11 = OUT OF WATER"))) << type;
    EXPECT_TRUE(text.contains(QStringLiteral("20 = CURRENT SOURCE NOT READY"))) << type;
  }
  EXPECT_FALSE(files->WriteListReport(alarms, env.Root() + QStringLiteral("/missing/folder/x.htm"), 1));
}

// "Save as graphics file": BMP and SVG lead the file types, then Qt's image formats; the shown
// part is written in the chosen type (the dialog's filter decides), the choice is kept, and a
// file that cannot be written is said, not passed over.
TEST_F(AlarmItemTest, SaveAsGraphicsWritesTheShownPart) {
  const QStringList filters = CContainerFileCommands::GraphicsFilters();
  ASSERT_GE(filters.size(), 3);
  EXPECT_TRUE(filters[0].contains(QStringLiteral("*.bmp")));
  EXPECT_TRUE(filters[1].contains(QStringLiteral("*.svg")));
  Select(alarms);
  EXPECT_FALSE(K7Commands().Update(34859).enabled);  // nothing to draw in an alarm list
  Select(FirstWith(device, TreeFlag::kPart));
  ASSERT_TRUE(K7Commands().Update(34859).enabled);
  int png = -1;
  for (int i = 0; i < filters.size(); ++i)
    if (filters[i].contains(QStringLiteral("*.png"))) png = i;
  ASSERT_GE(png, 2);
  struct Case {
    int filter;
    const char* name;
    const char* magic;
  } cases[] = {{0, "part.bmp", "BM"}, {1, "part.svg", "<?xml"}, {png, "part.png", "\x89PNG"}};
  for (const Case& k : cases) {
    const QString file = env.Root() + QLatin1Char('/') + QLatin1String(k.name);
    CContainerFileCommands::SetFileDialogHook([&](QFileDialog& d) {
      d.selectNameFilter(filters[k.filter]);
      return QStringList{file};
    });
    g_answer = kIdOk;
    EXPECT_TRUE(K7Commands().Execute(34859));
    CContainerFileCommands::SetFileDialogHook(nullptr);
    QFile f(file);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly)) << k.name;
    EXPECT_TRUE(f.read(8).startsWith(k.magic)) << k.name;
    EXPECT_EQ(K7App()->GetProfileInt(QStringLiteral("Setup"), QStringLiteral("GrafixFilterIndex"), 0), k.filter + 1);
  }
  auto* files = c->findChild<CContainerFileCommands*>();
  ASSERT_NE(files, nullptr);
  EXPECT_FALSE(files->SaveGraphicsTo(env.Root() + QStringLiteral("/missing/folder/part.bmp"), 1));
}
