#include "views/MainFrameScreenshots.h"

#include "core/CK7LogWnd.h"
#include "core/CLogWnd.h"
#include "core/K7AppLog.h"
#include "core/K7ScreenshotWindows.h"
#include "core/CStatBar.h"
#include "core/K7Commands.h"
#include "core/K7Draw.h"
#include "core/K7StatusBar.h"
#include "views/CMainFrame.h"
#include "views/SchweissViewScreenshots.h"

#include <QAction>
#include <QApplication>
#include <QGuiApplication>
#include <QMenu>
#include <QMenuBar>
#include <QPixmap>
#include <QScreen>
#include <QTimer>
#include <QToolBar>

#include <cstdio>

namespace {

constexpr int kSettleMs = 700;  // lets the window manager and the first paints finish

QRect GlobalRect(QWidget* w) { return QRect(w->mapToGlobal(QPoint(0, 0)), w->size()); }

void SaveAndQuit(const QRect& area, const QString& file) {
  QScreen* screen = QGuiApplication::primaryScreen();
  QPixmap shot = screen ? screen->grabWindow(0, area.x(), area.y(), area.width(), area.height())
                        : QPixmap();
  const bool ok = !shot.isNull() && shot.save(file, "PNG");
  std::printf("%s %s\n", ok ? "shot" : "failed", qPrintable(file));
  std::fflush(stdout);
  while (QWidget* popup = QApplication::activePopupWidget()) popup->close();
  if (QWidget* modal = QApplication::activeModalWidget()) modal->close();
  QCoreApplication::exit(ok ? 0 : 1);
}

}  // namespace

