/*
 * Builds and reads the items of a log job tree and pings its servers and COM ports one at a time.
 * Each item carries a data word whose top four bits give its kind and whose low twelve bits give
 * an index or COM number. StartPingWalk arms a single-shot timer, PingNext sends one request off
 * the GUI thread, and PingDone writes the answer into the item and arms the timer again. m_pingPos
 * counts through the list that Pingable rebuilds at every step, and m_generation lets PingDone
 * reject an answer that belongs to a cleared tree.
 */
#include "views/CPro2LogTreeCtrl.h"

#include "core/K7Strings.h"
#include "server/IpcPacket.h"
#include "server/K7ToolClient.h"
#include "views/DeviceTreeModel.h"
#include "views/LogCfgSession.h"

#include <QKeyEvent>
#include <QMouseEvent>

#include <algorithm>
#include <chrono>

namespace {

constexpr unsigned kIdsAnswer = 62124;  // "Answer:"
constexpr int kDataRole = Qt::UserRole;
constexpr int kImageRole = Qt::UserRole + 1;
constexpr int kOverlayRole = Qt::UserRole + 2;
constexpr int kAddressRole = Qt::UserRole + 3;
constexpr int kPortRole = Qt::UserRole + 4;
constexpr int kPingStepMs = 55;
constexpr int kPingWalkMs = 5000;
constexpr uint32_t kServerInfoMs = 1000;

QString ComText(int com) { return QStringLiteral("COM%1").arg(com); }

}  // namespace

CPro2LogTreeCtrl::CPro2LogTreeCtrl(QWidget* parent) : QTreeWidget(parent) {
  setObjectName(QStringLiteral("tree1078"));
  setHeaderHidden(true);
  setColumnCount(1);
  setEditTriggers(QAbstractItemView::EditKeyPressed);
  setSelectionMode(QAbstractItemView::SingleSelection);
  setIconSize(QSize(16, 16));  // the shared tree image list; a click on the icon toggles
  m_pingTimer.setSingleShot(true);
  connect(&m_pingTimer, &QTimer::timeout, this, &CPro2LogTreeCtrl::PingNext);
}

// A null parent makes a top-level item. The data word is kind plus number: COM 7 is 0x2000 + 7 =
// 0x2007, where & 0xF000 gives back the kind and & 0x0FFF the 7. Image and overlay are stored in
// roles as well, because SetImage and SetOverlay change one and rebuild the icon from the other.
QTreeWidgetItem* CPro2LogTreeCtrl::AddItem(QTreeWidgetItem* parent, const QString& text, int data, int image,
                                           int overlay) {
  auto* item = parent ? new QTreeWidgetItem(parent) : new QTreeWidgetItem(this);
  item->setText(0, text);
  item->setData(0, kDataRole, data);
  item->setData(0, kImageRole, image);
  item->setData(0, kOverlayRole, overlay);
  item->setIcon(0, CDeviceTreeModel::NodeIcon(image, overlay));
  if (data == kRootData || (data & 0xF000) == kJobData || (data & 0xF000) == kHostData) item->setExpanded(true);
  return item;
}

int CPro2LogTreeCtrl::Data(const QTreeWidgetItem* item) { return item ? item->data(0, kDataRole).toInt() : 0; }
int CPro2LogTreeCtrl::Image(const QTreeWidgetItem* item) { return item ? item->data(0, kImageRole).toInt() : -1; }
int CPro2LogTreeCtrl::Overlay(const QTreeWidgetItem* item) { return item ? item->data(0, kOverlayRole).toInt() : 0; }

void CPro2LogTreeCtrl::SetImage(QTreeWidgetItem* item, int image) {
  item->setData(0, kImageRole, image);
  item->setIcon(0, CDeviceTreeModel::NodeIcon(image, Overlay(item)));
}

void CPro2LogTreeCtrl::SetOverlay(QTreeWidgetItem* item, int overlay) {
  item->setData(0, kOverlayRole, overlay);
  item->setIcon(0, CDeviceTreeModel::NodeIcon(Image(item), overlay));
}

