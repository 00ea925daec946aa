#pragma once
// One in-place editor of the part editor view: reads the cell's description, creates the
// matching control over the cell (CDynEdit kind 1, CDynSpin kind 2, CDynComboBox kind 4) and
// passes on the few edit operations the view's commands need. Not a widget itself.
//
// Every way an editor ends (Enter, Escape, Tab away, focus loss, the view closing it) writes
// the result into the description once: the finished bit stops every later writer.
#include "views/CDynEdit.h"

#include <QPointer>

class CDynSpin;
class CDynComboBox;

class CDynCtrl {
 public:
  static constexpr int kEditorId = 999;

  CDynCtrl() = default;
  virtual ~CDynCtrl();
  CDynCtrl(const CDynCtrl&) = delete;
  CDynCtrl& operator=(const CDynCtrl&) = delete;

  // Creates the control as a child of `parent` (object name "editor<id>"); false for a kind
  // other than 1, 2 and 4 (then no control exists).
  bool Create(QWidget* parent, IDynCtrlSink* sink, int id, DynCtrlDesc* desc);
  // Ends the control from outside (result state 2 unless it had ended already), takes it off
  // the screen and deletes it once control returns to the event loop. The focus, when the
  // control held it, goes to the parent first. False when nothing was open (a second call).
  virtual bool Destroy();

  int Kind() const { return m_kind; }
  QWidget* Window() const { return m_window; }
  // The edit of kind 1 or the inner edit of kind 2; null for a list.
  QLineEdit* EditControl() const;
  QWidget* FocusTarget() const;

  // Edit operations (nothing, 0 or false for a list).
  bool CanUndo() const;
  bool Undo();
  void Copy();
  void Cut();
  void Paste();
  void Clear();
  // Start in the low, end in the high 16 bits.
  uint32_t GetSel() const;
  bool HasSelection() const;
  // Replaces the selection (undoable when canUndo).
  void ReplaceSel(const QString& text, bool canUndo);
  void SetSel(int start, int end, bool noScroll = false);

 private:
  int m_kind = 0;
  DynCtrlDesc* m_desc = nullptr;
  QWidget* m_parent = nullptr;
  QPointer<QWidget> m_window;
  QPointer<CDynEdit> m_edit;
  QPointer<CDynSpin> m_spin;
  QPointer<CDynComboBox> m_list;
};
