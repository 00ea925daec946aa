// The K7 network address dialog on its own: the address buttons, presets of the wrong length,
// and OK rewriting the mask and the whole presets section. And the delete-alarms setting of
// the device tree window: toggled, logged, ticked, and offered only outside read-only mode.
#include "core/CK7ToolApp.h"
#include "core/K7AppLog.h"
#include "core/K7Commands.h"
#include "core/K7Draw.h"
#include "core/K7MessageBox.h"
#include "support/TestSupport.h"
#include "views/CK7Container.h"
#include "views/CK7NetCfgDlg.h"

#include <QListWidget>
#include <QTreeWidget>

#include <gtest/gtest.h>

namespace {

unsigned g_style = 0;
QString g_text;
int AnswerNo(const QString& text, unsigned style) {
  g_text = text;
  g_style = style;
  return kIdNo;
}

QString MaskOf(std::initializer_list<int> ones) {
  QString m(512, QLatin1Char('0'));
  for (int i : ones) m[i] = QLatin1Char('1');
  return m;
}

}  // namespace

TEST(NetCfgDlg, AddressButtonsPresetsAndStore) {
  k7test::ScopedK7Env env;
  CK7ToolApp* app = K7App();
  ASSERT_NE(app, nullptr);
  app->WriteProfileString("K7Network", "ScanWhatCOM3", MaskOf({2, 7}));
  app->WriteProfileString("K7NetworkProfiles", "short", QStringLiteral("0101"));
  app->WriteProfileString("K7NetworkProfiles", "left", MaskOf({4}));

  CK7NetCfgDlg dlg(nullptr, nullptr, QStringLiteral("ScanWhatCOM3"), QStringLiteral("K7NetworkProfiles"), QStringLiteral("T"));
  EXPECT_EQ(dlg.Addresses()->topLevelItemCount(), 510);
  EXPECT_EQ(dlg.Addresses()->topLevelItem(5)->text(0), QStringLiteral("003.1"));
  EXPECT_EQ(dlg.Mask(), MaskOf({2, 7}));
  EXPECT_EQ(dlg.Presets()->count(), 2);  // the short one is listed, so it can be deleted

  // Odd then Invert equals Even; indexes 0 and 1 never take part.
  dlg.SelectOdd();
  dlg.Invert();
  const QString afterInvert = dlg.Mask();
  dlg.SelectEven();
  EXPECT_EQ(afterInvert, dlg.Mask());
  EXPECT_EQ(dlg.Mask().left(4), QStringLiteral("0010"));
  dlg.SelectAll();
  EXPECT_EQ(dlg.Mask().count(QLatin1Char('1')), 510);

  // "<<" with a preset of the wrong length leaves the tree as it is; a good one applies.
  dlg.Presets()->setCurrentItem(dlg.Presets()->findItems("short", Qt::MatchExactly).first());
  dlg.LoadPreset();
  EXPECT_EQ(dlg.Mask().count(QLatin1Char('1')), 510);
  dlg.Presets()->setCurrentItem(dlg.Presets()->findItems("left", Qt::MatchExactly).first());
  dlg.LoadPreset();
  EXPECT_EQ(dlg.Mask(), MaskOf({4}));

  // A new preset, one deleted, then OK: the mask and exactly the listed presets are stored.
  dlg.SelectNone();
  dlg.AddPreset(QStringLiteral("none"), dlg.Mask());
  dlg.AddPreset(QString(), dlg.Mask());
  dlg.Presets()->setCurrentItem(dlg.Presets()->findItems("short", Qt::MatchExactly).first());
  dlg.DeletePreset();
  dlg.Addresses()->topLevelItem(1)->setCheckState(0, Qt::Checked);
  dlg.accept();
  EXPECT_EQ(app->GetProfileString("K7Network", "ScanWhatCOM3", QString()), MaskOf({3}));
  QStringList names = app->GetProfileKeyNames("K7NetworkProfiles");
  names.sort();
  EXPECT_EQ(names, (QStringList{QStringLiteral("left"), QStringLiteral("none")}));
  EXPECT_EQ(app->GetProfileString("K7NetworkProfiles", "none", QString()), MaskOf({}));
}

TEST(ContainerDeleteAlarms, ToggleLogsAndTicks) {
  k7test::ScopedK7Env env;
  SetReadOnlyMode(false);
  ASSERT_TRUE(K7AppLog().Open(env.Root() + QStringLiteral("/K7Tool.Log")));
  CK7Container c(nullptr, DeviceTreePaths::InFolder(env.Root()), false);
  const bool before = c.Data().DeleteAlarmsAfterRead();
  const uint32_t lines = K7AppLog().GetLineCount();
  EXPECT_TRUE(K7Commands().Update(34854).enabled);
  EXPECT_EQ(K7Commands().Update(34854).checked, before);
  ASSERT_TRUE(K7Commands().Execute(34854));
  EXPECT_EQ(c.Data().DeleteAlarmsAfterRead(), !before);
  EXPECT_EQ(K7Commands().Update(34854).checked, !before);
  ASSERT_EQ(K7AppLog().GetLineCount(), lines + 1);
  ASSERT_TRUE(K7AppLog().SeekLine(lines));
  QString line;
  ASSERT_TRUE(K7AppLog().ReadLine(line));
  EXPECT_TRUE(line.contains(QStringLiteral("WRN"))) << line.toStdString();
  EXPECT_TRUE(line.contains(QStringLiteral("0007 - Delete Alarm Messages setting switched to %1").arg(!before ? 1 : 0)))
      << line.toStdString();

  // Read-only: disabled, not ticked, and refused.
  SetReadOnlyMode(true);
  EXPECT_FALSE(K7Commands().Update(34854).enabled);
  EXPECT_FALSE(K7Commands().Update(34854).checked);
  K7Commands().Execute(34854);
  EXPECT_EQ(c.Data().DeleteAlarmsAfterRead(), !before);
  SetReadOnlyMode(false);
  K7AppLog().Close();

  // The alarm read asks whether to delete on a controller outside the pool: No by default.
  SetMessageBoxHandler(&AnswerNo);
  EXPECT_FALSE(c.AskYesNo(62011));
  SetMessageBoxHandler(nullptr);
  EXPECT_TRUE(g_text.startsWith(QStringLiteral("This K7 is not in the local K7 Pool.")));
  EXPECT_EQ(g_style & 0x0F, unsigned(kMbYesNo));
  EXPECT_TRUE(g_style & kMbDefButton2);
}
