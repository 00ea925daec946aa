// Screenshots of the host and port commands (scripts/screenshots.sh): the K7 network address
// dialog with a few stations ticked and two presets, and the context menu of this PC's host
// with its COM items, once its server has listed the simulator's port.
#include "core/CK7ToolApp.h"
#include "core/K7ScreenshotWindows.h"
#include "views/CK7Container.h"
#include "views/CK7NetCfgDlg.h"
#include "views/DeviceTreeModel.h"

#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>

namespace {

QWidget* ShowNetConfig(QWidget* frame) {
  if (CK7ToolApp* app = K7App()) {
    QString mask(512, QLatin1Char('0'));
    for (int i : {2, 3, 5, 9}) mask[i] = QLatin1Char('1');
    app->WriteProfileString(QStringLiteral("K7Network"), QStringLiteral("ScanWhatCOM5"), mask);
    app->WriteProfileString(QStringLiteral("K7NetworkProfiles"), QStringLiteral("Hall B line 1"), mask);
    app->WriteProfileString(QStringLiteral("K7NetworkProfiles"), QStringLiteral("Night shift"), QString(512, QLatin1Char('1')));
  }
  auto* dlg = new CK7NetCfgDlg(frame, nullptr, QStringLiteral("ScanWhatCOM5"), QStringLiteral("K7NetworkProfiles"),
                               QStringLiteral("K7 Network configuration"));
  dlg->setAttribute(Qt::WA_DeleteOnClose);
  dlg->show();
  return dlg;
}

QWidget* ShowHostMenu(QWidget* frame) {
  auto* c = frame->findChild<CK7Container*>();
  if (!c) return nullptr;
  const TreeHandle host = c->Hosts().FindHostNode(0xFFFFFFFFu, 0);
  if (host == TREE_NONE) return nullptr;
  // Until the server has answered with its COM ports (at most a minute).
  QElapsedTimer clock;
  clock.start();
  while (clock.elapsed() < 60000 && (c->Hosts().HostRefreshRunning(host) || c->Data().Tree().GetChildItem(host) == TREE_NONE)) {
    QEventLoop loop;
    QTimer::singleShot(100, &loop, &QEventLoop::quit);
    loop.exec();
  }
  CK7TreeCtrl* tree = c->Tree();
  tree->SelectNode(host);
  tree->ReportSelection();
  // After the shot hook has raised the window, which would close a popup open before.
  QTimer::singleShot(300, c, [c, tree, host] {
    const QRect r = tree->visualRect(c->Model()->IndexOf(host));
    c->ShowContextMenu(tree->viewport()->mapToGlobal(r.center()));
  });
  return frame;
}

}  // namespace

void RegisterHostCommandScreenshots() {
  RegisterScreenshotWindow(QStringLiteral("netcfg"), ShowNetConfig);
  RegisterScreenshotWindow(QStringLiteral("host-menu"), ShowHostMenu);
}
