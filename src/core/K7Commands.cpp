/*
 * Keeps handlers and update rules in one list sorted by priority; Execute and Update both walk it
 * through Matching, which skips entries whose owner is gone. Add, Remove and a handled Execute
 * emit UpdateRequested, so windows can refresh their commands. The tip functions turn the state
 * from an update pass into text and look back into the map to tell a missing handler from other
 * reasons.
 */
#include "core/K7Commands.h"

#include "core/K7CommandIds.h"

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
constexpr int kChangingCommands[] = {
    kCmdSend,   kCmdApply,   kCmdDelete,   kCmdAutoName,       kCmdCut,          kCmdPaste,        kCmdImport,
    kCmdNewFolder, kCmdNewK7, kCmdNewK7x,  kCmdNewMaterial,    kCmdNewGasAlias,  kCmdNewElement,   kCmdUndo,
    kCmdRedo,   kCmdBackup,  kCmdRestore,  kCmdFirmwareUpdate, kCmdSendDataFile, kCmdMarkUnchanged};

// The prompt's string id of a command id.
unsigned TipId(int id) {
  // Ids of a run-time range have no prompt of their own: 33005 maps to 33000, 34903 to 34900. The
  // range's first id falls through to the last return with the same result.
  if (id > kCmdLanguageFirst && id <= kCmdLanguageLast) return kCmdLanguageFirst;  // languages
  if (id >= kCmdFirstLogJob && id <= kCmdLastLogJob) return kCmdFirstLogJob;  // log jobs
  if (id > kCmdOffline && id <= kCmdLastCom) return kCmdOffline;  // COM ports of a host
  return unsigned(id);
}

unsigned OwnReason(int id) {
  switch (id) {
    case kCmdUndo: return kIdsReasonNothingToUndo;
    case kCmdRedo: return kIdsReasonNothingToRedo;
    case kCmdApply: return kIdsReasonNoChanges;
    case kCmdPaste: return kIdsReasonNothingToPaste;
    case kCmdMarkUnchanged: return kIdsReasonNoChangeMarks;
    case kCmdDisconnect: return kIdsReasonSelectHost;
    case kCmdReceive: case kCmdSend: case kCmdContinuous: return kIdsReasonSelectOnline;
    case kCmdLogOptions: case kCmdNoLogJobs: case kCmdAllLogJobs: return kIdsReasonLogJobsLocked;
    default: return kIdsReasonSelection;
  }
}

}  // namespace

int CCommandMap::Add(int firstId, int lastId, int priority, QObject* owner, CmdHandler handler,
                     CmdUpdateRule update) {
  const int token = m_nextToken++;
  Entry e{token, firstId, lastId, priority, owner != nullptr, owner, std::move(handler),
          std::move(update)};
  // Inserting before the first lower priority keeps equal ones in the order they were added: a new
  // 200 in 300, 200, 100 becomes the third entry.
  const auto pos = std::find_if(m_entries.begin(), m_entries.end(),
                                [&](const Entry& x) { return x.priority < priority; });
  m_entries.insert(pos, std::move(e));
  Q_EMIT UpdateRequested();
  return token;
}

// An unknown token removes nothing, but the signal is emitted all the same.
void CCommandMap::Remove(int token) {
  std::erase_if(m_entries, [&](const Entry& e) { return e.token == token; });
  Q_EMIT UpdateRequested();
}

// The pointers lead into m_entries, so they hold only until the next Add or Remove.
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
  // Handlers that answer false pass the command on to the next lower priority. A copied handler
  // still runs if an earlier one has just removed its entry.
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
      // Each rule gets a fresh probe, so whatever a rule changes before it answers false is
      // dropped.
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
  // The first reason found wins: the rule's own, then a missing handler, then read-only mode, and
  // last the fallback of OwnReason, which covers every id.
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
