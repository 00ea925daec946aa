/*
 * Decides which tree items the transfer commands apply to and hands the transfers to the port's
 * channel. The Can functions and the queuing of controller transfers both read the item through
 * GetOnlineDevice, which combines the port record with the device summary. Backup, restore,
 * firmware update and K7p data files share ReplaceAndQueue and differ only in the channel call
 * they pass to it; a Ferlo data file goes straight to the channel. ReplaceAndQueue rechecks
 * read-only mode but not firmware code, device type or port kind, so the matching Can function has
 * to be asked first.
 */
#include "devicetree/DeviceFileCommands.h"
#include "devicetree/HostPortRecords.h"
#include "devicecomm/ComProtocolKind.h"

#include "core/K7Draw.h"
#include "core/K7Strings.h"
#include "core/K7Utilities.h"
#include "devicecomm/ComChannel.h"
#include "devicecomm/DeviceImage.h"
#include "devicetree/CK7DeviceTree.h"

#include <QDir>

#include <functional>

namespace {

constexpr int kImagePortDevice = 62;
constexpr int kImageBackup = 7;
constexpr std::uint32_t kBusySet = TreeFlag::kIncomplete | TreeFlag::kBusy;
constexpr std::uint32_t kBusyClear = TreeFlag::kDeletable | TreeFlag::kDraggable;


// Low byte first: the bytes 0x2C 0x01 give 44 + 256 = 300.
int U16(const std::uint8_t* p) { return int(p[0]) | int(p[1]) << 8; }

// The controller's address on its port's line; network ports (kinds 3 and 4) address a
// station, every other port the one controller on the line.
bool AddressOf(const CK7DeviceTree& tree, TreeHandle node, const OnlineDevice& dev, std::array<std::uint8_t, 3>* a) {
  if (!tree.GetDeviceAddress(node, a)) return false;
  if (!ServesStations(dev.portKind)) (*a)[0] = 0;
  return true;
}

// Replaces the controller by an empty port device once `queue` (given the new node) took the
// task: the fresh item is made first and deleted again when the channel refuses.
std::uint32_t ReplaceAndQueue(CK7DeviceTree& tree, TreeHandle node, int image,
                              const std::function<std::uint32_t(ComChannel*, const std::uint8_t*, TreeHandle)>& queue) {
  OnlineDevice dev;
  if (GetReadOnlyMode() || !GetOnlineDevice(tree, node, &dev)) return 0;
  ComChannel* channel = tree.ChannelOf(dev.port);
  std::array<std::uint8_t, 3> address;
  std::array<std::uint8_t, DeviceSummary::kSize> summary;
  // Whatever can be tested without changing the tree is tested before the insert, so these
  // failures need no undoing. The summary is a local copy and does not depend on the old node.
  if (!channel || !AddressOf(tree, node, dev, &address) || !tree.GetDeviceSummary(node, summary, nullptr, nullptr, true))
    return 0;
  const TreeHandle parent = tree.Tree().GetParentItem(node);
  const TreeHandle fresh = tree.InsertPortDevice(parent, 0, image, 0, summary.data() + DeviceSummary::kDeviceDataOffset);
  if (fresh == TREE_NONE) return 0;
  // The task carries the new node's handle, so that node has to exist before the channel is asked.
  // The address points into a local array and is valid only until this function returns.
  const std::uint32_t id = queue(channel, address.data(), fresh);
  if (id == 0) {
    tree.DeleteItem(fresh);
    return 0;
  }
  tree.DeleteItem(node);
  tree.ChangeItemFlags(fresh, kBusySet, kBusyClear);
  // The old node is already deleted here, so its handle serves only for comparison.
  tree.Host().ItemReplaced(node, fresh);
  return id;
}

}  // namespace

bool GetOnlineDevice(const CK7DeviceTree& tree, TreeHandle node, OnlineDevice* out) {
  const CTreeMgr& mgr = tree.Tree();
  const std::uint32_t flags = mgr.GetItemFlags(node);
  // The device bit alone is not enough, because pool devices carry it too; the kind bits must name
  // the ports.
  if (!(flags & TreeFlag::kDevice) || (flags & TreeFlag::kKindMask) != kKindPorts) return false;
  const TreeHandle port = tree.FindAncestorWith(node, TreeFlag::kComPort);
  const auto record = mgr.PayloadView(port);
  std::array<std::uint8_t, DeviceSummary::kSize> s;
  // Nothing is written to the result before this last check, so a false return leaves it as it
  // was.
  if (record.size() != PortRecord::kSize || !tree.GetDeviceSummary(node, s, nullptr, nullptr, true)) return false;
  out->port = port;
  out->portKind = CConstPortRecord(record).Kind();
  out->firmwareCode = U16(s.data() + DeviceSummary::kFirmwareCodeOffset);
  out->deviceType = char(s[DeviceSummary::kDeviceTypeOffset]);
  out->name = tree.Label(node);
  return true;
}

