#include "core/K7Commands.h"

#include <algorithm>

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