void CPro2LogTreeCtrl::SetHost(QTreeWidgetItem* item, uint32_t address, uint16_t port) {
  item->setData(0, kAddressRole, QVariant::fromValue(quint32(address)));
  item->setData(0, kPortRole, QVariant::fromValue(quint32(port)));
}

uint32_t CPro2LogTreeCtrl::HostAddress(const QTreeWidgetItem* item) { return item->data(0, kAddressRole).toUInt(); }
uint16_t CPro2LogTreeCtrl::HostPort(const QTreeWidgetItem* item) { return uint16_t(item->data(0, kPortRole).toUInt()); }

// A COM item that does not sit directly under a host item gives null, so it has no address to
// ping.
QTreeWidgetItem* CPro2LogTreeCtrl::HostOf(QTreeWidgetItem* item) {
  if (!item) return nullptr;
  if ((Data(item) & 0xF000) == kHostData) return item;
  if ((Data(item) & 0xF000) == kComData && item->parent() && (Data(item->parent()) & 0xF000) == kHostData)
    return item->parent();
  return nullptr;
}

void CPro2LogTreeCtrl::ClearItems() {
  // The items are about to be deleted while an answer may still be on its way; the new generation
  // makes PingDone drop it before it touches the old pointer.
  ++m_generation;
  m_pingTimer.stop();
  m_pingPos = 0;
  clear();
}

void CPro2LogTreeCtrl::StartPingWalk(bool pingComs, HostPortsQuery ports) {
  m_pingComs = pingComs;
  m_ports = std::move(ports);
  m_pingPos = 0;
  // While a ping is out the timer stays off, because PingDone will start it. This keeps a single
  // request under way at a time.
  if (!m_pinging) m_pingTimer.start(kPingStepMs);
}

void CPro2LogTreeCtrl::mousePressEvent(QMouseEvent* e) {
  QTreeWidgetItem* item = itemAt(e->position().toPoint());
  if (item && e->button() == Qt::LeftButton) {
    // The icon sits at the left of the item's text rectangle.
    const QRect r = visualItemRect(item);
    // With 16 pixel icons the toggle zone covers the first 20 pixels from the left edge of the
    // item. A press there skips the base class handling.
    const int iconEnd = r.left() + iconSize().width() + 4;
    if (e->position().x() >= r.left() && e->position().x() < iconEnd) {
      setCurrentItem(item);
      Q_EMIT Toggled(item);
      e->accept();
      return;
    }
  }
  QTreeWidget::mousePressEvent(e);
}

void CPro2LogTreeCtrl::keyPressEvent(QKeyEvent* e) {
  if (e->key() == Qt::Key_Space && state() != QAbstractItemView::EditingState && currentItem()) {
    Q_EMIT Toggled(currentItem());
    e->accept();
    return;
  }
  QTreeWidget::keyPressEvent(e);
}

// The order is that of the tree, a host before its COM items. m_pingPos is an index into this
// list, so PingNext and PingDone must both build it the same way.
std::vector<QTreeWidgetItem*> CPro2LogTreeCtrl::Pingable() const {
  std::vector<QTreeWidgetItem*> out;
  for (QTreeWidgetItemIterator it(const_cast<CPro2LogTreeCtrl*>(this)); *it; ++it) {
    const int kind = Data(*it) & 0xF000;
    if (kind == kHostData || (m_pingComs && kind == kComData && HostOf(*it))) out.push_back(*it);
  }
  return out;
}

