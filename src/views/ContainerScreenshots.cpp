// Screenshots of the device tree window (scripts/screenshots.sh): the tree with a controller
// read from the simulator on COM5, a group of it in the folder view, and its context menu.
// Each waits (in an event loop, at most a minute) until the controller has been read.
#include "core/K7ScreenshotWindows.h"
#include "devicecomm/ComResult.h"
#include "devicecomm/ComTask.h"
#include "views/CFolderView.h"
#include "views/CK7Container.h"
#include "views/DeviceTreeModel.h"

#include <QElapsedTimer>
#include <QEventLoop>
#include <QMenu>
#include <QMessageBox>
#include <QTimer>

// ContainerWatchScreenshots.cpp: the surveillance list over a log of sample records.
QWidget* ShowSurveillanceListShot(QWidget* frame, CK7Container* c);
QWidget* ShowSurveillanceSeamShot(QWidget* frame, CK7Container* c);
// ContainerAlarmScreenshots.cpp: the alarm list of the controller read from the simulator.
QWidget* ShowAlarmListShot(QWidget* frame, CK7Container* c, TreeHandle device);

namespace {

// The first completely read controller below a port, TREE_NONE when none came in time.
TreeHandle WaitForReadController(CK7Container* c) {
  QElapsedTimer clock;
  clock.start();
  const CTreeMgr& t = c->Data().Tree();
  while (clock.elapsed() < 60000) {
    const TreeHandle root = t.GetRootItem();
    for (TreeHandle h = t.GetNextItem(TREE_NONE, root); h != TREE_NONE; h = t.GetNextItem(h, root)) {
      const std::uint32_t f = t.GetItemFlags(h);
      if ((f & TreeFlag::kDevice) && (f & TreeFlag::kKindMask) == kKindPorts &&
          !(f & (TreeFlag::kIncomplete | TreeFlag::kBusy)) && t.GetChildItem(h) != TREE_NONE)
        return h;
    }
    QEventLoop loop;
    QTimer::singleShot(100, &loop, &QEventLoop::quit);
    loop.exec();
  }
  return TREE_NONE;
}

QWidget* ShowController(QWidget* frame, int what) {
  auto* c = frame->findChild<CK7Container*>();
  if (!c) return nullptr;
  const TreeHandle device = WaitForReadController(c);
  if (device == TREE_NONE) return nullptr;
  CK7TreeCtrl* tree = c->Tree();
  const CTreeMgr& t = c->Data().Tree();
  TreeHandle group = t.GetChildItem(device);
  while (group != TREE_NONE && !(t.GetItemFlags(group) & TreeFlag::kGroup)) group = t.GetNextSiblingItem(group);
  if (group == TREE_NONE) group = device;
  tree->expand(c->Model()->IndexOf(device));
  tree->expand(c->Model()->IndexOf(group));
  if (what == 3) return ShowSurveillanceListShot(frame, c);
  if (what == 4) return ShowSurveillanceSeamShot(frame, c);
  if (what == 5) return ShowAlarmListShot(frame, c, device);
  if (what == 1) {
    tree->SelectNode(group);
  } else {
    tree->SelectNode(device);
  }
  tree->ReportSelection();
  if (what == 2) {
    // After the shot hook has raised the window, which would close a popup open before.
    QTimer::singleShot(300, c, [c, tree, device] {
      const QRect r = tree->visualRect(c->Model()->IndexOf(device));
      c->ShowContextMenu(tree->viewport()->mapToGlobal(r.center()));
    });
  }
  return frame;
}

// The controller read again: the window while the read is under way, with its progress in the
// status bar and the controller's node already named.
QWidget* ShowReadInProgress(QWidget* frame) {
  auto* c = frame->findChild<CK7Container*>();
  if (!c) return nullptr;
  const TreeHandle device = WaitForReadController(c);
  if (device == TREE_NONE) return nullptr;
  c->Tree()->SelectNode(c->Data().Tree().GetParentItem(device));
  c->Tree()->ReportSelection();
  if (!c->Data().RequestDeviceRead(device)) return nullptr;
  QElapsedTimer clock;
  clock.start();
  while (clock.elapsed() < 60000 && !(c->ProgressBox() && c->ProgressBox()->isVisible())) {
    QEventLoop loop;
    QTimer::singleShot(20, &loop, &QEventLoop::quit);
    loop.exec();
  }
  return c->ProgressBox() && c->ProgressBox()->isVisible() ? frame : nullptr;
}

// The message a refused restore leaves over the tree, for the controller read from the
// simulator: its parts carry no material data, which is what the controller's check refuses.
QWidget* ShowRefusedRestore(QWidget* frame) {
  auto* c = frame->findChild<CK7Container*>();
  if (!c) return nullptr;
  const TreeHandle device = WaitForReadController(c);
  if (device == TREE_NONE) return nullptr;
  c->Tree()->SelectNode(device);
  c->Tree()->ReportSelection();
  ComTask task;
  task.Code = kTaskWriteDevice;
  task.Result = std::uint8_t(ComResult::NoMaterialData);
  task.Block[0] = 1;  // slot 1 of page 0, bank 0
  auto* box = new QMessageBox(QMessageBox::Warning, QStringLiteral("K7Tool"),
                              QStringLiteral("%1\n\n%2").arg(c->Data().GetItemPath(device), WriteRefusalReason(task)),
                              QMessageBox::Ok, frame);
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->show();
  return box;
}

}  // namespace

void RegisterMeasureScreenshots();

void RegisterDeviceTreeScreenshots() {
  RegisterScreenshotWindow(QStringLiteral("tree-reading"), [](QWidget* f) { return ShowReadInProgress(f); });
  RegisterScreenshotWindow(QStringLiteral("restore-refused"), ShowRefusedRestore);
  RegisterMeasureScreenshots();
  RegisterScreenshotWindow(QStringLiteral("tree-port"), [](QWidget* f) { return ShowController(f, 0); });
  RegisterScreenshotWindow(QStringLiteral("tree-folder"), [](QWidget* f) { return ShowController(f, 1); });
  RegisterScreenshotWindow(QStringLiteral("tree-menu"), [](QWidget* f) { return ShowController(f, 2); });
  RegisterScreenshotWindow(QStringLiteral("tree-watch"), [](QWidget* f) { return ShowController(f, 3); });
  RegisterScreenshotWindow(QStringLiteral("watch-seam"), [](QWidget* f) { return ShowController(f, 4); });
  RegisterScreenshotWindow(QStringLiteral("tree-alarms"), [](QWidget* f) { return ShowController(f, 5); });
}
