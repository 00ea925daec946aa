// The application object without a process of its own: command-line evaluation (switches in
// any letter case, the first terminal switch decides,
// "/SERVICE" only sets a flag, unknown arguments are skipped), font zoom and pending changes.
#include "core/CK7ToolApp.h"
#include "core/K7AppServices.h"
#include "core/K7CommandLine.h"
#include "core/K7MessageBox.h"
#include "support/TestSupport.h"

using A = K7CommandLine::Action;

TEST(K7CommandLine, FirstTerminalSwitchDecides) {
  const struct {
    QStringList args;
    A action;
    bool service;
    bool hasFirst;
    const char* first;
    const char* second;
  } rows[] = {
      {{}, A::Gui, false, false, "", ""},
      {{"foo", "-x", "/NOPE"}, A::Gui, false, false, "", ""},
      {{"/service"}, A::Service, true, false, "", ""},
      {{"/SERVICE", "/TRAY"}, A::Tray, true, false, "", ""},
      {{"/tray", "/SERVICE"}, A::Tray, false, true, "/SERVICE", ""},
      {{"x", "/BaCkUp"}, A::Backup, false, false, "", ""},
      {{"/BACKUP", "10.0.0.1:5551.3"}, A::Backup, false, true, "10.0.0.1:5551.3", ""},
      {{"/BACKUP", "10.0.0.1", "out.zip", "more"}, A::Backup, false, true, "10.0.0.1", "out.zip"},
      {{"/PRO2LOGOFF", "/PRO2LOGON"}, A::Pro2LogOff, false, true, "/PRO2LOGON", ""},
      {{"/LOGVIEW", "a.log"}, A::LogView, false, true, "a.log", ""},
      {{"/service", "/restart"}, A::Restart, true, false, "", ""},
      {{"/Stop"}, A::Stop, false, false, "", ""},
      {{"/delete"}, A::Delete, false, false, "", ""},
      {{"/START"}, A::Start, false, false, "", ""},
  };
  for (const auto& row : rows) {
    const K7CommandLine cl = ParseK7CommandLine(row.args);
    const std::string what = row.args.join(' ').toStdString();
    EXPECT_EQ(cl.action, row.action) << what;
    EXPECT_EQ(cl.serviceFlag, row.service) << what;
    EXPECT_EQ(cl.hasFirst, row.hasFirst) << what;
    EXPECT_EQ(cl.first, row.first) << what;
    EXPECT_EQ(cl.second, row.second) << what;
  }
}

// Font zoom: requests within 300 ms are dropped, the size stays in 80..240, and only a real
// change is written and announced.
TEST(CK7ToolApp, FontZoomLimits) {
  k7test::ScopedK7Env env;
  CK7ToolApp app;
  int notices = 0;
  app.AddSettingsChangeListener([&] { ++notices; });
  app.SetFontSize(230);
  EXPECT_TRUE(app.ZoomFont(10, 1000));
  EXPECT_EQ(app.GetFontSize(), 240);
  EXPECT_FALSE(app.ZoomFont(-10, 1300));  // too soon
  EXPECT_EQ(app.GetFontSize(), 240);
  EXPECT_FALSE(app.ZoomFont(10, 2000));  // already at the top: no notice
  EXPECT_TRUE(app.ZoomFont(-200, 3000));
  EXPECT_EQ(app.GetFontSize(), 80);
  EXPECT_EQ(notices, 2);
  EXPECT_EQ(app.GetProfileInt("MAIN_WINDOW", "FONT_SIZE", 0), 80);
}

// A language or tree-display change waits for the user's yes: "No" keeps everything, "Yes"
// stores the setting and rebuilds the main window; a name differing only in case is no change.
TEST(CK7ToolApp, PendingChangesAskBeforeRebuildingTheMainWindow) {
  k7test::ScopedK7Env env;
  CK7ToolApp app;
  static int answer = 0, asked = 0;
  SetMessageBoxHandler([](const QString& text, unsigned) {
    ++asked;
    EXPECT_TRUE(text.startsWith("You'll have to restart the Application"));
    return answer;
  });
  int frames = 0;
  K7AppServices().createMainFrame = [&] {
    ++frames;
    return new QWidget;
  };
  ASSERT_TRUE(app.CreateMainFrame());

  answer = kIdNo;
  app.RequestLanguage("Deutsch");
  app.ApplyPendingChanges();
  EXPECT_EQ(app.CurrentLanguage(), "default");
  EXPECT_EQ(frames, 1);
  EXPECT_EQ(app.GetProfileString("MAIN_WINDOW", "language", "unset"), "unset");

  answer = kIdYes;
  app.RequestLanguage("Deutsch");
  app.ApplyPendingChanges();
  EXPECT_EQ(app.CurrentLanguage(), "Deutsch");
  EXPECT_EQ(frames, 2);
  EXPECT_EQ(app.GetProfileString("MAIN_WINDOW", "language"), "Deutsch");

  asked = 0;
  app.RequestLanguage("DEUTSCH");
  app.ApplyPendingChanges();
  EXPECT_EQ(asked, 0);

  app.RequestTreeDisplay(false);
  app.ApplyPendingChanges();
  EXPECT_FALSE(app.TreeDisplayFlag());
  EXPECT_EQ(app.GetProfileInt("Setup", "K7UseGroups", 1), 0);
  EXPECT_EQ(frames, 3);

  SetMessageBoxHandler(nullptr);
  K7AppServices().createMainFrame = nullptr;
  app.Shutdown();
  EXPECT_EQ(app.MainWindow(), nullptr);
}
