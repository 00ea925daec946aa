// The logon dialog and the rights editor, offscreen: the prompt names the rights asked for,
// the account list holds people's accounts once each, the password leaves the dialog once;
// the editor changes only an editable table, and a read-only or cancelled editor stores
// nothing.
#include "support/TestSupport.h"

#include "core/CLogonDlg.h"
#include "core/CRightsEditDlg.h"

#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QImage>
#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <QTreeWidget>

namespace {

// Answers the next modal dialog: `act` may change it, then it is accepted (or rejected).
void AnswerNextDialog(std::function<void(QDialog*)> act, bool accept) {
  // Must be called before the code that opens the dialog: that code blocks in its own event loop,
  // and this zero timer fires from inside it. act and accept are captured by copy because this
  // function has returned by then.
  QTimer::singleShot(0, [act, accept] {
    auto* dlg = qobject_cast<QDialog*>(QApplication::activeModalWidget());
    ASSERT_NE(dlg, nullptr);
    if (act) act(dlg);
    accept ? dlg->accept() : dlg->reject();
  });
}

const std::vector<CAccessEntry> kTable = {
    {CAccessEntry::kEveryone, QString(), ACCESS_WRITE_PROTECTION},
    {CAccessEntry::kGroup, QStringLiteral("dialout"), ACCESS_LOGGING_ONOFF | ACCESS_LOG_SETTINGS},
};

}  // namespace

TEST(LogonDlg, PromptAccountsPictureAndPassword) {
  k7test::ScopedK7Env env;
  CLogonDlg plain;
  EXPECT_EQ(plain.findChild<QLabel*>(QStringLiteral("static1029"))->text(),
            QStringLiteral("Identify yourself as authorized person"));

  // The prompt's order comes from RightsToText, not from the operands here, because | yields one
  // number that has lost their order.
  CLogonDlg dlg(nullptr, CProgramSecurity::RightsToText(ACCESS_LOG_SETTINGS | ACCESS_LOGGING_ONOFF));
  EXPECT_EQ(dlg.windowTitle(), QStringLiteral("Authorisation required"));
  EXPECT_EQ(dlg.findChild<QLabel*>(QStringLiteral("static1029"))->text(),
            QStringLiteral("Authorisation required for: \"Change log settings,Turn logging on/off\""));
  // root is offered; service accounts without a login shell are not.
  EXPECT_TRUE(dlg.Users().contains(QStringLiteral("root")));
  EXPECT_FALSE(dlg.Users().contains(QStringLiteral("nobody")));
  EXPECT_FALSE(dlg.Users().contains(QStringLiteral("daemon")));
  auto* combo = dlg.findChild<QComboBox*>(QStringLiteral("combo1104"));
  ASSERT_NE(combo, nullptr);
  EXPECT_EQ(combo->count(), dlg.Users().size());
  // An unknown name still gets a picture, only not one of its own. A null QPixmap has cacheKey 0,
  // so a non-zero key proves that the label holds an image.
  combo->setEditText(QStringLiteral("no such account"));
  EXPECT_FALSE(dlg.ShowsAccountPicture());
  EXPECT_NE(dlg.findChild<QLabel*>(QStringLiteral("static1607"))->pixmap().cacheKey(), 0);

  // The é takes two bytes in UTF-8, so these six characters must come out as seven bytes; a
  // Latin-1 result would have six.
  dlg.SetPasswordForTest(QStringLiteral("sécret"));
  EXPECT_EQ(dlg.TakePassword(), QStringLiteral("sécret").toUtf8());
  EXPECT_TRUE(dlg.TakePassword().isEmpty()) << "the password leaves the dialog once";
}

TEST(LogonDlg, SortedUniqueNamesAndAccountPictures) {
  k7test::ScopedK7Env env;
  QStringList names;
  // WELDER comes after welder and is dropped as a duplicate, so names differing only in case count
  // as one and the first spelling stays.
  for (const char* n : {"welder", "Admin", "bob", "WELDER", "carl"}) InsertUserSorted(&names, QString::fromLatin1(n));
  EXPECT_EQ(names, (QStringList{QStringLiteral("Admin"), QStringLiteral("bob"), QStringLiteral("carl"), QStringLiteral("welder")}));

  const QString icons = env.Root() + QStringLiteral("/icons");
  QDir().mkpath(icons);
  QImage img(96, 96, QImage::Format_RGB32);
  img.fill(Qt::red);
  ASSERT_TRUE(img.save(icons + QStringLiteral("/root"), "PNG"));
  EXPECT_EQ(LoadUserPicture(QStringLiteral("root"), icons).size(), QSize(64, 64));
  EXPECT_TRUE(LoadUserPicture(QStringLiteral("welder"), icons).isNull());
  // This path leads back to the picture saved above, so a null result means the name was refused,
  // not that no file was found.
  EXPECT_TRUE(LoadUserPicture(QStringLiteral("../icons/root"), icons).isNull()) << "a name is no path";

  std::vector<QPixmap> pictures;
  // names still holds four entries while pictures is empty. The sizes match afterwards only if the
  // old names are dropped or get a slot in pictures too; the lookup below relies on both lists
  // sharing one index.
  CollectLocalUsers(&names, &pictures, icons);
  ASSERT_EQ(size_t(names.size()), pictures.size());
  const int root = int(names.indexOf(QStringLiteral("root")));
  ASSERT_GE(root, 0);
  EXPECT_FALSE(pictures[size_t(root)].isNull());
}

