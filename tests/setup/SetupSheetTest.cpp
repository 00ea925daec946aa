// The installer's wizard offscreen over a fake engine: the pages of a fresh install, of a
// replacement and of a removal, and a failed engine step shown as a failure.
#include "setup/CK7SetupSheet.h"

#include <QAbstractButton>
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QRadioButton>
#include <QSignalSpy>

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

using namespace k7setup;

namespace {

class FakeEngine : public IK7SetupEngine {
 public:
  bool earlier = false;
  QString installed = QStringLiteral("4.2.0.0");
  int result = kInstallDone;
  QStringList failures;
  // What the wizard asked for.
  std::mutex lock;
  QStringList calls;

  void Record(const QString& c) {
    std::lock_guard l(lock);
    calls << c;
  }
  bool HasUninstallEntry() override { return earlier; }
  QString GetVersionText() override { return QStringLiteral("5.0.0.0"); }
  QString GetInstalledVersionText() override { return installed; }
  QString GetDefaultInstallFolder() override { return earlier ? QStringLiteral("/opt/earlier") : QStringLiteral("/opt/k7tool"); }
  int GetPayloadSizeMB() override { return 40; }
  qint64 GetFreeDiskSpaceMB(const QString& folder) override { return folder.startsWith(u"/small") ? 10 : 5000; }
  int InstallPayload(const QString& folder, const ProgressFn& progress) override {
    Record(QStringLiteral("install ") + folder);
    for (int i = 0; i < 3; ++i) progress(i, 3, folder + QStringLiteral("/file%1").arg(i));
    progress(3, 3, QString());
    return result;
  }
  bool RemovePreviousInstall(bool quiet) override {
    Record(quiet ? QStringLiteral("remove quiet") : QStringLiteral("remove asking"));
    earlier = false;
    return true;
  }
  QStringList Failures() override { return failures; }
};

template <typename T>
T* Find(QWidget* w, const char* name) {
  T* found = w->findChild<T*>(QLatin1String(name));
  EXPECT_NE(found, nullptr) << name;
  return found;
}

// Serves events until the wizard shows page `id` (the engine's work ends on its own; the
// limit only stops a hang).
bool WaitForPage(CK7SetupSheet& sheet, int id) {
  QSignalSpy changed(&sheet, &QWizard::currentIdChanged);
  while (sheet.isVisible() && sheet.currentId() != id)
    if (!changed.wait(60000)) break;
  return sheet.currentId() == id;
}

bool WaitClosed(CK7SetupSheet& sheet) {
  QSignalSpy finished(&sheet, &QDialog::finished);
  return !sheet.isVisible() || finished.wait(60000);
}

}  // namespace

// No earlier installation: Welcome, folder with its disk space, copy, done.
TEST(SetupSheet, FreshInstallRunsThroughTheFolderPage) {
  FakeEngine engine;
  CK7SetupSheet sheet(&engine);
  QSignalSpy finished(&sheet, &QDialog::finished);
  sheet.show();
  EXPECT_EQ(sheet.pageIds(), (QList<int>{CK7SetupSheet::kWelcomePage, CK7SetupSheet::kSelectDirPage,
                                         CK7SetupSheet::kCopyPage, CK7SetupSheet::kFinishPage}));
  EXPECT_TRUE(Find<QLabel>(&sheet, "text1024")->text().contains(QStringLiteral("5.0.0.0")));
  sheet.next();
  ASSERT_EQ(sheet.currentId(), CK7SetupSheet::kSelectDirPage);
  auto* edit = Find<QLineEdit>(&sheet, "edit1009");
  auto* space = Find<QLabel>(&sheet, "text1023");
  EXPECT_EQ(edit->text(), QStringLiteral("/opt/k7tool"));
  EXPECT_EQ(space->text(), QStringLiteral("Disk Space: 40 MB needed; 5000 MB available"));
  // Too little space: the box, and the page stays.
  QStringList boxes;
  sheet.SetMessageHandlers([&](const QString& t) { boxes << t; }, [](const QString&) { return RemoveFailedAnswer::kAbort; });
  edit->setText(QStringLiteral("/small/disk"));
  EXPECT_EQ(space->text(), QStringLiteral("Disk Space: 40 MB needed; 10 MB available"));
  sheet.next();
  EXPECT_EQ(sheet.currentId(), CK7SetupSheet::kSelectDirPage);
  EXPECT_EQ(boxes, QStringList{QStringLiteral("ERROR: Insufficient disk space on the disk!")});
  edit->setText(QStringLiteral("/srv/k7 tool"));
  sheet.next();
  ASSERT_TRUE(WaitForPage(sheet, CK7SetupSheet::kFinishPage));
  EXPECT_EQ(engine.calls, QStringList{QStringLiteral("install /srv/k7 tool")});
  EXPECT_TRUE(Find<QLabel>(&sheet, "text_done")->text().startsWith(QStringLiteral("K7Tool has been installed successfully")));
  EXPECT_FALSE(sheet.button(QWizard::BackButton)->isEnabled() && sheet.button(QWizard::BackButton)->isVisible());
  sheet.button(QWizard::FinishButton)->click();
  ASSERT_EQ(finished.size(), 1);
  EXPECT_EQ(finished.at(0).at(0).toInt(), int(QDialog::Accepted));
}

