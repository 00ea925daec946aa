#pragma once
// The main frame's command table, menu 1000 and toolbar: data from which the frame builds its
// QActions ("cmd_<id>"), menus, toolbar buttons and accelerators.
#include <QKeySequence>
#include <QList>
#include <QString>

#include <vector>

namespace mainframe {

// Command ids of the frame and its menus.
enum : int {
  kCmdCancel = 2,
  kCmdLanguagePlaceholder = 33000,
  kCmdConnect = 34000,
  kCmdDisconnect = 34001,
  kCmdSecurity = 34009,
  kCmdFilesAndGroups = 34016,
  kCmdSeamNumber = 34017,
  kCmdRepairShop = 34018,
  kCmdAutoBackup = 34019,
  kCmdFontPlus = 34828,
  kCmdFontMinus = 34830,
  kCmdNewMaterial = 34831,
  kCmdNewK7 = 34832,
  kCmdNewK7x = 34833,
  kCmdNewElement = 34834,
  kCmdNewGasAlias = 34838,
  kCmdReceive = 34841,
  kCmdSend = 34842,
  kCmdDelete = 34843,
  kCmdAutoName = 34844,
  kCmdApply = 34853,
  kCmdDeleteAlarms = 34854,
  kCmdContinuous = 34858,
  kCmdSaveGraphics = 34859,
  kCmdImport = 34860,
  kCmdSplitMeasurements = 34873,
  kCmdRefresh = 34876,
  kCmdMetric = 34879,
  kCmdImperial = 34880,
  kCmdHomePage = 34883,
  kCmdCheckUpdates = 34886,
  kCmdFerloInfo = 34892,
  kCmdViewLogs = 34897,
  kCmdRefreshAll = 34899,
  kCmdReadOnly = 40001,
  kCmdExport = 40002,
  kCmdPrint = 40003,
  kCmdNewFolder = 40007,
  kCmdCopy = 57634,
  kCmdCut = 57635,
  kCmdPaste = 57637,
  kCmdUndo = 57643,
  kCmdRedo = 57644,
  kCmdAbout = 57664,
  kCmdExit = 57665,
  kCmdHelpContents = 57667,
  kCmdContextHelp = 57669,
  kCmdHelp = 57670,
  kCmdDefaultHelp = 57671,
  kCmdToolBar = 59392,
  kCmdStatusBar = 59393,
};

// One command: its menu text ('&' marks the mnemonic), the accelerators that run it (the
// first is shown in the menu), and its toolbar image (-1: none).
struct Command {
  int id;
  QString text;
  QList<QKeySequence> keys;
  int image = -1;
};
const std::vector<Command>& Commands();
const Command* FindCommand(int id);

// Menu 1000 as a tree: an item is a command, a separator (id 0) or a popup (id -1 with
// children).
struct MenuItem {
  int id;  // > 0 command, 0 separator, -1 popup
  QString text;
  std::vector<MenuItem> children;
  QString objectName;  // popups: how tests find them
};
const std::vector<MenuItem>& MainMenu();

// The toolbar: command id (0: separator), label text id, image index.
struct ToolButton {
  int id;
  unsigned textId;
  int image;
};
const std::vector<ToolButton>& ToolBarButtons();

// The accelerator table: (key, command id).
std::vector<std::pair<QKeySequence, int>> Accelerators();

}  // namespace mainframe
