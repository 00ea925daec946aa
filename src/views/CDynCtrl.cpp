/*
 * Opens one of three controls for a cell, forwards edit commands to it and closes it again. Create
 * fills m_window and the pointer of the matching kind, and the edit operations work through
 * m_edit, which stays null for a list. Destroy first lets the control write its result and then
 * clears the pointers, after which Create can be called again. The description is kept by pointer
 * and written on closing, so it must outlive the open control.
 */
#include "views/CDynCtrl.h"

#include "views/CDynComboBox.h"
#include "views/CDynSpin.h"

#include <QApplication>

// A virtual call from a destructor reaches this class's own Destroy, not an override in a derived
// class.
CDynCtrl::~CDynCtrl() { Destroy(); }

bool CDynCtrl::Create(QWidget* parent, IDynCtrlSink* sink, int id, DynCtrlDesc* desc) {
  if (!parent || !desc || m_window) return false;
  m_desc = desc;
  m_parent = parent;
  m_kind = desc->editorKind & 0xF;
  const bool withRect = DynMask(*desc) & 0x40;
  switch (m_kind) {
    case kDynText: {
      auto* edit = new CDynEdit(desc, sink, parent);
      edit->setObjectName(QStringLiteral("editor%1").arg(id));
      if (withRect) edit->setGeometry(desc->rect);
      m_edit = edit;
      m_window = edit;
      break;
    }
    case kDynSpin: {
      auto* spin = new CDynSpin(desc, sink, id, parent);
      m_spin = spin;
      m_edit = spin->Edit();
      m_window = spin;
      break;
    }
    case kDynList: {
      auto* list = new CDynComboBox(desc, sink, parent);
      list->setObjectName(QStringLiteral("editor%1").arg(id));
      if (withRect) {
        // Room on the right for the drop-down arrow.
        QRect r = desc->rect;
        r.setRight(r.right() + 16);
        list->setGeometry(r);
      }
      m_list = list;
      m_window = list;
      break;
    }
    default:
      return false;
  }
  m_window->show();
  return true;
}

bool CDynCtrl::Destroy() {
  if (!m_window) return false;
  // The spinner is tested first because its inner edit is also in m_edit. Ending comes before the
  // focus moves and the list closes: both events would otherwise queue an OnEnter, which the
  // finished bit now prevents.
  if (m_spin) m_spin->FinishFromOutside();
  else if (m_edit) m_edit->FinishFromOutside();
  else if (m_list) m_list->FinishFromOutside();
  QWidget* focus = QApplication::focusWidget();
  if (focus && (focus == m_window || m_window->isAncestorOf(focus)) && m_parent) m_parent->setFocus();
  if (m_list) m_list->hidePopup();
  m_window->hide();
  // Deleted later: this may run inside one of the control's own handlers (Tab).
  m_window->deleteLater();
  m_window = nullptr;
  m_edit = nullptr;
  m_spin = nullptr;
  m_list = nullptr;
  return true;
}

QLineEdit* CDynCtrl::EditControl() const { return m_edit.data(); }

QWidget* CDynCtrl::FocusTarget() const {
  if (m_edit) return m_edit.data();
  return m_window.data();
}

bool CDynCtrl::CanUndo() const { return m_edit && m_edit->isUndoAvailable(); }

bool CDynCtrl::Undo() {
  if (!m_edit || !m_edit->isUndoAvailable()) return false;
  m_edit->undo();
  return true;
}

void CDynCtrl::Copy() {
  if (m_edit) m_edit->copy();
}
void CDynCtrl::Cut() {
  if (m_edit) m_edit->cut();
}
void CDynCtrl::Paste() {
  if (m_edit) m_edit->paste();
}
void CDynCtrl::Clear() {
  if (m_edit) m_edit->del();
}

uint32_t CDynCtrl::GetSel() const {
  if (!m_edit) return 0;
  int start = m_edit->cursorPosition(), end = start;
  if (m_edit->hasSelectedText()) {
    start = m_edit->selectionStart();
    end = m_edit->selectionEnd();
  }
  // A selection from 2 to 5 gives 0x00050002; without a selection both halves hold the caret
  // position.
  return (uint32_t(start) & 0xFFFF) | (uint32_t(end) << 16);
}

bool CDynCtrl::HasSelection() const { return m_edit && m_edit->hasSelectedText(); }

void CDynCtrl::ReplaceSel(const QString& text, bool canUndo) {
  if (!m_edit) return;
  if (canUndo) {
    m_edit->insert(text);
  } else {
    QString t = m_edit->text();
    const int at = m_edit->hasSelectedText() ? m_edit->selectionStart() : m_edit->cursorPosition();
    const int n = m_edit->hasSelectedText() ? int(m_edit->selectedText().size()) : 0;
    t.replace(at, n, text);
    m_edit->setText(t);
    // setText clears the modified flag, and CDynEdit::OnEnter would then treat the replaced text
    // as a cancelled edit. It also empties the undo history, which is why this branch is the one
    // that cannot be undone.
    m_edit->setModified(true);
  }
}

void CDynCtrl::SetSel(int start, int end, bool noScroll) {
  if (!m_edit) return;
  const int len = int(m_edit->text().size());
  // A negative end means the end of the text, so 0 and -1 select everything.
  if (end < 0 || end > len) end = len;
  start = std::clamp(start, 0, len);
  // A line edit always keeps its caret in view; noScroll has nothing to hold back here.
  (void)noScroll;
  m_edit->setSelection(start, end - start);
}
