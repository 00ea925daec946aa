#pragma once
// The tree side of the backup, restore, firmware-update and data-file commands: which items
// they apply to, the default backup file, and the queuing of the transfer for a controller
// below a port. The container asks for the file and runs the checks of DeviceFileChecks.h
// first; only a file that passed reaches these functions, so a refused file leaves the tree
// untouched. Each queue function replaces the controller by an empty port device marked busy
// (incomplete and busy, neither deletable nor draggable) once the channel took the task; when
// the channel refuses, the old item stays. The result arrives as the channel's TaskDone with
// the new node as the task's Node.
#include "devicetree/CTree.h"
#include "devicecomm/ComProtocolKind.h"

#include <QByteArray>
#include <QString>
#include <QVariant>

#include <cstdint>

class CK7DeviceTree;

// Port kinds of the controller's port (byte 10 of the port record).
inline constexpr int kFerloPortKind = kProtoNetwork;

struct OnlineDevice {
  TreeHandle port = TREE_NONE;
  int portKind = -1;
  int firmwareCode = 0;  // 0: no K7p
  char deviceType = 0;   // summary offset 255
  QString name;
};

// The controller below a port that `node` stands for; false for any other item.
bool GetOnlineDevice(const CK7DeviceTree& tree, TreeHandle node, OnlineDevice* out);

// Backup and restore: an online K7p on a port of kind 1, 5, 6 or 7, not in read-only mode.
bool CanBackupOrRestore(const CK7DeviceTree& tree, TreeHandle node);
// Firmware update: an online controller of device type '7' or '8' on such a port.
bool CanFirmwareUpdate(const CK7DeviceTree& tree, TreeHandle node);
// The Ferlo port (kind 4) that `node` is or lies below; TREE_NONE otherwise.
TreeHandle FerloPortOf(const CK7DeviceTree& tree, TreeHandle node);
// Sending a data file, not in read-only mode: to a Ferlo port, or to an online K7p on a port
// of kind 1, 5, 6 or 7 whose device type is neither '9' nor 'y'.
bool CanSendDataFile(const CK7DeviceTree& tree, TreeHandle node);

// "<folder>/<device name made a valid file name>.K7B".
QString DefaultBackupFileName(const CK7DeviceTree& tree, TreeHandle node, const QString& folder);

// Each returns the task id, 0 when nothing was queued (then the tree is unchanged).
// The backup's file name travels with the read as its context.
std::uint32_t QueueBackup(CK7DeviceTree& tree, TreeHandle node, const QString& file);
std::uint32_t QueueRestore(CK7DeviceTree& tree, TreeHandle node, const QByteArray& deviceImage);
std::uint32_t QueueFirmwareUpdate(CK7DeviceTree& tree, TreeHandle node, const QByteArray& image1,
                                  const QByteArray& image2);
std::uint32_t QueueK7pDataFile(CK7DeviceTree& tree, TreeHandle node, const QByteArray& buffer);
// For a Ferlo port node: the data goes to the Ferlo unit, the port item is not replaced.
// `context` comes back unchanged in the finished task (the stand-by dialog).
std::uint32_t QueueFerloDataFile(CK7DeviceTree& tree, TreeHandle portNode, const QByteArray& data,
                                 QVariant context = {});
