// Window placement against the test screen: rectangles are kept on or centred in the nearest
// screen, a stored placement comes back through the settings file, and one that lies on a
// screen that is gone is brought back onto the work area.
#include "support/TestSupport.h"

#include "core/CK7ToolApp.h"
#include "server/WindowPlacement.h"

#include <QGuiApplication>
#include <QScreen>
#include <QWidget>

TEST(WindowPlacement, FitRectKeepsSizeAndClampsOrCentres) {
  const QRect screen = QGuiApplication::primaryScreen()->geometry();
  const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
  struct Row {
    const char* name;
    QRect in;
    int mode;
    QPoint expected;
  } rows[] = {
      {"inside stays", QRect(screen.left() + 10, screen.top() + 20, 100, 50), 0,
       QPoint(screen.left() + 10, screen.top() + 20)},
      {"past the right and bottom edges", QRect(screen.right() - 20, screen.bottom() - 10, 100, 50), 0,
       QPoint(screen.left() + screen.width() - 100, screen.top() + screen.height() - 50)},
      {"left of the screen", QRect(screen.left() - 500, screen.top() + 5, 100, 50), 0,
       QPoint(screen.left(), screen.top() + 5)},
      {"centred in the work area", QRect(screen.left() + 3, screen.top() + 3, 101, 51),
       kMonitorCenter | kMonitorWorkArea,
       QPoint(area.left() + (area.width() - 101) / 2, area.top() + (area.height() - 51) / 2)},
  };
  for (const Row& r : rows) {
    QRect rect = r.in;
    FitRectToMonitor(&rect, r.mode);
    EXPECT_EQ(rect.topLeft(), r.expected) << r.name;
    EXPECT_EQ(rect.size(), r.in.size()) << r.name;
  }
}

TEST(WindowPlacement, StoredPlacementRoundTripsAndReturnsToTheScreen) {
  k7test::ScopedK7Env env;
  const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
  QWidget w;
  w.setGeometry(screen.left() + 40, screen.top() + 30, 320, 200);
  ASSERT_TRUE(SaveWindowPlacement(&w, "Setup", "TestWndPos"));
  QByteArray stored;
  ASSERT_TRUE(K7App()->GetProfileBinary("Setup", "TestWndPos", &stored));
  ASSERT_EQ(stored.size(), WindowPlacementRecord::kSize);

  QWidget again;
  ASSERT_TRUE(RestoreWindowPlacement(&again, "Setup", "TestWndPos"));
  EXPECT_EQ(again.geometry(), QRect(screen.left() + 40, screen.top() + 30, 320, 200));

  // A fixed-size dialog keeps its own size; one stored far off every screen comes back.
  WindowPlacementRecord rec;
  rec.normal = QRect(-50000, -50000, 300, 100);
  ASSERT_TRUE(K7App()->WriteProfileBinary("Setup", "LostWndPos", rec.Encode()));
  QWidget dialog;
  dialog.setFixedSize(150, 80);
  ASSERT_TRUE(RestoreWindowPlacement(&dialog, "Setup", "LostWndPos"));
  EXPECT_EQ(dialog.size(), QSize(150, 80));
  EXPECT_TRUE(screen.contains(dialog.frameGeometry().topLeft()));

  // Missing and short values are not applied.
  EXPECT_FALSE(RestoreWindowPlacement(&again, "Setup", "NoSuchPos"));
  ASSERT_TRUE(K7App()->WriteProfileBinary("Setup", "ShortPos", rec.Encode().left(40)));
  EXPECT_FALSE(RestoreWindowPlacement(&again, "Setup", "ShortPos"));
}
