#pragma once
// What the results of the port channels change in the device tree: finished controller tasks,
// network-scan answers, measured seams and the pages of a controller read as they come in.
// Each function changes the tree through CTreeOps (so the view hears of every insert, change
// and deletion) and returns, in order, what the window that shows the tree must do then:
// select, expand, ask, tell, log. A result for a node deleted while its task ran changes
// nothing. GUI thread only, and only while the tree is not busy (a result that arrives during
// a walk or a label edit waits for its end).
#include "core/CLogFile.h"
#include "devicecomm/DeviceImage.h"
#include "devicetree/CTree.h"

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <span>
#include <vector>

class CK7DeviceTree;
class CTreeOps;
struct ComTask;

struct TreeAction {
  enum class Kind {
    Log,                     // `text` into the Activity Protocol as `type` (and a status pane)
    Failed,                  // a task on `node` failed: unless the user cancelled that read,
                             // `text` is logged as Log does (empty: nothing); `detail` the path
    Select,                  // select `node` and show its view
    Expand,                  // open the branch of `node`
    ResolveName,             // new `node` may bear a sibling's name: ask; Rename opens a label edit
    ReshowIfSelected,        // `node` changed: its view is built again when it is the selection
    ShowAlarmsIfSelected,    // a selected alarm item shows its list again
    ShowMeasuresIfSelected,  // a selected measurement item shows its seams again
    MarkChanges,             // later: the change marks and overlays of `node`
    OldSoftwareWarning,      // data made by the old-generation software came in
    FirmwareRestartNote,     // the new firmware runs once the controller restarts
    Warn,                    // a warning box with `text`
    PortInitialised,         // port `node` opened in protocol kind `value` (0: it did not open)
    Rescan,                  // later: the port `node` is initialised again
    FerloSent,               // the Ferlo transfer is over: its stand-by ends
    StoreScanMask,           // the scan mask `text` of port `node` goes into the settings
  };
  enum class Status { None, Info, Error };

  Kind kind = Kind::Log;
  TreeHandle node = TREE_NONE;
  QString text;
  QString detail;
  LogType type = LogType::Msg;
  Status status = Status::None;  // Log and Failed: the text also goes into the status bar
  unsigned pane = 0;             // with these status-bar flags
  int value = 0;
};
using TreeActions = std::vector<TreeAction>;

// A finished task of a port's channel. `selected` is the tree's selection as the result came.
TreeActions ApplyTaskResult(CTreeOps& ops, const ComTask& task, TreeHandle selected);

// A network-scan answer (`state` kScanIdentified, kScanNotFound or kScanOver) with the 279-byte
// scan job; false when the job is dropped (short, or its port is gone).
bool ApplyScanResult(CTreeOps& ops, int state, const QByteArray& job, TreeActions* out);

// A measured seam (Pro2SeamBlock) for the measurement node: appended to its controller's list.
// False when it is dropped (shorter than its count says, or the node has no controller).
bool ApplyMeasuredSeam(CK7DeviceTree& tree, TreeHandle node, const QByteArray& seam, TreeActions* out);

// The first page header of a controller being read names its node; true when the name changed.
bool ApplyDeviceHeader(CTreeOps& ops, TreeHandle node, const QByteArray& header);
// A page read so far (32 blocks: the group header and its 31 parts) goes below the controller
// being read as a busy group with its parts; the group node, TREE_NONE when it was not shown.
TreeHandle ApplyDevicePage(CTreeOps& ops, TreeHandle node, int program, int group, const QByteArray& blocks);

// Whether a part present in one of the first four groups of the image carries a record without
// the current generation's mark (bit 7 of byte 175).
bool HasOldSoftwareParts(std::span<const std::uint8_t, DeviceImage::kSize> image);
// Why a whole-controller write was refused before its first block: the result's text and the
// refused part's title ("G4P01").
QString WriteRefusalReason(const ComTask& task);