TEST(RightsEditDlg, EditsOnlyAnEditableTable) {
  k7test::ScopedK7Env env;
  CRightsEditDlg ro(kTable, true);
  ro.SelectEntry(1);
  // The methods are called directly, past the disabled controls, so the refusal has to come from
  // the methods themselves.
  ro.SetAllowed(ACCESS_EDIT_SECURITY, true);
  EXPECT_FALSE(ro.AddEntry(CAccessEntry::kUser, QStringLiteral("root")));
  ro.RemoveSelected();
  EXPECT_FALSE(ro.IsModified());
  EXPECT_FALSE(ro.findChild<QPushButton*>(QStringLiteral("button1703"))->isEnabled());
  auto* rights = ro.findChild<QTreeWidget*>(QStringLiteral("list1705"));
  EXPECT_FALSE(rights->topLevelItem(0)->flags() & Qt::ItemIsUserCheckable);
  EXPECT_TRUE(ro.findChild<QLabel*>(QStringLiteral("static1706"))->text().contains(QStringLiteral("\"sudo\"")));

  CRightsEditDlg dlg(kTable, false);
  dlg.SelectEntry(1);
  // The check boxes show the entry's rights in bit order; a click changes that one right.
  rights = dlg.findChild<QTreeWidget*>(QStringLiteral("list1705"));
  // Row 3 is ACCESS_LOG_SETTINGS: once its box is cleared, the group is left with
  // ACCESS_LOGGING_ONOFF alone in the final check.
  EXPECT_EQ(rights->topLevelItem(3)->checkState(1), Qt::Checked);
  EXPECT_EQ(rights->topLevelItem(0)->checkState(1), Qt::Unchecked);
  rights->topLevelItem(3)->setCheckState(1, Qt::Unchecked);
  EXPECT_TRUE(dlg.AddEntry(CAccessEntry::kUser, QStringLiteral("root")));
  EXPECT_FALSE(dlg.AddEntry(CAccessEntry::kUser, QStringLiteral("root"))) << "listed once";
  // No SelectEntry is needed here: the entry just added is the selected one, and the refused
  // duplicate has not moved the selection elsewhere.
  dlg.SetAllowed(ACCESS_SERVER_CONNECT, true);
  dlg.SelectEntry(0);
  dlg.RemoveSelected();
  EXPECT_EQ(dlg.Entries(), (std::vector<CAccessEntry>{{CAccessEntry::kGroup, QStringLiteral("dialout"), ACCESS_LOGGING_ONOFF},
                                                      {CAccessEntry::kUser, QStringLiteral("root"), ACCESS_SERVER_CONNECT}}));
}

TEST(RightsEditDlg, OnlyAnAcceptedChangeWithTheRightIsStored) {
  k7test::ScopedK7Env env;
  int stores = 0;
  std::vector<CAccessEntry> stored;
  auto store = [&](const std::vector<CAccessEntry>& e) {
    ++stores;
    stored = e;
    return true;
  };
  auto change = [](QDialog* d) {
    auto* dlg = static_cast<CRightsEditDlg*>(d);
    dlg->SelectEntry(0);
    dlg->SetAllowed(ACCESS_LOGGING_ONOFF, true);
  };

  // Without the right (a cancelled or refused logon) the editor is read-only: nothing stored.
  AnswerNextDialog(change, true);
  // The third argument grants editing, the reverse of the read-only flag in the dialog's
  // constructor.
  EXPECT_FALSE(RunSecurityEditor(nullptr, kTable, false, store));
  // Cancelled, or accepted unchanged: nothing stored.
  AnswerNextDialog(change, false);
  EXPECT_FALSE(RunSecurityEditor(nullptr, kTable, true, store));
  AnswerNextDialog(nullptr, true);
  EXPECT_FALSE(RunSecurityEditor(nullptr, kTable, true, store));
  EXPECT_EQ(stores, 0);

  AnswerNextDialog(change, true);
  EXPECT_TRUE(RunSecurityEditor(nullptr, kTable, true, store));
  EXPECT_EQ(stores, 1);
  // The new right is added to the bits the entry had; write protection from kTable stays set.
  EXPECT_EQ(stored[0].allow, unsigned(ACCESS_WRITE_PROTECTION | ACCESS_LOGGING_ONOFF));
}
