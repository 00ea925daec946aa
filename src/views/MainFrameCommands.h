#pragma once
// The main frame's command table, menu 1000 and toolbar: data from which the frame builds its
// QActions ("cmd_<id>"), menus, toolbar buttons and accelerators.
#include "core/K7CommandIds.h"

#include <QKeySequence>
#include <QList>
#include <QString>

#include <vector>

namespace mainframe {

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
