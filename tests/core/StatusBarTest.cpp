// The status bar and its senders with an injected clock: repeated info texts, the error flash
// and its end, texts from many threads, and the wait dialogs that take the status target over.
#include "core/CK7LogWnd.h"
#include "core/CStatBar.h"
#include "core/CWaitDlg.h"
#include "core/K7StatusBar.h"

#include <QCoreApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>

#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

namespace {

class StatusBarTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bar = std::make_unique<CStatBar>();
    bar->SetClock([this] { return now; });
  }
  void Info(const QString& text, unsigned flags = 0) { bar->OnSetStatusBarInfo(flags, text, true, 0); }
  void Error(const QString& text, unsigned flags = 0) { bar->OnStatusBarErrorFlash(flags, text, true, 0); }
  // Runs posted events until the condition holds (or a generous limit).
  template <class F>
  static void PumpUntil(F done) {
    for (int i = 0; i < 20000 && !done(); ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  }
  qint64 now = 1000000;
  std::unique_ptr<CStatBar> bar;
};

}  // namespace

TEST_F(StatusBarTest, RepeatedInfoWithin333MsIsShownOnce) {
  Info(QStringLiteral("Reading COM5"));
  EXPECT_EQ(bar->InfoShowCount(), 1);
  now += 200;
  Info(QStringLiteral("Reading COM5"));
  Info(QStringLiteral("READING com5"));  // differs only in case: not shown again
  EXPECT_EQ(bar->InfoShowCount(), 1);
  EXPECT_EQ(bar->InfoPaneText(), QStringLiteral("Reading COM5"));
  now += 334;
  Info(QStringLiteral("Reading COM5"));
  EXPECT_EQ(bar->InfoShowCount(), 2);
  Info(QStringLiteral("Writing COM5"));  // a new text shows at once
  EXPECT_EQ(bar->InfoShowCount(), 3);
  bar->OnInfoTimer();
  EXPECT_TRUE(bar->InfoPaneText().isEmpty());
}

TEST_F(StatusBarTest, FlashBlinksThenEndsTenSecondsAfterTheLastError) {
  Error(QStringLiteral("COM5 does not answer"));
  EXPECT_TRUE(bar->IsFlashing());
  EXPECT_TRUE(bar->IsHighlighted());
  EXPECT_EQ(bar->ErrorPaneText(), QStringLiteral("COM5 does not answer"));
  // Off, on, off, on, then it stays highlighted.
  const bool expected[] = {false, true, false, true, true, true, true};
  for (bool h : expected) {
    now += CStatBar::kFlashStepMs;
    bar->OnFlashTimer();
    EXPECT_EQ(bar->IsHighlighted(), h);
  }
  // A repeated error restarts the 10 seconds.
  now += 5000;
  Error(QStringLiteral("COM5 does not answer"));
  now += 9999;
  bar->OnFlashTimer();
  EXPECT_TRUE(bar->IsFlashing());
  now += 1;
  bar->OnFlashTimer();
  EXPECT_FALSE(bar->IsFlashing());
  EXPECT_EQ(bar->ErrorPaneText(), QStringLiteral("Ready"));
}

TEST_F(StatusBarTest, StopAndNoFlashTexts) {
  Error(QStringLiteral("flashing"));
  bar->OnStatusBarErrorFlash(0, QString(), false, 0);  // StopStatusBarErrorFlash
  EXPECT_FALSE(bar->IsFlashing());
  EXPECT_EQ(bar->ErrorPaneText(), QStringLiteral("Ready"));
  Error(QStringLiteral("quiet"), kStatusNoFlash);
  EXPECT_FALSE(bar->IsFlashing());
  EXPECT_EQ(bar->ErrorPaneText(), QStringLiteral("quiet"));
  Error(QStringLiteral("loud"));  // a running flash shows the flash text
  EXPECT_EQ(bar->ErrorPaneText(), QStringLiteral("loud"));
}

