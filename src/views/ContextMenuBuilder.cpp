/*
 * Fills a menu by walking a list of item descriptions, skipping those whose port mask rules out
 * the current port and calling itself for popups. A command's text, state and tips are set once,
 * while the menu is filled; only its id is kept for the moment it is chosen.
 */
#include "views/ContextMenuBuilder.h"

#include "core/K7Commands.h"
#include "core/K7Strings.h"

#include <QMenu>

using mainframe::ContextItem;

namespace {

// Bit n of the mask stands for port kind n: kind 3 passes when bit 3 (value 8) is set. The range
// test keeps the shift defined, so kind -1 gets only items meant for all kinds.
bool Shown(const ContextItem& item, int portKind) {
  if (item.portKinds == mainframe::kAllPortKinds) return true;
  return portKind >= 0 && portKind < 32 && (item.portKinds & (std::uint32_t(1) << portKind));
}

void AddCommand(QMenu* menu, int id, const QString& text) {
  QAction* a = menu->addAction(text);
  a->setObjectName(QStringLiteral("cmd_%1").arg(id));
  const CCmdUI ui = K7Commands().Update(id);
  a->setEnabled(ui.enabled);
  // Checkable goes first, since Qt ignores setChecked on an action that is not checkable.
  a->setCheckable(ui.checkable);
  a->setChecked(ui.checkable && ui.checked);
  ApplyCommandTips(a, id, ui);
  QObject::connect(a, &QAction::triggered, menu, [id] { K7Commands().Execute(id); });
}

}  // namespace

void FillContextMenu(QMenu* menu, const std::vector<ContextItem>& items, int portKind,
                     const std::vector<std::pair<int, QString>>& hostComPorts) {
  menu->setToolTipsVisible(true);  // a greyed item says why
  // A separator waits for the next item that is shown, so that none leads, trails or doubles.
  bool separator = false;
  auto beforeItem = [&] {
    if (separator && !menu->isEmpty()) menu->addSeparator();
    separator = false;
  };
  for (const ContextItem& item : items) {
    if (!Shown(item, portKind)) continue;
    if (item.id == 0) {
      separator = true;
    } else if (item.id == mainframe::kContextHostComPorts) {
      for (const auto& [id, text] : hostComPorts) {
        beforeItem();
        AddCommand(menu, id, text);
      }
    } else if (item.id == mainframe::kContextPopup) {
      auto* sub = new QMenu(LoadK7String(item.textId), menu);
      sub->setObjectName(item.objectName);
      FillContextMenu(sub, item.children, portKind);
      // Dropped before beforeItem() runs, so a waiting separator stays pending for the next shown
      // item.
      if (sub->isEmpty()) {
        delete sub;
        continue;
      }
      beforeItem();
      menu->addMenu(sub)->setObjectName(item.objectName);
    } else {
      beforeItem();
      AddCommand(menu, item.id, item.textId ? LoadK7String(item.textId) : mainframe::CommandText(item.id));
    }
  }
}