void RunScreenshotHookIfAsked(CMainFrame* frame) {
  if (qEnvironmentVariableIsSet("K7TOOL_REPORT_TEXTS") && frame->ToolBar()) {
    QStringList texts;
    for (QAction* a : frame->ToolBar()->actions())
      if (!a->isSeparator()) texts << a->text();
    std::printf("K7Tool tool bar: %s\n", texts.join(u'|').toUtf8().constData());
    std::fflush(stdout);
  }
  if (qEnvironmentVariableIsSet("K7TOOL_REPORT_SHOWN")) {
    std::printf("K7Tool main window shown\n");
    std::fflush(stdout);
  }
  if (qEnvironmentVariableIsSet("K7TOOL_QUIT_WHEN_SHOWN")) {
    QTimer::singleShot(0, frame, [] {
      std::printf("K7Tool main window shown\n");
      std::fflush(stdout);
      QCoreApplication::exit(0);
    });
    return;
  }
  const QString what = qEnvironmentVariable("K7TOOL_SHOT");
  const QString file = qEnvironmentVariable("K7TOOL_SHOT_FILE");
  if (what.isEmpty() || file.isEmpty()) return;
  frame->raise();
  frame->activateWindow();

  if (what == QLatin1String("main")) {
    QTimer::singleShot(kSettleMs, frame, [frame, file] { SaveAndQuit(frame->frameGeometry(), file); });
  } else if (what.startsWith(QLatin1String("menu:"))) {
    const QString name = what.mid(5);
    QTimer::singleShot(kSettleMs, frame, [frame, name, file] {
      QMenu* menu = frame->findChild<QMenu*>(name);
      if (!menu) {
        std::printf("failed: no menu %s\n", qPrintable(name));
        QCoreApplication::exit(1);
        return;
      }
      frame->menuBar()->setActiveAction(menu->menuAction());
      QTimer::singleShot(kSettleMs, frame, [frame, menu, file] {
        SaveAndQuit(frame->frameGeometry().united(GlobalRect(menu)), file);
      });
    });
  } else if (what.startsWith(QLatin1String("cmd:"))) {
    const int id = what.mid(4).toInt();
    QTimer::singleShot(kSettleMs, frame, [frame, id, file] {
      // The command may open a modal dialog: the picture is taken from inside its loop.
      QTimer::singleShot(kSettleMs, frame, [frame, file] {
        QWidget* w = QApplication::activeModalWidget();
        if (!w) w = QApplication::activeWindow();
        if (!w) w = frame;
        SaveAndQuit(w->frameGeometry(), file);
      });
      K7Commands().Execute(id);
    });
  } else if (what == QLatin1String("readonly")) {
    // Read only mode on: its sign in the status bar.
    QTimer::singleShot(kSettleMs, frame, [frame, file] {
      SetReadOnlyMode(true);
      frame->RunUpdatePass();
      QTimer::singleShot(kSettleMs, frame, [frame, file] { SaveAndQuit(frame->frameGeometry(), file); });
    });
  } else if (what == QLatin1String("statuslists")) {
    QTimer::singleShot(kSettleMs, frame, [frame, file] {
      CStatBar* bar = frame->StatusBar();
      bar->OnStatusBarErrorFlash(kStatusLog, QStringLiteral("COM5: The controller does not answer"), true,
                                 QDateTime::currentMSecsSinceEpoch());
      bar->OnStatusBarErrorFlash(kStatusLog, QStringLiteral("COM7: Checksum error in block 12"), true,
                                 QDateTime::currentMSecsSinceEpoch());
      bar->OnSetStatusBarInfo(kStatusLog, QStringLiteral("Reading K7 [000.0] on COM5"), true,
                              QDateTime::currentMSecsSinceEpoch());
      bar->OnSetStatusBarInfo(kStatusLog, QStringLiteral("Backup of COM5 written"), true,
                              QDateTime::currentMSecsSinceEpoch());
      bar->TogglePaneList(0);
      bar->TogglePaneList(1);
      QTimer::singleShot(kSettleMs, frame, [frame, file] { SaveAndQuit(frame->frameGeometry(), file); });
    });
  } else if (what.startsWith(QLatin1String("part:"))) {
    // part:<kind>: the part editor with the editor open on a cell (SchweissViewScreenshots.h).
    const int kind = what.mid(5).toInt();
    QTimer::singleShot(kSettleMs, frame, [frame, kind, file] {
      ShowPartEditorForShot(frame, kind);
      QTimer::singleShot(kSettleMs, frame, [frame, file] { SaveAndQuit(frame->frameGeometry(), file); });
    });
  } else if (what.startsWith(QLatin1String("window:"))) {
    // A window registered by the library that builds it (core/K7ScreenshotWindows.h).
    RegisterCoreScreenshotWindows();
    const QString name = what.mid(7);
    QTimer::singleShot(kSettleMs, frame, [frame, name, file] {
      const ScreenshotWindowFactory make = FindScreenshotWindow(name);
      QWidget* w = make ? make(frame) : nullptr;
      if (!w) {
        std::printf("failed: no window %s (known: %s)\n", qPrintable(name),
                    qPrintable(ScreenshotWindowNames().join(QLatin1Char(' '))));
        QCoreApplication::exit(1);
        return;
      }
      w->show();
      w->raise();
      QTimer::singleShot(kSettleMs, frame, [w, file] { SaveAndQuit(w->frameGeometry(), file); });
    });
  } else if (what == QLatin1String("log")) {
    // The activity log in a window of its own, with a few typical entries.
    QTimer::singleShot(kSettleMs, frame, [frame, file] {
      K7AppLog().WriteLogText(LogType::Msg, QStringLiteral("0012 - Connected to server localhost"));
      K7AppLog().WriteLogText(LogType::Err, QStringLiteral("0021 - COM5: no answer from K7 [000.0]"));
      K7AppLog().WriteLogText(LogType::Msg, QStringLiteral("0030 - Backup of COM5 written to /srv/k7/line1.K7B"));
      auto* log = new CLogWnd(nullptr);
      log->setAttribute(Qt::WA_DeleteOnClose);
      log->setWindowTitle(QStringLiteral("K7Tool - Log"));
      log->resize(760, 300);
      log->move(frame->geometry().topLeft() + QPoint(60, 120));
      log->show();
      log->raise();
      QTimer::singleShot(kSettleMs, log, [log, file] { SaveAndQuit(log->frameGeometry(), file); });
    });
  } else {
    std::printf("failed: unknown shot %s\n", qPrintable(what));
    QCoreApplication::exit(1);
  }
}
