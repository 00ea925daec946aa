/*
 * Runs the edit of one choice on the shared description. OnSelection stores and previews each new
 * choice, and the edit ends through OnEnter, OnEscape or FinishFromOutside, whichever comes first.
 * These three test the finished bit before they write, so a closing drop-down and a focus loss
 * that both queue OnEnter still report one end. FinishFromOutside does not tell the sink, since
 * the caller is the one closing the editor.
 */
#include "views/CDynComboBox.h"

#include <QAbstractItemView>
#include <QKeyEvent>
#include <QMouseEvent>

CDynComboBox::CDynComboBox(DynCtrlDesc* desc, IDynCtrlSink* sink, QWidget* parent)
    : QComboBox(parent), m_desc(desc), m_sink(sink) {
  if (DynMask(*desc) & 0x04) setFont(desc->font);
  QPalette pal = palette();
  if (DynMask(*desc) & 0x01) {
    pal.setColor(QPalette::Text, K7ColorToQColor(desc->textColor));
    pal.setColor(QPalette::ButtonText, K7ColorToQColor(desc->textColor));
  }
  if (DynMask(*desc) & 0x02) {
    pal.setColor(QPalette::Base, K7ColorToQColor(desc->backColor));
    pal.setColor(QPalette::Button, K7ColorToQColor(desc->backColor));
  }
  setPalette(pal);
  // One row more than there are choices, up to ten: 4 items give 5 rows, 12 give 10.
  const int rows = desc->items.isEmpty() ? 3 : std::min<int>(int(desc->items.size()) + 1, 10);
  setMaxVisibleItems(rows);
  if (DynMask(*desc) & kDynMaskValues) addItems(desc->items);
  m_opening = desc->selected;
  setCurrentIndex(desc->selected);
  // Connected only after the opening choice is set, so that opening the editor sends no preview.
  connect(this, &QComboBox::currentIndexChanged, this, &CDynComboBox::OnSelection);
}

void CDynComboBox::OnSelection(int index) {
  if (IsFinished() || index < 0 || index == m_desc->selected) return;
  m_desc->selected = index;
  if (m_sink) m_sink->DynPreview(index);
}

void CDynComboBox::PostEnter() {
  // Queued so that the running handler can return first; Qt drops the call if the widget is
  // deleted before it is delivered.
  QMetaObject::invokeMethod(this, [this] { OnEnter(); }, Qt::QueuedConnection);
}

void CDynComboBox::hidePopup() {
  QComboBox::hidePopup();
  // Closing the drop-down ends the edit once the pick has been taken.
  if (!IsFinished()) PostEnter();
}

void CDynComboBox::OnEnter() {
  if (IsFinished()) return;
  const int now = currentIndex();
  if (now != m_opening) {
    m_desc->selected = now;
    DynFinish(*m_desc, kDynAccepted);
  } else {
    DynFinish(*m_desc, kDynCancelled);
  }
  if (m_sink) m_sink->DynEnded();
}

void CDynComboBox::OnEscape() {
  if (IsFinished()) return;
  // OnSelection may have stored a previewed choice, so the opening one is put back.
  m_desc->selected = m_opening;
  DynFinish(*m_desc, kDynCancelled);
  if (m_sink) m_sink->DynEnded();
}

void CDynComboBox::FinishFromOutside() {
  if (IsFinished()) return;
  m_desc->selected = currentIndex();
  DynFinish(*m_desc, kDynClosedOutside);
}

bool CDynComboBox::event(QEvent* e) {
  return DynForwardTab(e, m_sink, IsFinished()) || QComboBox::event(e);
}

void CDynComboBox::keyPressEvent(QKeyEvent* e) {
  if (IsFinished()) return;
  switch (e->key()) {
    case Qt::Key_Return:
    case Qt::Key_Enter: OnEnter(); return;
    case Qt::Key_Escape: OnEscape(); return;
    default: QComboBox::keyPressEvent(e);
  }
}

void CDynComboBox::mousePressEvent(QMouseEvent* e) {
  if (e->button() == Qt::LeftButton && count() > 0 && count() <= 2 && !IsFinished()) {
    // With two choices 0 goes to 1 and 1 back to 0; no choice (-1) goes to 0.
    setCurrentIndex((currentIndex() + 1) % count());
    return;
  }
  QComboBox::mousePressEvent(e);
}

void CDynComboBox::focusOutEvent(QFocusEvent* e) {
  QComboBox::focusOutEvent(e);
  if (e->reason() == Qt::PopupFocusReason || IsFinished()) return;
  if (view() && view()->isVisible()) return;  // the drop-down has it
  PostEnter();
}