void CPro2LogTreeCtrl::PingNext() {
  // A hidden tree sends nothing; it looks again after 5 s and goes on at the same position.
  if (!isVisible()) {
    m_pingTimer.start(kPingWalkMs);
    return;
  }
  const auto items = Pingable();
  if (m_pingPos >= int(items.size())) {
    m_pingPos = 0;
    m_pingTimer.start(kPingWalkMs);
    return;
  }
  QTreeWidgetItem* item = items[size_t(m_pingPos)];
  QTreeWidgetItem* host = HostOf(item);
  PingAnswer req;
  req.item = item;
  req.data = Data(item);
  req.generation = m_generation;
  const uint32_t address = HostAddress(host);
  const uint16_t port = HostPort(host);
  const bool isCom = (req.data & 0xF000) == kComData;
  const uint32_t hostIndex = uint32_t(Data(host) & 0x0FFF);
  SetOverlay(item, kOverlayPing);
  m_pinging = true;
  // Only a host ping takes the port query along; for a COM item the empty function skips it in the
  // worker.
  HostPortsQuery ports = isCom ? HostPortsQuery() : m_ports;
  RunOffGuiThread<PingAnswer>(
      m_live,
      [req, address, port, isCom, hostIndex, ports]() {
        // This part runs off the GUI thread, so it works on captured values and never reads the
        // tree. The item pointer is only carried through for PingDone.
        PingAnswer a = req;
        const auto t0 = std::chrono::steady_clock::now();
        if (const auto client = GetGlobalClient()) {
          if (isCom) {
            a.answered = client->GetPro2LogEnabled(address, port, uint32_t(req.data & 0x0FFF)) != 0;
          } else {
            ServerInfo info;
            // The address with all bits set stands for this PC and is asked over the loopback
            // interface.
            const QByteArray host = address == 0xFFFFFFFFu ? QByteArrayLiteral("127.0.0.1") : WireAddressText(address);
            a.answered = client->GetServerInfo(host, port, &info, kServerInfoMs);
            if (a.answered) a.serverName = QString::fromLocal8Bit(info.block.computerName);
          }
        }
        a.ms = uint32_t(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0)
                            .count());
        // The port query comes after the time was taken, so it does not count in the milliseconds.
        if (a.answered && ports) a.ports = ports(hostIndex);
        return a;
      },
      [this](PingAnswer a) { PingDone(a); });
}

void CPro2LogTreeCtrl::PingDone(const PingAnswer& a) {
  m_pinging = false;
  const auto items = Pingable();
  // The order of the tests matters: the pointer is followed by Data only after the generation fits
  // and the current list holds that pointer at the expected position. On a mismatch the walk
  // begins again at 0 after 5 s.
  const bool same = a.generation == m_generation && m_pingPos < int(items.size()) &&
                    items[size_t(m_pingPos)] == a.item && Data(a.item) == a.data;
  if (!same) {
    m_pingPos = 0;
    m_pingTimer.start(kPingWalkMs);
    return;
  }
  QTreeWidgetItem* item = a.item;
  if ((a.data & 0xF000) == kComData) {
    const int com = a.data & 0x0FFF;
    item->setText(0, a.answered ? QStringLiteral("%1 [%2 %3 ms]").arg(ComText(com), LoadK7String(kIdsAnswer)).arg(a.ms)
                                : ComText(com));
  } else {
    const QString host = LogHostText(HostAddress(item), HostPort(item));
    item->setText(0, a.answered ? QStringLiteral("%1 %2").arg(host, a.serverName) : host);
    if (a.ports) {
      // The ports this server offers that the tree does not show yet.
      std::vector<int> shown;
      for (int i = 0; i < item->childCount(); ++i) shown.push_back(Data(item->child(i)) & 0x0FFF);
      for (int com = 1; com <= 99; ++com) {
        // The first set of the pair holds the available ports and the second the selected ones; a
        // port in either gets an item, and the selected set decides the image.
        const bool selected = HasComPort(a.ports->second, com);
        if ((!HasComPort(a.ports->first, com) && !selected) ||
            std::find(shown.begin(), shown.end(), com) != shown.end())
          continue;
        // AddItem appends at the end, so the item is taken out and put in again before the first
        // child with a higher number. With COM1 and COM5 shown, COM3 lands at index 1.
        QTreeWidgetItem* c = AddItem(item, ComText(com), kComData + com, selected ? kImageSelected : kImageAvailable);
        item->removeChild(c);  // in COM order among the shown ones
        int at = 0;
        while (at < item->childCount() && (Data(item->child(at)) & 0x0FFF) < com) ++at;
        item->insertChild(at, c);
      }
    }
  }
  SetOverlay(item, a.answered ? 0 : kOverlayNoAnswer);
  // Ports just added follow their host in the list, so with COM pings on, the next step already
  // reaches them.
  ++m_pingPos;
  m_pingTimer.start(kPingStepMs);
}
