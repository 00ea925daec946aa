/*
 * Keeps a process-wide table that maps a window name to the factory that builds it, with one mutex
 * around each access. Registration fills the table, lookup hands a factory back, and nothing is
 * built until a caller runs that factory. The core's own entries go in through the same
 * registration call as those of other code.
 */
#include "core/K7ScreenshotWindows.h"

#include "core/CAboutDlg.h"
#include "core/CFileOpDlg.h"
#include "core/CWaitDlg.h"
#include "core/K7Format.h"
#include "core/K7SmallDialogs.h"
#include "core/K7StatusBar.h"
#include "core/K7Strings.h"
#include "core/XSplashDlg.h"

#include <QMap>
#include <QMutex>

namespace {
QMutex g_mutex;
// Built on first use, so registering works even during static initialisation. The reference is
// unprotected: hold g_mutex while using it.
QMap<QString, ScreenshotWindowFactory>& Table() {
  static QMap<QString, ScreenshotWindowFactory> table;
  return table;
}
}  // namespace

void RegisterScreenshotWindow(const QString& name, ScreenshotWindowFactory make) {
  QMutexLocker lock(&g_mutex);
  // A name registered twice keeps the later factory.
  Table().insert(name, std::move(make));
}

ScreenshotWindowFactory FindScreenshotWindow(const QString& name) {
  QMutexLocker lock(&g_mutex);
  // Returns a copy, so the factory runs without the lock held. An unknown name gives an empty
  // function, which must be tested before calling.
  return Table().value(name);
}

QStringList ScreenshotWindowNames() {
  QMutexLocker lock(&g_mutex);
  // QMap keeps its keys sorted, so the order of registration is lost.
  return Table().keys();
}

void RegisterCoreScreenshotWindows() {
  RegisterScreenshotWindow(QStringLiteral("standby"), [](QWidget* main) {
    auto* d = new CWaitDlg(main);
    SetStatusBarInfo(1, 61259, QStringLiteral("K7 [000.0]"));  // "Reading %s"
    return d;
  });
  RegisterScreenshotWindow(QStringLiteral("keylock"), [](QWidget* main) { return new WaitDlg(main, 63056); });
  RegisterScreenshotWindow(QStringLiteral("password"), [](QWidget* main) { return new CPasswordDlg(main); });
  RegisterScreenshotWindow(QStringLiteral("preset"), [](QWidget* main) {
    return new CPresetNameDlg(main, QStringLiteral("Line 2 robots"));
  });
  RegisterScreenshotWindow(QStringLiteral("identical"), [](QWidget* main) {
    // With that pattern, 42 reads "Seam 0042".
    return new CAskRenDlg(main, K7Format(LoadK7String(62130), 42));  // "Seam %04d"
  });
  RegisterScreenshotWindow(QStringLiteral("printwait"), [](QWidget* main) { return new CPrnWaitDlg(main); });
  // ShowSplash must come first, as CurrentSplash then supplies the window; the main window goes
  // unused.
  RegisterScreenshotWindow(QStringLiteral("splash"), [](QWidget*) -> QWidget* {
    ShowSplash(XSplashDlg::kShutdownTemplate);
    return CurrentSplash();
  });
  RegisterScreenshotWindow(QStringLiteral("about"), [](QWidget* main) { return new CAboutDlg(main); });
  // A pool file that could not be loaded ("Invalid file size!"), no backup beside it.
  RegisterScreenshotWindow(QStringLiteral("fileop"), [](QWidget* main) {
    return new CFileOpDlg(CFileOpDlg::kLoad,
                          CFileException(CFileException::kGeneric, 62048, QStringLiteral("/home/k7/K7Pool.Bin"), true), main);
  });
  RegisterScreenshotWindow(QStringLiteral("fileop-save"), [](QWidget* main) {
    return new CFileOpDlg(CFileOpDlg::kSave,
                          CFileException(CFileException::kGeneric, 62048, QStringLiteral("/home/k7/K7Pool.Bin"), true), main);
  });
}
