#pragma once
// Commands are data. Every menu item, toolbar button and accelerator of the program carries a
// command id; what a command does and when it is enabled or checked is looked up here. Any
// library may attach a handler and an update rule to an id (or an id range) at any time, so a
// command whose work is built later stands in its menu, disabled, until its owner attaches to
// it. Handlers run on the GUI thread.
//
// Routing: the entries of an id are tried from the highest priority down (the device-tree
// container before the main frame before the application object, as the classic command
// routing did); the first handler that answers true has handled the command. The update pass
// likewise asks the rules from the highest priority down; the first rule that answers true
// sets the state. A command with a handler but no rule that answers is enabled; a command
// without any handler is disabled.
#include <QObject>
#include <QPointer>

#include <functional>
#include <vector>

// Priorities of the classic routing chain.
inline constexpr int kCmdPriorityApp = 100;
inline constexpr int kCmdPriorityFrame = 200;
inline constexpr int kCmdPriorityContainer = 300;
// The window with the keyboard focus (a list window's own Copy, Cut and Delete).
inline constexpr int kCmdPriorityFocus = 400;

// The state an update rule sets for one command.
struct CCmdUI {
  int id = 0;
  bool enabled = true;
  bool checked = false;
  bool checkable = false;  // set by the rule when the item shows a check mark
  unsigned reasonId = 0;   // disabled: a string that says why (0: CommandStatusTip finds one)
};

using CmdHandler = std::function<bool(int id)>;        // true: handled
using CmdUpdateRule = std::function<bool(CCmdUI& ui)>;  // true: state set

class CCommandMap : public QObject {
  Q_OBJECT

 public:
  // Attaches a handler and/or an update rule to the ids first..last. With an owner the entry
  // goes away with the owner. Returns a token for Remove.
  int Add(int firstId, int lastId, int priority, QObject* owner, CmdHandler handler,
          CmdUpdateRule update = {});
  int Add(int id, int priority, QObject* owner, CmdHandler handler, CmdUpdateRule update = {}) {
    return Add(id, id, priority, owner, std::move(handler), std::move(update));
  }
  void Remove(int token);

  // Runs the command; false when no handler took it.
  bool Execute(int id);
  // The command's current state (disabled when no handler is attached).
  CCmdUI Update(int id) const;
  bool HasHandler(int id) const;

  // Tells every window that shows commands to run its update pass (a state the rules read
  // has changed: selection, read-only mode, connection, bars).
  void RequestUpdate() { Q_EMIT UpdateRequested(); }

 Q_SIGNALS:
  void UpdateRequested();

 private:
  struct Entry {
    int token;
    int first, last, priority;
    bool hasOwner;
    QPointer<QObject> owner;
    CmdHandler handler;
    CmdUpdateRule update;
    bool Live() const { return !hasOwner || owner; }
  };
  std::vector<const Entry*> Matching(int id) const;

  std::vector<Entry> m_entries;  // sorted by priority, highest first; stable for equal ones
  int m_nextToken = 1;
};

// The process's command map.
CCommandMap& K7Commands();

class QAction;

// The status-bar prompt of a command: the string of the command's id (ids of a run-time range,
// languages, COM ports, log jobs, share the range's first id), followed, while the command is
// disabled, by why: the rule's reason, read only mode for the commands that change something,
// a command without a handler, or a reason of the command's own.
QString CommandStatusTip(int id, const CCmdUI& ui);
// Sets a menu action's status tip from the command's state; a disabled action also gets the
// reason as its tool tip, which menus show where the status bar does not reach.
void ApplyCommandTips(QAction* action, int id, const CCmdUI& ui);