bool CanBackupOrRestore(const CK7DeviceTree& tree, TreeHandle node) {
  OnlineDevice dev;
  // GetOnlineDevice fills dev, so it must stay ahead of the tests on its fields.
  return !GetReadOnlyMode() && GetOnlineDevice(tree, node, &dev) && dev.firmwareCode != 0 &&
         KeepsBank8Block(dev.portKind);
}

bool CanFirmwareUpdate(const CK7DeviceTree& tree, TreeHandle node) {
  OnlineDevice dev;
  // Unlike backup and restore, this does not test the firmware code: a controller with code 0
  // still qualifies by its type.
  return !GetReadOnlyMode() && GetOnlineDevice(tree, node, &dev) &&
         (dev.deviceType == '7' || dev.deviceType == '8') && KeepsBank8Block(dev.portKind);
}

TreeHandle FerloPortOf(const CK7DeviceTree& tree, TreeHandle node) {
  const TreeHandle port = tree.FindAncestorWith(node, TreeFlag::kComPort);
  const auto record = tree.Tree().PayloadView(port);
  // The size test comes first, so the kind byte is read only from a full 19-byte record.
  return record.size() == PortRecord::kSize && CConstPortRecord(record).Kind() == kFerloPortKind ? port : TREE_NONE;
}

bool CanSendDataFile(const CK7DeviceTree& tree, TreeHandle node) {
  if (GetReadOnlyMode()) return false;
  // A Ferlo port is enough by itself; no controller has to be found.
  if (FerloPortOf(tree, node) != TREE_NONE) return true;
  OnlineDevice dev;
  return GetOnlineDevice(tree, node, &dev) && dev.firmwareCode != 0 && KeepsBank8Block(dev.portKind) &&
         dev.deviceType != '9' && dev.deviceType != 'y';
}

QString DefaultBackupFileName(const CK7DeviceTree& tree, TreeHandle node, const QString& folder) {
  QString name = tree.Label(node);
  MakeValidFileName(name);
  return QDir(folder).filePath(name + QLatin1Char('.') + LoadK7String(62057));
}

std::uint32_t QueueBackup(CK7DeviceTree& tree, TreeHandle node, const QString& file) {
  if (file.isEmpty()) return 0;
  // Capturing by reference is sound because ReplaceAndQueue calls the function before it returns.
  return ReplaceAndQueue(tree, node, kImageBackup, [&](ComChannel* ch, const std::uint8_t* address, TreeHandle fresh) {
    return ch->QueueReadDevice(address, true, fresh, 0, QVariant(file));
  });
}

std::uint32_t QueueRestore(CK7DeviceTree& tree, TreeHandle node, const QByteArray& deviceImage) {
  // An image of the wrong size, an empty one included, is refused before a node is inserted.
  if (std::size_t(deviceImage.size()) != DeviceImage::kSize) return 0;
  return ReplaceAndQueue(tree, node, kImagePortDevice,
                         [&](ComChannel* ch, const std::uint8_t* address, TreeHandle fresh) {
                           return ch->QueueWriteDevice(deviceImage, address, true, fresh, 0);
                         });
}

std::uint32_t QueueFirmwareUpdate(CK7DeviceTree& tree, TreeHandle node, const QByteArray& image1,
                                  const QByteArray& image2) {
  // The channel call takes no address, yet ReplaceAndQueue still queues nothing when none can be
  // found.
  return ReplaceAndQueue(tree, node, kImagePortDevice, [&](ComChannel* ch, const std::uint8_t*, TreeHandle fresh) {
    return ch->QueueFirmwareUpdate(image1, image2, true, fresh);
  });
}

std::uint32_t QueueK7pDataFile(CK7DeviceTree& tree, TreeHandle node, const QByteArray& buffer) {
  return ReplaceAndQueue(tree, node, kImagePortDevice, [&](ComChannel* ch, const std::uint8_t*, TreeHandle fresh) {
    return ch->QueueSendK7pDataFile(buffer, true, fresh);
  });
}

std::uint32_t QueueFerloDataFile(CK7DeviceTree& tree, TreeHandle portNode, const QByteArray& data, QVariant context) {
  if (GetReadOnlyMode()) return 0;
  // The node's own payload is read without climbing to an ancestor, so an item below the port must
  // first go through FerloPortOf.
  const auto record = tree.Tree().PayloadView(portNode);
  if (record.size() != PortRecord::kSize || CConstPortRecord(record).Kind() != kFerloPortKind) return 0;
  ComChannel* channel = tree.ChannelOf(portNode);
  return channel ? channel->QueueSendFerloDataFile(data, true, portNode, std::move(context)) : 0;
}
