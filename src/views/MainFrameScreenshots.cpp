/*
 * Turns environment variables into start-up reports and a single screen picture, after which the
 * program ends. RunScreenshotHookIfAsked prints the reports, then picks a branch by the text of
 * K7TOOL_SHOT and prepares the window in single-shot timers kSettleMs apart, so that the event
 * loop can paint between the steps. A successful preparation ends in SaveAndQuit, which first has
 * CShownTexts collect the visible texts, then grabs the screen, closes popups and a modal dialog,
 * and sets the exit code: 0 for a saved picture, 1 for a failure.
 */
#include "views/MainFrameScreenshots.h"

#include "core/CK7LogWnd.h"
#include "core/CLogWnd.h"
#include "core/K7AppLog.h"
#include "core/K7ScreenshotWindows.h"
#include "core/CStatBar.h"
#include "core/K7Commands.h"
#include "core/K7Draw.h"
#include "core/K7Format.h"
#include "core/K7StatusBar.h"
#include "core/K7Strings.h"
#include "views/CMainFrame.h"
#include "views/SchweissViewScreenshots.h"

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QFile>
#include <QGroupBox>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QTabBar>
#include <QTextDocumentFragment>
#include <QGuiApplication>
#include <QMenu>
#include <QMenuBar>
#include <QPixmap>
#include <QScreen>
#include <QSet>
#include <QTimer>
#include <QToolBar>

#include <cstdio>

namespace {

constexpr int kSettleMs = 700;  // lets the window manager and the first paints finish

// Screen coordinates, because SaveAndQuit grabs from the screen and this rectangle is united with
// the frame's.
QRect GlobalRect(QWidget* w) { return QRect(w->mapToGlobal(QPoint(0, 0)), w->size()); }

// The texts a user can read in every shown window: titles, labels, buttons, group boxes, tabs,
// header sections, the items of closed combo boxes, place-holders, tool tips and every menu
// reachable from a shown window (a menu bar's menus count as shown). Item views give only
// their header sections: their rows are data. One line per text: "<class>\t<object>\t<text>",
// line breaks as "\n".
class CShownTexts {
 public:
  void Window(QWidget* top) {
    Add(top, top->windowTitle());
    Widget(top);
    // isVisibleTo() tells whether a child would show along with `top`, so the pages behind the
    // current tab are left out. The search also reaches child dialogs, which can come up again as
    // top-level windows; Add() drops the repeats.
    const auto children = top->findChildren<QWidget*>();
    for (QWidget* w : children)
      if (w->isVisibleTo(top)) Widget(w);
  }
  // With no texts collected, write() returns 0 and the empty file counts as a success; only a
  // negative result is an error.
  bool Save(const QString& file) const {
    QFile f(file);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(m_lines.join(u'\n').toUtf8()) >= 0;
  }

 private:
  // Blank texts are dropped. Repeats are judged by the whole line, so the same text on objects of
  // another class or name is kept once for each of them.
  void Add(const QObject* o, QString text) {
    if (text.trimmed().isEmpty()) return;
    text.replace(u'\n', QStringLiteral("\\n"));
    const QString line = QString::fromLatin1(o->metaObject()->className()) + u'\t' + o->objectName() + u'\t' + text;
    if (!m_seen.contains(line)) {
      m_seen.insert(line);
      m_lines << line;
    }
  }
  void Actions(const QList<QAction*>& actions, int depth = 0) {
    for (QAction* a : actions) {
      if (a->isSeparator()) continue;
      Add(a, a->text());
      // An action without a tool tip of its own returns its text stripped of the mnemonic. For
      // "&Open" the tip "Open" is contained in the text and skipped; "S&ave" does not contain
      // "Save", so that tip gets a line.
      if (a->toolTip() != a->text() && !a->text().contains(a->toolTip())) Add(a, a->toolTip());
      Add(a, a->statusTip());
      // The bound ends the recursion even if a menu could be reached from itself.
      if (a->menu() && depth < 8) {
        Add(a->menu(), a->menu()->title());
        Actions(a->menu()->actions(), depth + 1);
      }
    }
  }
  // The first matching cast decides which texts are read. The actions are read for every widget
  // whatever its class, which is how menu bars, tool bars and open menus bring in their entries.
  void Widget(QWidget* w) {
    if (!w->toolTip().isEmpty()) Add(w, QTextDocumentFragment::fromHtml(w->toolTip()).toPlainText());
    if (auto* l = qobject_cast<QLabel*>(w)) {
      Add(w, Qt::mightBeRichText(l->text()) ? QTextDocumentFragment::fromHtml(l->text()).toPlainText() : l->text());
    } else if (auto* b = qobject_cast<QAbstractButton*>(w)) {
      Add(w, b->text());
    } else if (auto* g = qobject_cast<QGroupBox*>(w)) {
      Add(w, g->title());
    } else if (auto* t = qobject_cast<QTabBar*>(w)) {
      for (int i = 0; i < t->count(); ++i) Add(w, t->tabText(i));
    } else if (auto* c = qobject_cast<QComboBox*>(w)) {
      if (!c->isEditable())
        for (int i = 0; i < c->count(); ++i) Add(w, c->itemText(i));
    } else if (auto* e = qobject_cast<QLineEdit*>(w)) {
      Add(w, e->placeholderText());
    } else if (auto* h = qobject_cast<QHeaderView*>(w)) {
      // A header may have no model yet. The index is the logical one that both isSectionHidden()
      // and headerData() expect, so moved sections need no mapping.
      if (QAbstractItemModel* m = h->model())
        for (int i = 0; i < h->count(); ++i)
          if (!h->isSectionHidden(i)) Add(w, m->headerData(i, h->orientation(), Qt::DisplayRole).toString());
    } else if (auto* m = qobject_cast<QMenu*>(w)) {
      Add(w, m->title());
    }
    Actions(w->actions());
  }

