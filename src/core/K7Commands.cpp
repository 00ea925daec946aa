#include "core/K7Commands.h"

#include "core/K7Draw.h"
#include "core/K7Strings.h"

#include <QAction>

#include <algorithm>

namespace {

// Reasons a command is greyed.
constexpr unsigned kIdsReasonReadOnly = 64720;
constexpr unsigned kIdsReasonNoHandler = 64721;
constexpr unsigned kIdsReasonNothingToUndo = 64722;
constexpr unsigned kIdsReasonNothingToRedo = 64723;
constexpr unsigned kIdsReasonNoChanges = 64724;
constexpr unsigned kIdsReasonNothingToPaste = 64725;
constexpr unsigned kIdsReasonNoChangeMarks = 64726;
constexpr unsigned kIdsReasonSelectHost = 64727;
constexpr unsigned kIdsReasonSelectOnline = 64728;
constexpr unsigned kIdsReasonSelection = 64729;
constexpr unsigned kIdsReasonLogJobsLocked = 64730;

// The commands that change the tree or a controller: read only mode greys them.
constexpr int kChangingCommands[] = {34842, 34853, 34843, 34844, 57635, 57637, 34860, 40007, 34832, 34833,
                                     34831, 34838, 34834, 57643, 57644, 34884, 34885, 34010, 34868, 34871};

// The prompt's string id of a command id.
unsigned TipId(int id) {
  if (id > 33000 && id <= 33099) return 33000;  // languages
  if (id >= 33103 && id <= 33202) return 33103;  // log jobs
  if (id > 34900 && id <= 34999) return 34900;  // COM ports of a host
  return unsigned(id);
}

unsigned OwnReason(int id) {
  switch (id) {
    case 57643: return kIdsReasonNothingToUndo;
    case 57644: return kIdsReasonNothingToRedo;
    case 34853: return kIdsReasonNoChanges;
    case 57637: return kIdsReasonNothingToPaste;
    case 34871: return kIdsReasonNoChangeMarks;
    case 34001: return kIdsReasonSelectHost;
    case 34841: case 34842: case 34858: return kIdsReasonSelectOnline;
    case 34895: case 33101: case 33102: return kIdsReasonLogJobsLocked;
    default: return kIdsReasonSelection;
  }
}

}  // namespace

int CCommandMap::Add(int firstId, int lastId, int priority, QObject* owner, CmdHandler handler,
                     CmdUpdateRule update) {
  const int token = m_nextToken++;
  Entry e{token, firstId, lastId, priority, owner != nullptr, owner, std::move(handler),
          std::move(update)};
  const auto pos = std::find_if(m_entries.begin(), m_entries.end(),
                                [&](const Entry& x) { return x.priority < priority; });
  m_entries.insert(pos, std::move(e));
  Q_EMIT UpdateRequested();
  return token;
}

void CCommandMap::Remove(int token) {
  std::erase_if(m_entries, [&](const Entry& e) { return e.token == token; });
  Q_EMIT UpdateRequested();
}

std::vector<const CCommandMap::Entry*> CCommandMap::Matching(int id) const {
  std::vector<const Entry*> out;
  for (const Entry& e : m_entries)
    if (id >= e.first && id <= e.last && e.Live()) out.push_back(&e);
  return out;
}

bool CCommandMap::Execute(int id) {
  // Copies: a handler may add or remove entries (a dialog attaching its own commands).
  std::vector<CmdHandler> handlers;
  for (const Entry* e : Matching(id))
    if (e->handler) handlers.push_back(e->handler);
  for (const CmdHandler& h : handlers)
    if (h(id)) {
      Q_EMIT UpdateRequested();
      return true;
    }
  return false;
}

CCmdUI CCommandMap::Update(int id) const {
  CCmdUI ui;
  ui.id = id;
  bool handled = false;
  for (const Entry* e : Matching(id)) {
    if (e->handler) handled = true;
    if (e->update) {
      CCmdUI probe;
      probe.id = id;
      if (e->update(probe)) return probe;
    }
  }
  ui.enabled = handled;
  return ui;
}

bool CCommandMap::HasHandler(int id) const {
  for (const Entry* e : Matching(id))
    if (e->handler) return true;
  return false;
}

CCommandMap& K7Commands() {
  static CCommandMap* map = new CCommandMap;  // lives until exit; windows may outlive statics
  return *map;
}

QString CommandStatusTip(int id, const CCmdUI& ui) {
  QString tip = LoadK7String(TipId(id));
  if (ui.enabled) return tip;
  unsigned reason = ui.reasonId;
  if (reason == 0 && !K7Commands().HasHandler(id)) reason = kIdsReasonNoHandler;
  if (reason == 0 && GetReadOnlyMode() && std::ranges::find(kChangingCommands, id) != std::end(kChangingCommands))
    reason = kIdsReasonReadOnly;
  if (reason == 0) reason = OwnReason(id);
  const QString why = LoadK7String(reason);
  if (tip.isEmpty()) return why;
  return tip + QStringLiteral(". ") + why;
}

void ApplyCommandTips(QAction* action, int id, const CCmdUI& ui) {
  if (!action) return;
  const QString tip = CommandStatusTip(id, ui);
  action->setStatusTip(tip);
  // Menus show an explicit tool tip only; an enabled item needs none.
  action->setToolTip(ui.enabled ? QString() : tip);
}
