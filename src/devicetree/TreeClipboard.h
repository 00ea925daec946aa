#pragma once
// The device tree's clipboard: a whole controller as one DeviceImage under the format
// "K7TOOL_K7X_CLIPBOARD_FORMAT", a single part as its 256-byte record under the part editor's
// format (partdata/PartClipboard.h). Both are carried between processes by the system
// clipboard; a block of another size than its format's is refused, whoever put it there.
#include "devicetree/TreeOps.h"

#include <QByteArray>

#include <optional>

extern const char kDeviceClipboardFormat[];

bool PutDeviceOnClipboard(const QByteArray& image);
// The image when the clipboard holds exactly DeviceImage::kSize bytes under the device format.
std::optional<QByteArray> DeviceFromClipboard();
bool ClipboardHasDevice();
// The part record when the part format holds exactly 256 bytes.
std::optional<QByteArray> ExactPartFromClipboard();

// String ids of the clipboard's own questions and refusals.
inline constexpr unsigned kIdsPasteOnline = 62220;     // asks before an online controller is written
inline constexpr unsigned kIdsClipboardBad = 62221;    // a block of the wrong size

// Copy, cut and paste of the selected tree item.
class CTreeClipboard {
 public:
  explicit CTreeClipboard(CTreeOps& ops) : m_ops(ops) {}

  bool CanCopy(TreeHandle selection) const;
  bool CanCut(TreeHandle selection) const;
  bool CanPaste(TreeHandle selection) const;
  bool Copy(TreeHandle selection);
  bool Cut(TreeHandle selection);
  // The new node through *pasted. A paste that writes to a controller on a port asks first.
  bool Paste(TreeHandle selection, TreeHandle* pasted = nullptr);

 private:
  bool PasteDevice(TreeHandle selection, QByteArray image, TreeHandle* pasted);
  bool PastePart(TreeHandle selection, const QByteArray& record, TreeHandle* pasted);
  bool AskOnline(TreeHandle target);

  CTreeOps& m_ops;
};
