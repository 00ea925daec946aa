#pragma once
// Turns the items of a context menu (MainFrameCommands' ContextMenu) into QActions.
#include "views/MainFrameCommands.h"

#include <QString>

#include <utility>
#include <vector>

class QMenu;

// Fills `menu` with `items` for a node on a port of protocol kind `portKind` (-1: no port, or
// its record unreadable): one action "cmd_<id>" per command with its text and the state its
// update rule gives now, popups as submenus; choosing an item runs its command. `hostComPorts`
// are the (command id, text) items that stand for the host's COM ports.
void FillContextMenu(QMenu* menu, const std::vector<mainframe::ContextItem>& items, int portKind,
                     const std::vector<std::pair<int, QString>>& hostComPorts = {});