  QStringList m_lines;  // in the order found
  // The lines already in m_lines, for a quick look-up; both are changed together in Add().
  QSet<QString> m_seen;
};

// Without the variable nothing is written. A failed write is reported but leaves the exit code to
// the picture.
void SaveShownTexts() {
  const QString file = qEnvironmentVariable("K7TOOL_SHOT_TEXTS");
  if (file.isEmpty()) return;
  CShownTexts texts;
  const auto tops = QApplication::topLevelWidgets();
  for (QWidget* top : tops)
    if (top->isVisible()) texts.Window(top);
  if (!texts.Save(file)) std::printf("failed: cannot write %s\n", qPrintable(file));
}

// Must run while the window is still on screen. The texts come first because the popups closed
// further down would no longer count as visible.
void SaveAndQuit(const QRect& area, const QString& file) {
  SaveShownTexts();
  QScreen* screen = QGuiApplication::primaryScreen();
  QPixmap shot = screen ? screen->grabWindow(0, area.x(), area.y(), area.width(), area.height())
                        : QPixmap();
  const bool ok = !shot.isNull() && shot.save(file, "PNG");
  std::printf("%s %s\n", ok ? "shot" : "failed", qPrintable(file));
  std::fflush(stdout);
  while (QWidget* popup = QApplication::activePopupWidget()) popup->close();
  // Closing the dialog ends its own event loop, so that the command which opened it can return
  // before the application ends.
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
    // exit() has no effect before the event loop runs, so the call is put off to the loop's first
    // turn.
    QTimer::singleShot(0, frame, [] {
      std::printf("K7Tool main window shown\n");
      std::fflush(stdout);
      QCoreApplication::exit(0);
    });
    return;
  }
  const QString what = qEnvironmentVariable("K7TOOL_SHOT");
  const QString file = qEnvironmentVariable("K7TOOL_SHOT_FILE");
  // Both variables are needed; with only one of them set the program goes on as usual.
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
      // Activating the bar's action opens the menu as a popup, which needs a settling time of its
      // own before the grab.
      frame->menuBar()->setActiveAction(menu->menuAction());
      QTimer::singleShot(kSettleMs, frame, [frame, menu, file] {
        // The popup can reach beyond the frame, so the picture covers the smallest rectangle
        // around both.
        SaveAndQuit(frame->frameGeometry().united(GlobalRect(menu)), file);
      });
    });
  } else if (what.startsWith(QLatin1String("cmd:"))) {
    const int id = what.mid(4).toInt();
    QTimer::singleShot(kSettleMs, frame, [frame, id, file] {
      // The command may open a modal dialog: the picture is taken from inside its loop.
      QTimer::singleShot(kSettleMs, frame, [frame, file] {
        // A command that opens a modeless window is caught by the active window, and one that
        // opens nothing gives the main window.
        QWidget* w = QApplication::activeModalWidget();
        if (!w) w = QApplication::activeWindow();
        if (!w) w = frame;
        SaveAndQuit(w->frameGeometry(), file);
      });
      // Has to come after the inner timer is started: Execute() may not return until the dialog
      // closes, and only the pending timer closes it.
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
      // The three entries share one time stamp and are written before the lists are opened, so the
      // lists open with them in place.
      CStatBar* bar = frame->StatusBar();
      // Entries as the tree writes them (result 6: a block checksum error).
      const qint64 now = QDateTime::currentMSecsSinceEpoch();
      const QString device = QStringLiteral("\"Ports\"\\localhost:5551 COM5\\CELL 12 ROBOT B");
      // The string holds one result text per line, and index 6 picks the seventh. value() gives an
      // empty text if there are fewer lines.
      bar->OnStatusBarErrorFlash(kStatusLog, K7Sprintf(LoadK7String(63090), {device, LoadK7String(62020).split(u'\n').value(6)}), true, now);
      bar->OnSetStatusBarInfo(kStatusLog, K7Sprintf(LoadK7String(61259), {QStringLiteral("CELL 12 ROBOT B")}), true, now);
      bar->OnSetStatusBarInfo(kStatusLog, K7Sprintf(LoadK7String(63051), {device}), true, now);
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
      // The window has no parent to delete it, so it deletes itself when closed.
      log->setAttribute(Qt::WA_DeleteOnClose);
      log->setWindowTitle(LoadK7String(61281));  // as the tree item that opens it
      log->resize(760, 300);
      log->move(frame->geometry().topLeft() + QPoint(60, 120));
      log->show();
      log->raise();
      // The window itself is the timer's context: if it is closed early, the callback is dropped
      // and never sees a dead pointer.
      QTimer::singleShot(kSettleMs, log, [log, file] { SaveAndQuit(log->frameGeometry(), file); });
    });
  } else {
    std::printf("failed: unknown shot %s\n", qPrintable(what));
    QCoreApplication::exit(1);
  }
}