TEST_F(StatusBarTest, ClickShowsAListOnlyWhenItHasRows) {
  bar->TogglePaneList(0);
  EXPECT_FALSE(bar->ErrorLog()->isVisible());
  Error(QStringLiteral("logged"), kStatusLog);
  Error(QStringLiteral("not logged"));
  EXPECT_EQ(bar->ErrorLog()->GetLineCount(), 1);
  bar->TogglePaneList(0);
  EXPECT_TRUE(bar->ErrorLog()->isVisible());
  bar->TogglePaneList(0);
  EXPECT_FALSE(bar->ErrorLog()->isVisible());
  // Esc in a shown list hides the list, not the window it floats over.
  QWidget host;
  auto* hosted = new CStatBar(&host);
  hosted->OnStatusBarErrorFlash(kStatusLog, QStringLiteral("x"), true, 0);
  host.show();
  hosted->TogglePaneList(0);
  ASSERT_TRUE(hosted->ErrorLog()->isVisible());
  QKeyEvent esc(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
  QCoreApplication::sendEvent(hosted->ErrorLog(), &esc);
  EXPECT_FALSE(hosted->ErrorLog()->isVisible());
  EXPECT_TRUE(host.isVisible());
  Info(QStringLiteral("info flag 3 is not logged"), 3);
  Info(QStringLiteral("info flag 1 is logged"), 1);
  EXPECT_EQ(bar->InfoLog()->GetLineCount(), 1);
}

// Eight threads send at once; every text that asks to be logged arrives in its list.
TEST_F(StatusBarTest, TextsFromEightThreadsAreAllLogged) {
  constexpr int kThreads = 8, kEach = 250;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < kEach; ++i) {
        StatusBarErrorFlashText(kStatusLog, QStringLiteral("error %d.%d"), t, i);
        SetStatusBarInfoText(kStatusLog, QStringLiteral("info %d.%d"), t, i);
        SetStatusBarInfoText(0, QStringLiteral("progress %d"), i);
      }
    });
  for (auto& th : threads) th.join();
  PumpUntil([&] {
    return bar->ErrorLog()->GetLineCount() == kThreads * kEach &&
           bar->InfoLog()->GetLineCount() == kThreads * kEach;
  });
  EXPECT_EQ(bar->ErrorLog()->GetLineCount(), kThreads * kEach);
  EXPECT_EQ(bar->InfoLog()->GetLineCount(), kThreads * kEach);
  QStringList rows;
  ASSERT_TRUE(bar->ErrorLog()->GetLines(0, kThreads * kEach, rows));
  QSet<QString> seen;
  for (const QString& r : rows) seen.insert(r.section(QLatin1Char('\t'), 1));
  EXPECT_EQ(seen.size(), kThreads * kEach);
}

// A re-created bar claims the status target again, so texts are not lost after it.
TEST_F(StatusBarTest, ANewBarBecomesTheTarget) {
  bar.reset();
  EXPECT_EQ(CurrentStatusTarget(), nullptr);
  bar = std::make_unique<CStatBar>();
  EXPECT_EQ(CurrentStatusTarget(), bar.get());
}

// ---- Wait dialogs ---------------------------------------------------------------------------

TEST_F(StatusBarTest, WaitDialogShowsFlaggedTextsAndPassesAllOn) {
  auto dlg = std::make_unique<CWaitDlg>();
  EXPECT_EQ(CurrentStatusTarget(), dlg.get());
  SetStatusBarInfoText(0, QStringLiteral("HTML %d%%"), 50);  // progress: bar only
  PumpUntil([&] { return bar->InfoPaneText() == QLatin1String("HTML 50%"); });
  EXPECT_EQ(bar->InfoPaneText(), QStringLiteral("HTML 50%"));
  EXPECT_TRUE(dlg->StatusLine().isEmpty());
  StatusBarErrorFlashText(kStatusLog, QStringLiteral("COM5 timeout"));
  PumpUntil([&] { return bar->ErrorLog()->GetLineCount() == 1; });
  EXPECT_EQ(dlg->StatusLine(), QStringLiteral("COM5 timeout"));
  EXPECT_EQ(bar->ErrorLog()->GetLineCount(), 1);
  EXPECT_TRUE(bar->IsFlashing());
}

TEST_F(StatusBarTest, NestedWaitDialogsGiveTheTargetBackInReverseOrder) {
  auto outer = std::make_unique<CWaitDlg>();
  auto inner = std::make_unique<CWaitDlg>();
  EXPECT_EQ(CurrentStatusTarget(), inner.get());
  EXPECT_EQ(inner->PreviousTarget(), outer.get());
  inner.reset();
  EXPECT_EQ(CurrentStatusTarget(), outer.get());
  outer.reset();
  EXPECT_EQ(CurrentStatusTarget(), bar.get());
  // Closed out of order: the target still ends at the bar.
  outer = std::make_unique<CWaitDlg>();
  inner = std::make_unique<CWaitDlg>();
  outer.reset();
  EXPECT_EQ(CurrentStatusTarget(), inner.get());
  inner.reset();
  EXPECT_EQ(CurrentStatusTarget(), bar.get());
}

TEST_F(StatusBarTest, EscEnterAndCloseDoNotEndAWaitDialog) {
  CWaitDlg dlg;
  ASSERT_TRUE(dlg.isVisible());
  for (int key : {int(Qt::Key_Escape), int(Qt::Key_Return)}) {
    QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier);
    QCoreApplication::sendEvent(&dlg, &press);
  }
  dlg.close();
  QCoreApplication::processEvents();
  EXPECT_TRUE(dlg.isVisible());

  WaitDlg wait(nullptr, 63055);
  EXPECT_EQ(wait.Text(), QStringLiteral("Close the Keylock on the K7!"));
  QKeyEvent esc(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
  QCoreApplication::sendEvent(&wait, &esc);
  EXPECT_TRUE(wait.isVisible());
  EXPECT_TRUE(wait.IsAborted());
  EXPECT_FALSE(wait.AbortButton()->isEnabled());  // a second Abort is impossible
}
