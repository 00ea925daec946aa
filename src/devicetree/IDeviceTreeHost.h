#pragma once
// What the device tree's data needs from the window that shows it: the part editor's live
// record, the file-error and question dialogs, progress in the status bar, the application
// log, and the few settings only the window knows. The container window implements it; tests
// answer it directly. Every method has a harmless default so a host overrides only what it has.
#include "core/CFileObject.h"
#include "core/CFileOpDlg.h"
#include "core/CLogFile.h"
#include "devicetree/CTree.h"

#include <QString>

#include <array>
#include <cstdint>
#include <functional>

class ComChannel;

class IDeviceTreeHost {
 public:
  virtual ~IDeviceTreeHost() = default;

  // The record the part editor currently shows for `node`, with its kind byte; false when the
  // editor shows another node (or nothing).
  virtual bool GetEditorRecord(TreeHandle /*node*/, std::array<std::uint8_t, 256>* /*record*/) { return false; }

  // File-error dialog after a failed load (2 Retry, 1 Ignore, 3 Backup) or save (2 Retry).
  virtual int AskFileLoadError(const CFileException& error) { return ::AskFileLoadError(error, nullptr, false); }
  virtual int AskFileSaveError(const CFileException& error) { return ::AskFileSaveError(error, nullptr); }
  // A message box with an OK button (string id), and a Yes/No question (true for Yes).
  virtual void ShowMessage(unsigned /*stringId*/) {}
  virtual bool AskYesNo(unsigned /*stringId*/) { return false; }
  // Status-bar flash of a string id with an integer argument.
  virtual void FlashStatus(unsigned /*stringId*/, int /*arg*/) {}
  // Progress of a long read ("%d%%"); the host may let waiting events run.
  virtual void ShowProgress(const QString& /*text*/) {}
  // One line of the application log.
  virtual void WriteLog(LogType /*type*/, const QString& /*text*/) {}

  // Save-all: the selected item (TREE_NONE: none), the splitter position, the surveillance
  // files' backup copies.
  virtual TreeHandle SelectedItem() { return TREE_NONE; }
  virtual int SplitterPosition() { return -1; }
  virtual void BackupWatchFiles() {}

  // Read requests: whether the server logs on the COM port (then it flashes 62096 itself),
  // and the wait for a channel before continuous measuring.
  virtual bool IsPortLogging(TreeHandle /*portNode*/) { return false; }
  // Cancels the channel's background work and runs `then` once the channel has no queued
  // tasks: at once, or later from the event loop (nothing waits); before continuous
  // measuring starts.
  virtual void WhenChannelIdle(ComChannel* /*channel*/, std::function<void()> then) { then(); }
  // The tree item's image changed (busy marks); the view redraws it.
  virtual void ItemImageChanged(TreeHandle /*node*/) {}
  // A whole-device read put `fresh` in the place of `old` (already deleted); the view selects
  // it again when `old` was selected.
  virtual void ItemReplaced(TreeHandle /*old*/, TreeHandle /*fresh*/) {}
};