// An earlier installation of another version: "replace" is preselected, Next removes it
// quietly and installs where it was, without the folder page.
TEST(SetupSheet, ReplaceRemovesQuietlyAndInstallsIntoTheEarlierFolder) {
  FakeEngine engine;
  engine.earlier = true;
  CK7SetupSheet sheet(&engine);
  sheet.show();
  EXPECT_EQ(sheet.pageIds(), (QList<int>{CK7SetupSheet::kWelcomePage, CK7SetupSheet::kAskReplacePage,
                                         CK7SetupSheet::kCopyPage, CK7SetupSheet::kFinishPage}));
  sheet.next();
  ASSERT_EQ(sheet.currentId(), CK7SetupSheet::kAskReplacePage);
  EXPECT_TRUE(Find<QLabel>(&sheet, "text1006")->text().contains(QStringLiteral("4.2.0.0")));
  EXPECT_TRUE(Find<QRadioButton>(&sheet, "radio1004")->isChecked());
  EXPECT_TRUE(Find<QRadioButton>(&sheet, "radio1004")->text().contains(QStringLiteral("5.0.0.0")));
  sheet.next();
  ASSERT_TRUE(WaitForPage(sheet, CK7SetupSheet::kFinishPage));
  EXPECT_EQ(engine.calls, (QStringList{QStringLiteral("remove quiet"), QStringLiteral("install /opt/earlier")}));
}

// The same version installed: "remove" is preselected, and Finish removes it through the
// uninstaller's own questions and ends the wizard without installing.
TEST(SetupSheet, SameVersionPreselectsRemoveAndFinishesWithoutInstalling) {
  FakeEngine engine;
  engine.earlier = true;
  engine.installed = QStringLiteral("5.0.0.0");
  CK7SetupSheet sheet(&engine);
  QSignalSpy finished(&sheet, &QDialog::finished);
  sheet.show();
  sheet.next();
  ASSERT_EQ(sheet.currentId(), CK7SetupSheet::kAskReplacePage);
  EXPECT_TRUE(Find<QRadioButton>(&sheet, "radio1005")->isChecked());
  EXPECT_TRUE(sheet.button(QWizard::FinishButton)->isVisible());
  sheet.button(QWizard::FinishButton)->click();
  ASSERT_TRUE(WaitClosed(sheet));
  EXPECT_EQ(engine.calls, QStringList{QStringLiteral("remove asking")});
  ASSERT_EQ(finished.size(), 1);
  EXPECT_EQ(finished.at(0).at(0).toInt(), int(QDialog::Accepted));
}

// A failed engine step is shown as a failure with what failed, never as success.
TEST(SetupSheet, FailedStepIsShownAsFailure) {
  FakeEngine engine;
  engine.result = kInstallStepsFailed;
  engine.failures = QStringList{QStringLiteral("systemctl enable k7tool-server.service: exit code 1")};
  CK7SetupSheet sheet(&engine);
  sheet.show();
  sheet.next();
  sheet.next();
  ASSERT_TRUE(WaitForPage(sheet, CK7SetupSheet::kFinishPage));
  const QString text = Find<QLabel>(&sheet, "text_done")->text();
  EXPECT_TRUE(text.startsWith(QStringLiteral("The installation failed:"))) << text.toStdString();
  EXPECT_TRUE(text.contains(engine.failures.first()));
  EXPECT_FALSE(text.contains(QStringLiteral("successfully")));
}
