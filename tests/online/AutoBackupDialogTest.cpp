// The automatic-backup dialog without a server: nothing can be confirmed before the server's
// settings came; once they are in, servers added by hand stay listed (and stored by OK) when the
// server list cannot be fetched, a server the list also reports is shown once without the
// hand-added mark, "Delete" works for hand-added rows only, and the preview follows the fields.
#include "online/CDlgAutoBackup.h"
#include "support/TestSupport.h"

#include <QCheckBox>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QTest>
#include <QTreeWidget>

#include <gtest/gtest.h>

#include <arpa/inet.h>

namespace {

ServerInfo Server(const char* name, const char* address, uint16_t port) {
  ServerInfo s;
  s.block.version = "5.0";
  s.block.computerName = name;
  s.address = ::inet_addr(address);
  s.port = port;
  return s;
}

TEST(AutoBackupDialog, HandAddedServersSurviveAMissingList) {
  k7test::ScopedK7Env env;  // no server runs: every request fails
  CDlgAutoBackup dlg;
  ASSERT_TRUE(QTest::qWaitFor([&] { return !dlg.Busy(); }, 60000));
  EXPECT_FALSE(dlg.Loaded());
  EXPECT_FALSE(dlg.findChild<QPushButton*>("button1")->isEnabled());
  EXPECT_EQ(dlg.findChild<QLineEdit*>("edit1629")->text(), "5551");
  EXPECT_EQ(dlg.findChild<QSpinBox*>("edit1619")->value(), 1);

  AutoBackupValues v;
  v[QStringLiteral("AutoBackupEnabled")] = "1";
  v[QStringLiteral("AutoBackupPath")] = env.DataDir();
  v[QStringLiteral("AutoBackupIPs")] = "B;10.0.0.2;5551|";
  v[QStringLiteral("AutoBackupAddIPs")] = FormatAddedServers({Server("A", "10.0.0.1", 5551), Server("B", "10.0.0.2", 5551)});
  dlg.ApplyValues(v, env.DataDir());
  dlg.FillList({}, false);
  QTreeWidget* list = dlg.List();
  ASSERT_EQ(list->topLevelItemCount(), 2);
  EXPECT_EQ(list->topLevelItem(1)->checkState(0), Qt::Checked);
  bool none = true;
  AutoBackupValues out = dlg.CollectValues(&none);
  EXPECT_FALSE(none);
  EXPECT_EQ(out[QStringLiteral("AutoBackupIPs")], "B;10.0.0.2;5551|");
  EXPECT_EQ(ParseAddedServers(out[QStringLiteral("AutoBackupAddIPs")]).size(), 2u);

  // The list reports A: shown once, no longer hand-added, not stored as added.
  dlg.FillList({Server("A", "10.0.0.1", 5551)}, true);
  ASSERT_EQ(list->topLevelItemCount(), 2);
  out = dlg.CollectValues(&none);
  EXPECT_EQ(out[QStringLiteral("AutoBackupIPs")], "B;10.0.0.2;5551|") << "the tick survives the refresh";
  EXPECT_EQ(ParseAddedServers(out[QStringLiteral("AutoBackupAddIPs")]).size(), 1u);
  auto* del = dlg.findChild<QPushButton*>("button1633");
  list->setCurrentItem(list->topLevelItem(0));
  EXPECT_FALSE(del->isEnabled()) << "A comes from the server list";
  list->setCurrentItem(list->topLevelItem(1));
  ASSERT_TRUE(del->isEnabled());
  del->click();
  EXPECT_EQ(list->topLevelItemCount(), 1);
  out = dlg.CollectValues(&none);
  EXPECT_TRUE(none);
  EXPECT_TRUE(out[QStringLiteral("AutoBackupAddIPs")].isEmpty());

  // Adding needs an address and a port 1 to 65535; otherwise nothing is asked.
  const struct {
    const char* address;
    const char* port;
  } refused[] = {{"", "5551"}, {"0.0.0.0", "5551"}, {"10.0.0.9", ""}, {"10.0.0.9", "0"}, {"10.0.0.9", "65536"}};
  for (const auto& r : refused) {
    dlg.findChild<QLineEdit*>("ip1623")->setText(r.address);
    dlg.findChild<QLineEdit*>("edit1629")->setText(r.port);
    dlg.AddServer();
    EXPECT_FALSE(dlg.Busy()) << r.address << ":" << r.port;
  }

  dlg.findChild<QLineEdit*>("edit1627")->setText("/srv/b/");
  dlg.findChild<QLineEdit*>("edit1058")->setText("\\%SVR_%ip.K7B");
  dlg.findChild<QLineEdit*>("edit1065")->setText("My PC");
  dlg.findChild<QLineEdit*>("ip1631")->setText("192.168.1.5");
  EXPECT_EQ(dlg.findChild<QLineEdit*>("edit1051")->text(), "/srv/b/My PC_192.168.1.5.K7B");
  // Switching the backup off disables the schedule and the list.
  dlg.findChild<QCheckBox*>("check1622")->click();
  EXPECT_FALSE(list->isEnabled());
}

}  // namespace
