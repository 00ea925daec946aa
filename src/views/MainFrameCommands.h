#pragma once
// The commands as data: the main frame's command table, menu 1000, the toolbar, and the tree's
// context menus per kind of node. The frame builds its QActions ("cmd_<id>"), menus, toolbar
// buttons and accelerators from these tables; the container builds its context menus from
// ContextMenu(). Every text is a string id, so that a language module translates all of it.
#include "core/K7CommandIds.h"

#include <QKeySequence>
#include <QList>
#include <QString>

#include <cstdint>
#include <vector>

namespace mainframe {

// One command: its menu text ('&' marks the mnemonic, '\t' leads the keys shown; 0: no text),
// the accelerators that run it (the first is shown in the menu), and its toolbar image (-1:
// none).
struct Command {
  int id;
  unsigned textId;
  QList<QKeySequence> keys;
  int image = -1;
  QString Text() const;
};
const std::vector<Command>& Commands();
const Command* FindCommand(int id);
// The command's menu text in the current language; empty for a command without one.
QString CommandText(int id);

// Menu 1000 as a tree: an item is a command, a separator (id 0) or a popup (id -1 with
// children).
struct MenuItem {
  int id;           // > 0 command, 0 separator, -1 popup
  unsigned textId;  // popups: their title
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

// ---- Context menus of the device tree ---------------------------------------------------------

// The kinds of tree node that have a context menu of their own. Everything below the ports is
// online: the port itself, a controller on it, and the rest (parts, alarms, measurements).
enum class TreeMenu { Host, Port, OnlineDevice, Online, Device, Part, DeviceFolder, PartFolder, Other };

inline constexpr int kContextPopup = -1;         // a submenu of `children`
inline constexpr int kContextHostComPorts = -2;  // one item per COM port of the host, made at run time
inline constexpr std::uint32_t kAllPortKinds = ~std::uint32_t(0);

// An item of a context menu. Items of the online menus may be limited to ports of some
// protocol kinds (bit k: ComProtocolKind k); a node whose port record cannot be read shows
// only the unlimited ones. Separators collapse: none leads, trails or doubles.
struct ContextItem {
  int id;                                   // > 0 command, 0 separator, kContextPopup, kContextHostComPorts
  std::uint32_t portKinds = kAllPortKinds;  // where the item appears
  unsigned textId = 0;                      // 0: the command's own text; popups: their title
  std::vector<ContextItem> children;        // popups
  QString objectName = {};                  // popups: how tests find them
};
const std::vector<ContextItem>& ContextMenu(TreeMenu kind);

}  // namespace mainframe
