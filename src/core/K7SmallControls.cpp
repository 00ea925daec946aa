/*
 * Lets small controls pass keys on to their surroundings. The combo box and the tab control offer
 * a key to CommonKeys first and give Qt only what it leaves. The list works the other way round:
 * Qt handles the key, then a copy is posted to the parent.
 */
#include "core/K7SmallControls.h"

#include "core/CK7ToolApp.h"
#include "core/K7CommandIds.h"
#include "core/K7Commands.h"
#include "core/K7Draw.h"
#include "core/K7SettingChange.h"

#include <QCoreApplication>
#include <QKeyEvent>

namespace {

// The parent learns about Esc through a posted key of its own.
void PostEscape(QWidget* w) {
  // Posted, not sent, so the parent acts after this control's key handler has returned, even if it
  // then closes the window. The event queue owns the new event.
  if (QWidget* p = w->parentWidget())
    QCoreApplication::postEvent(p, new QKeyEvent(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier));
}

// Tab and Esc and Delete as the list windows have them; true when handled.
bool CommonKeys(QWidget* w, QKeyEvent* e) {
  switch (e->key()) {
    case Qt::Key_Escape: PostEscape(w); return true;
    case Qt::Key_Delete: K7Commands().Execute(kCmdDelete); return true;
    default: return false;
  }
}
}  // namespace

CMyComboBox::CMyComboBox(QWidget* parent) : QComboBox(parent) { CreateFonts(); }

void CMyComboBox::CreateFonts() {
  setFont(CreateFaceFontHandle(K7App()->GetFontSize(), QStringLiteral("Lucida Sans Typewriter"), false));
}

bool CMyComboBox::event(QEvent* e) {
  if (e->type() == K7SettingChangeEvent()) {
    CreateFonts();
    // The new font changes the combo box's size hint, so the parent's geometry is announced as
    // changed too.
    if (parentWidget()) parentWidget()->updateGeometry();
    return true;
  }
  return QComboBox::event(e);
}

void CMyComboBox::keyPressEvent(QKeyEvent* e) {
  if (!CommonKeys(this, e)) QComboBox::keyPressEvent(e);
}

CMyListCtrl::CMyListCtrl(QWidget* parent) : QTreeWidget(parent) {
  setRootIsDecorated(false);
  setTabKeyNavigation(false);
}

void CMyListCtrl::keyPressEvent(QKeyEvent* e) {
  QTreeWidget::keyPressEvent(e);  // the list still handles the key
  if (QWidget* p = parentWidget())
    QCoreApplication::postEvent(p, new QKeyEvent(QEvent::KeyPress, e->key(), e->modifiers(), e->text()));
}

CMyTabCtrl::CMyTabCtrl(QWidget* parent) : QTabWidget(parent) {}

void CMyTabCtrl::keyPressEvent(QKeyEvent* e) {
  if (!CommonKeys(this, e)) QTabWidget::keyPressEvent(e);
}
