// The command tables and the tree's context menus built from them: which commands a node of
// each kind offers on each kind of port, where separators stand, and that every text of the
// menus comes from the string table.
#include "core/K7Commands.h"
#include "core/K7Strings.h"
#include "devicecomm/ComProtocolKind.h"
#include "support/TestSupport.h"
#include "views/ContextMenuBuilder.h"
#include "views/MainFrameCommands.h"

#include <QMenu>

#include <gtest/gtest.h>

#include <functional>

using namespace mainframe;

namespace {

// The menu as "<id> <id> | <id> [popup: <id> ...]": command ids, '|' for a separator.
QString Layout(const QMenu& menu) {
  QStringList parts;
  for (QAction* a : menu.actions()) {
    if (a->isSeparator()) {
      parts << QStringLiteral("|");
    } else if (a->menu()) {
      parts << QStringLiteral("[%1: %2]").arg(a->menu()->objectName(), Layout(*a->menu()));
    } else {
      parts << a->objectName().mid(4);
    }
  }
  return parts.join(QLatin1Char(' '));
}

QString Build(TreeMenu kind, int portKind, const std::vector<std::pair<int, QString>>& comPorts = {}) {
  QMenu menu;
  FillContextMenu(&menu, ContextMenu(kind), portKind, comPorts);
  return Layout(menu);
}

}  // namespace

// Each kind of node gets its own menu; on the ports the items follow the port's protocol kind.
// Separators never lead, trail or double where a kind leaves items out.
TEST(ContainerContextMenus, ItemsPerNodeKindAndPortKind) {
  k7test::ScopedK7Env env;
  const QString online = QStringLiteral("34841 34842 | 34876 34899 | 57634 34843 | 40002");
  const QString kinds = QStringLiteral("[menuPortKind: 34887 34875 34851 34874 34889 34008] | ");
  const QString backup = QStringLiteral(" | 34884 34885 34868 34010");
  const QString booster = QStringLiteral(" | 34867 34888");
  const QString watch = QStringLiteral(" | 40005 40006 | 34881 34890 34891");
  struct Case {
    TreeMenu kind;
    int portKind;
    QString layout;
  } cases[] = {
      {TreeMenu::Device, -1, QStringLiteral("57634 57635 57637 34843 | 40002 40003 | 34871")},
      {TreeMenu::Part, -1, QStringLiteral("57634 57635 57637 34843 | 40002 40003")},
      {TreeMenu::DeviceFolder, -1, QStringLiteral("40007 | 57637 34843 | 40002 | 34871")},
      {TreeMenu::PartFolder, -1, QStringLiteral("40007 | 57637 34843 | 40002")},
      {TreeMenu::Other, -1, QStringLiteral("57637 34843 | 40002")},
      // A port whose record cannot be read: only what every port offers.
      {TreeMenu::Port, -1, kinds + online},
      {TreeMenu::Port, kProtoK7AmpFast, kinds + online + backup},
      {TreeMenu::Port, kProtoK7Amp, kinds + online},
      {TreeMenu::Port, kProtoBooster, kinds + online + booster + watch},
      {TreeMenu::Port, kProtoNetwork, kinds + online + QStringLiteral(" | 34868")},
      {TreeMenu::Port, kProtoRududori2, kinds + online + backup},
      {TreeMenu::Port, kProtoRududori2Log, kinds + online + backup + watch},
      {TreeMenu::Port, kProtoAdapter, kinds + online + backup},
      {TreeMenu::OnlineDevice, kProtoAdapter, online + backup},
      {TreeMenu::OnlineDevice, kProtoBooster, online + booster + watch},
      // Parts, alarms and measurements below a port take no file commands.
      {TreeMenu::Online, kProtoRududori2Log, online + watch},
      {TreeMenu::Online, kProtoNetwork, online},
  };
  for (const Case& c : cases)
    EXPECT_EQ(Build(c.kind, c.portKind), c.layout) << int(c.kind) << " on kind " << c.portKind;

  // The host: its COM ports between its own commands, or nothing between them.
  EXPECT_EQ(Build(TreeMenu::Host, -1, {{34903, QStringLiteral("COM3")}, {34905, QStringLiteral("COM5")}}),
            QStringLiteral("34899 34900 | 34903 34905 | 34000 34001"));
  EXPECT_EQ(Build(TreeMenu::Host, -1), QStringLiteral("34899 34900 | 34000 34001"));
}

