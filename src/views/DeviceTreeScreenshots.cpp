// Screenshots of the device tree window (scripts/screenshots.sh): the tree with a controller
// read from the simulator on COM5, a group of it in the folder view, its context menu and its
// port's, the read in progress, a refused restore, the alarm list and the surveillance list with
// one of its seams. Each waits (in an event loop, at most a minute) until the controller has been read.
// The screenshot run has a data folder of its own, so the sample records go nowhere else.
#include "core/ByteOrder.h"
#include "core/K7ScreenshotWindows.h"
#include "devicecomm/ComResult.h"
#include "devicecomm/ComTask.h"
#include "devicecomm/Pro2LogMessage.h"
#include "views/CAlarmWnd.h"
#include "views/CFolderView.h"
#include "views/CK7Container.h"
#include "views/CMeasureWnd.h"
#include "views/CWatchWnd.h"
#include "views/DeviceTreeModel.h"
#include "views/WatchFile.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QMenu>
#include <QMessageBox>
#include <QTimer>

#include <cmath>
#include <cstring>
#include <vector>

namespace {

// A log that holds one record of each sort the surveillance list draws differently.
void AppendSamples() {
  const std::uint64_t now = FileTimeNow();
  const std::uint64_t second = 10000000ull;
  std::uint8_t part[256] = {};
  std::uint8_t values[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  struct Sample {
    std::uint8_t kind;
    std::uint32_t message;
    std::uint8_t a1, a2;
    std::uint16_t detail;
  };
  const Sample samples[] = {
      {0x08, 61613, 3, 1, 0},           {0x02, 61605, 1, 4, (0 << 3) | 2},
      {0x02, 61606, 1, 4, (0 << 3) | 2}, {0x06, 61608, 1, 4, (0 << 3) | 2},
      {0x0C, 61618, 1, 4, 0},           {0x05, 61308, 1, 4, 0x0002},
      {0x01, 61307, 2, 7, 512},         {0x02, 61603, 2, 7, (32 << 3) | 1},
      {0x08, 61612, 3, 1, 8},           {0x08, 61614, 3, 1, 0},
  };
  int i = 0;
  for (const Sample& s : samples) {
    WatchRecord r;
    r.SetName(QStringLiteral("LINE 3 ROBOT WELDER"));
    r.kind = s.kind;
    r.time = now - (20 - 2 * i++) * second;
    r.messageId = s.message;
    r.arg1 = s.a1;
    r.arg2 = s.a2;
    r.detail = s.detail;
    AppendWatchRecord(r, part, 2, values);
  }
  // The end of a seam read with its part and values, as "read part and measured values at the
  // end of a welding seam" records it: the row that opens in a measurement window.
  std::uint8_t seamPart[256] = {};
  seamPart[0] = 1;
  seamPart[14] = 1;
  seamPart[160] = 10;  // a sample every 0.2 s
  std::memcpy(seamPart + 176, "FLANGE SEAM 4", 13);
  constexpr int kSamples = 240;
  std::vector<std::uint8_t> seam(std::size_t(kSamples) * 8);
  for (int k = 0; k < kSamples; ++k) {
    std::uint8_t* v = seam.data() + 8 * k;
    const double ramp = std::min(1.0, k / 20.0) * std::min(1.0, (kSamples - k) / 15.0);
    v[1] = std::uint8_t(ramp * (90 + 6 * std::sin(k / 7.0)));        // current
    v[6] = std::uint8_t(ramp * (110 + 4 * std::cos(k / 11.0)));       // voltage
    v[3] = std::uint8_t(ramp * (75 + 3 * std::sin(k / 5.0)));         // wire feed
    v[4] = std::uint8_t((std::min(6, 1 + k / 40) & 7) | (4 << 3));   // program step, part 4
    v[7] = std::uint8_t(0xC0 | (k > 10 && k < kSamples - 8 ? 0x18 : 0x08) | 1);
  }
  WatchRecord r;
  r.SetName(QStringLiteral("LINE 3 ROBOT WELDER"));
  r.kind = WatchRecord::kSeamEvent | WatchRecord::kSeamData;
  r.time = now;
  r.messageId = 61608;
  r.arg1 = 1;
  r.arg2 = 4;
  r.detail = 2;
  AppendWatchRecord(r, seamPart, kSamples, seam.data());
}

QWidget* ShowSurveillanceListShot(QWidget* frame, CK7Container* c) {
  if (CWatchWnd::CountRecords() == 0) AppendSamples();
  const TreeHandle top = c->Data().FindTopNode(kKindSurveillance);
  if (top == TREE_NONE) return nullptr;
  c->Tree()->SelectNode(top);
  c->Tree()->ReportSelection();
  return frame;
}

// The seam of the last sample record, opened as a click on its row opens it.
QWidget* ShowSurveillanceSeamShot(QWidget* frame, CK7Container* c) {
  if (!ShowSurveillanceListShot(frame, c)) return nullptr;
  CWatchWnd* list = c->WatchView();
  if (!list) return nullptr;
  const std::size_t before = CMeasureWnd::OpenWindows().size();
  list->OpenLine(CWatchWnd::CountRecords() - 1);
  QElapsedTimer clock;
  clock.start();
  while (clock.elapsed() < 60000 && CMeasureWnd::OpenWindows().size() == before) {
    QEventLoop loop;
    QTimer::singleShot(50, &loop, &QEventLoop::quit);
    loop.exec();
  }
  if (CMeasureWnd::OpenWindows().size() == before) return nullptr;
  CMeasureWnd* w = CMeasureWnd::OpenWindows().back();
  w->resize(1200, 800);
  return w;
}

// The alarm item of the controller read from the simulator, with a day's alarms of a robot cell
// put into its list (the simulator's alarm memory is empty).
QWidget* ShowAlarmListShot(QWidget* frame, CK7Container* c, TreeHandle device) {
  const TreeHandle alarms = c->Data().FindListNode(device, TreeFlag::kAlarmNode);
  if (alarms == TREE_NONE) return nullptr;
  struct Sample {
    int minutesAgo;
    std::uint8_t partByte, programByte;
    std::uint16_t flags;
  };
  const Sample samples[] = {
      {412, 0x24, 0x02, 0x0002}, {388, 0x24, 0x03, 0x0040}, {301, 0x67, 0x25, 0x0020}, {255, 0x67, 0x21, 0x0081},
      {210, 0x03, 0x01, 0x0400}, {174, 0x45, 0x14, 0x8000}, {133, 0x45, 0x14, 0x00A1}, {97, 0x12, 0x06, 0x0008},
      {61, 0x12, 0x06, 0x0010}, {24, 0x2E, 0x33, 0x0100}, {9, 0x2E, 0x33, 0x2000}, {2, 0x01, 0x00, 0x0004},
  };
  QByteArray list(34, '\0');
  std::memcpy(list.data(), "LINE 3 ROBOT WELDER", 19);
  PutU32(reinterpret_cast<std::uint8_t*>(list.data()) + 30, std::uint32_t(std::size(samples)));
  const std::uint64_t now = FileTimeNow();
  for (const Sample& s : samples) {
    QByteArray e(12, '\0');
    auto* p = reinterpret_cast<std::uint8_t*>(e.data());
    PutU64(p, now - std::uint64_t(s.minutesAgo) * 600000000ull);
    p[8] = s.partByte;
    p[9] = s.programByte;
    PutU16(p + 10, s.flags);
    list += e;
  }
  c->Data().ClearAlarmRecords(device);
  c->Data().AppendAlarmRecords(device, list);
  c->ChangeItemFlags(alarms, 0, TreeFlag::kIncomplete | TreeFlag::kBusy, true);
  c->Tree()->SelectNode(alarms);
  c->Tree()->ReportSelection();
  return c->AlarmView() ? frame : nullptr;
}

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
  if (what == 6) {
    // The port's own menu with its port types open.
    const TreeHandle port = t.GetParentItem(device);
    tree->SelectNode(port);
    tree->ReportSelection();
    QTimer::singleShot(300, c, [c, tree, port] {
      const QRect r = tree->visualRect(c->Model()->IndexOf(port));
      c->ShowContextMenu(tree->viewport()->mapToGlobal(r.center()));
      QMenu* menu = c->ContextMenu();
      QMenu* kinds = menu ? menu->findChild<QMenu*>(QStringLiteral("menuPortKind")) : nullptr;
      if (kinds) QTimer::singleShot(300, menu, [menu, kinds] { menu->setActiveAction(kinds->menuAction()); });
    });
    return frame;
  }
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
                              QStringLiteral("%1\n\n%2").arg(c->Data().GetItemPath(device), CK7Container::WriteRefusalReason(task)),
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
  RegisterScreenshotWindow(QStringLiteral("port-menu"), [](QWidget* f) { return ShowController(f, 6); });
  RegisterScreenshotWindow(QStringLiteral("tree-watch"), [](QWidget* f) { return ShowController(f, 3); });
  RegisterScreenshotWindow(QStringLiteral("watch-seam"), [](QWidget* f) { return ShowController(f, 4); });
  RegisterScreenshotWindow(QStringLiteral("tree-alarms"), [](QWidget* f) { return ShowController(f, 5); });
}
