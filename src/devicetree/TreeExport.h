#pragma once
// Export of tree items into files: the binary forms the import reads back (a folder as a pool
// file, a part as a tagged file with tag 2, the gas list as a tagged file with tag 3) and the
// device export (a one-device pool, or the device's data and parts as HTML, text or CSV).
#include "devicetree/CTree.h"

#include <QString>

class CK7DeviceTree;

enum class ExportFormat { Binary = 1, Html = 2, Text = 3, Csv = 4 };

// Binary export of a device folder, part folder, part item or the gas-list root. False for
// any other item, a preset item or a failed write.
bool ExportBinary(CK7DeviceTree& tree, TreeHandle node, const QString& path);

// Export of a device item (with its parts). Binary: a device pool file holding that device.
// HTML, text, CSV: false when the file cannot be created or written.
bool ExportDeviceData(CK7DeviceTree& tree, TreeHandle device, const QString& path, ExportFormat format);

// Caption of a part in the device export: "G%dP%02d" (groups on) or "Seam %04d".
QString ExportPartCaption(unsigned block, unsigned group, unsigned part, bool useGroups);
