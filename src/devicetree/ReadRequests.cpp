// Read requests for the controllers below a port: the whole device, its alarms, measurements
// and one part. Each queues a task on the port's channel and marks the item busy only once the
// channel took the task, so a refused request leaves the tree as it was.
#include "core/K7Draw.h"
#include "devicetree/HostPortRecords.h"
#include "devicecomm/ComProtocolKind.h"
#include "devicecomm/ComChannel.h"
#include "devicetree/CK7DeviceTree.h"

namespace {

constexpr unsigned kIdsAlarmsNotInPool = 62011;
constexpr int kImageBusy = 7;
constexpr std::uint32_t kBusySet = TreeFlag::kBusy;
constexpr std::uint32_t kBusyClear = TreeFlag::kDeletable | TreeFlag::kDraggable;

}  // namespace

bool CK7DeviceTree::PortAndAddress(TreeHandle node, TreeHandle* port, std::array<std::uint8_t, 3>* address,
                                   ComChannel** channel) const {
  if (node == 1 || !m_tree.IsValid(node)) return false;
  *port = FindAncestorWith(node, TreeFlag::kComPort);
  const auto record = m_tree.PayloadView(*port);
  if (record.size() != PortRecord::kSize) return false;
  *channel = m_channels.value(*port);
  if (!*channel || !GetDeviceAddress(FindAncestorWith(node, TreeFlag::kDevice), address)) return false;
  // Only the network kinds (3 and 4) address a station; every other port talks to the one
  // controller on the line.
  const std::uint8_t kind = CConstPortRecord(record).Kind();
  if (!ServesStations(kind)) (*address)[0] = 0;
  return true;
}

void CK7DeviceTree::MarkBusy(TreeHandle node, std::uint32_t bits) {
  ChangeItemFlags(node, bits, kBusyClear);
  SetImage(node, kImageBusy);
}

std::uint32_t CK7DeviceTree::RequestDeviceRead(TreeHandle node) {
  TreeHandle port;
  std::array<std::uint8_t, 3> address;
  ComChannel* channel = nullptr;
  const TreeHandle parent = m_tree.GetParentItem(node);
  if (parent == TREE_NONE || !PortAndAddress(node, &port, &address, &channel)) return 0;
  std::uint32_t flags = 0;
  std::array<std::uint8_t, DeviceSummary::kSize> summary;
  if (!GetDeviceSummary(node, summary, &flags)) return 0;

  // The empty controller is made first and the old one goes only when the channel took the
  // read: a refused read leaves the old subtree in place.
  const TreeHandle fresh = InsertPortDevice(parent, 0, kImageBusy, 0, summary.data() + 4);
  if (fresh == TREE_NONE) return 0;
  m_tree.SetItemFlags(fresh, flags);
  const std::uint32_t id = channel->QueueReadDevice(address.data(), true, fresh, 0);
  if (id == 0) {
    DeleteItem(fresh);
    return 0;
  }
  DeleteItem(node);
  ChangeItemFlags(fresh, TreeFlag::kIncomplete | TreeFlag::kBusy, kBusyClear);
  SortChildren(parent);
  m_host->ItemReplaced(node, fresh);
  return id;
}

std::uint32_t CK7DeviceTree::RequestAlarmRead(TreeHandle node) {
  TreeHandle port;
  std::array<std::uint8_t, 3> address;
  ComChannel* channel = nullptr;
  if (!PortAndAddress(node, &port, &address, &channel) || m_host->IsPortLogging(port)) return 0;
  std::array<std::uint8_t, 30> name;
  const bool twin = GetDeviceNameField(FindAncestorWith(node, TreeFlag::kDevice), &name) &&
                    FindPoolDeviceByName(TrimmedField(name)) != TREE_NONE;
  const bool deleteAfterRead =
      !GetReadOnlyMode() && m_deleteAlarms && (twin || m_host->AskYesNo(kIdsAlarmsNotInPool));
  const std::uint32_t id = channel->QueueReadAlarms(address.data(), true, node, deleteAfterRead);
  if (id != 0) MarkBusy(node, kBusySet);
  return id;
}

std::uint32_t CK7DeviceTree::RequestMeasureRead(TreeHandle node, bool continuous) {
  TreeHandle port;
  std::array<std::uint8_t, 3> address;
  ComChannel* channel = nullptr;
  if (!PortAndAddress(node, &port, &address, &channel) || m_host->IsPortLogging(port)) return 0;
  if (!continuous) return QueueMeasureRead(node, channel, address, false);
  // Continuous measuring starts on an idle channel: its background work is cancelled and the
  // read is queued when the host reports the channel idle (at once, or later). The node and
  // its channel are looked up again then: either may have gone meanwhile.
  auto id = std::make_shared<std::uint32_t>(kMeasureReadDeferred);
  m_host->WhenChannelIdle(channel, [this, node, id] {
    TreeHandle p;
    std::array<std::uint8_t, 3> a;
    ComChannel* c = nullptr;
    *id = PortAndAddress(node, &p, &a, &c) ? QueueMeasureRead(node, c, a, true) : 0;
  });
  return *id;
}

std::uint32_t CK7DeviceTree::QueueMeasureRead(TreeHandle node, ComChannel* channel,
                                              const std::array<std::uint8_t, 3>& address, bool continuous) {
  channel->SetContinuousMeasuring(continuous);
  const std::uint32_t id = channel->QueueContinuousMeasure(address.data(), true, node);
  if (id != 0) MarkBusy(node, kBusySet);
  return id;
}

std::uint32_t CK7DeviceTree::RequestPartRead(TreeHandle node, unsigned block, unsigned group, unsigned part) {
  TreeHandle port;
  std::array<std::uint8_t, 3> address;
  ComChannel* channel = nullptr;
  if (!PortAndAddress(node, &port, &address, &channel)) return 0;
  if (part == 0 && (!GetPartPosition(node, &part, &group, &block) || part == 0)) return 0;
  const std::uint32_t id = channel->QueueReadPart(int(block), int(group), int(part), address.data(), true, node);
  if (id != 0) MarkBusy(node, kBusySet);
  return id;
}

std::uint32_t CK7DeviceTree::RequestRead(TreeHandle node) {
  const std::uint32_t f = m_tree.GetItemFlags(node);
  if (f & TreeFlag::kDevice) return RequestDeviceRead(node);
  if (f & TreeFlag::kPart) return RequestPartRead(node);
  if (f & TreeFlag::kAlarmNode) return RequestAlarmRead(node);
  if (f & TreeFlag::kMeasureNode) return RequestMeasureRead(node, false);
  return 0;
}