// The items take their texts from the table (the data-file item its port's), their state from
// the update rules at the time the menu is built, and run their command when chosen.
TEST(ContainerContextMenus, TextsStateAndExecution) {
  k7test::ScopedK7Env env;
  int ran = 0;
  QObject owner;
  const int token = K7Commands().Add(
      kCmdSurveillance, kCmdPriorityContainer, &owner,
      [&ran](int) {
        ++ran;
        return true;
      },
      [](CCmdUI& ui) {
        ui.checkable = true;
        ui.checked = true;
        return true;
      });
  QMenu menu;
  FillContextMenu(&menu, ContextMenu(TreeMenu::Port), kProtoRududori2Log);
  auto item = [&](int id) { return menu.findChild<QAction*>(QStringLiteral("cmd_%1").arg(id)); };
  ASSERT_TRUE(item(kCmdSurveillance) && item(kCmdSendDataFile) && item(kCmdRefresh));
  EXPECT_EQ(item(kCmdRefresh)->text(), QStringLiteral("Resc&an com port\tF5"));
  EXPECT_EQ(item(kCmdSendDataFile)->text(), QStringLiteral("Send K7p data file..."));
  EXPECT_TRUE(item(kCmdSurveillance)->isEnabled());
  EXPECT_TRUE(item(kCmdSurveillance)->isChecked());
  EXPECT_FALSE(item(kCmdRefresh)->isEnabled());  // no handler in this test
  item(kCmdSurveillance)->trigger();
  EXPECT_EQ(ran, 1);
  K7Commands().Remove(token);

  QMenu ferlo;
  FillContextMenu(&ferlo, ContextMenu(TreeMenu::Port), kProtoNetwork);
  QAction* send = ferlo.findChild<QAction*>(QStringLiteral("cmd_%1").arg(kCmdSendDataFile));
  ASSERT_NE(send, nullptr);
  EXPECT_EQ(send->text(), QStringLiteral("Send Ferlo data file..."));
}

// Every text id that a table names is in the English table, so no menu item, popup or button
// comes out blank or as a number.
TEST(ContainerContextMenus, EveryTableTextIsInTheStringTable) {
  QStringList missing;
  auto check = [&](unsigned id, const QString& where) {
    if (LoadK7String(id).isEmpty()) missing << QStringLiteral("%1 (%2)").arg(id).arg(where);
  };
  for (const Command& c : Commands())
    if (c.textId) check(c.textId, QStringLiteral("command %1").arg(c.id));
  std::function<void(const std::vector<MenuItem>&)> menus = [&](const std::vector<MenuItem>& items) {
    for (const MenuItem& m : items) {
      if (m.id == -1) check(m.textId, m.objectName);
      if (m.id > 0 && !FindCommand(m.id)) missing << QStringLiteral("menu command %1").arg(m.id);
      menus(m.children);
    }
  };
  menus(MainMenu());
  for (const ToolButton& b : ToolBarButtons())
    if (b.id) check(b.textId, QStringLiteral("button %1").arg(b.id));
  std::function<void(const std::vector<ContextItem>&)> context = [&](const std::vector<ContextItem>& items) {
    for (const ContextItem& i : items) {
      if (i.textId) check(i.textId, QStringLiteral("context item %1").arg(i.id));
      if (i.id > 0 && CommandText(i.id).isEmpty()) missing << QStringLiteral("context command %1").arg(i.id);
      context(i.children);
    }
  };
  for (TreeMenu kind : {TreeMenu::Host, TreeMenu::Port, TreeMenu::OnlineDevice, TreeMenu::Online, TreeMenu::Device,
                        TreeMenu::Part, TreeMenu::DeviceFolder, TreeMenu::PartFolder, TreeMenu::Other})
    context(ContextMenu(kind));
  EXPECT_TRUE(missing.isEmpty()) << missing.join(QStringLiteral(", ")).toStdString();
}
