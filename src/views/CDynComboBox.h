#pragma once
// The in-place choice list: opens dropped down over the cell; a new choice is previewed at
// once, and closing the drop-down ends the edit (accepted when the choice differs from the
// one at opening, else cancelled). A click on a list of one or two choices does not open it
// but takes the next choice.
#include "views/CDynEdit.h"

#include <QComboBox>

class CDynComboBox : public QComboBox {
  Q_OBJECT

 public:
  CDynComboBox(DynCtrlDesc* desc, IDynCtrlSink* sink, QWidget* parent);

  void FinishFromOutside();
  bool IsFinished() const { return DynIsFinished(*m_desc); }
  int OpeningSelection() const { return m_opening; }

  void hidePopup() override;

 protected:
  bool event(QEvent* e) override;
  void keyPressEvent(QKeyEvent* e) override;
  void mousePressEvent(QMouseEvent* e) override;
  void focusOutEvent(QFocusEvent* e) override;

 private:
  void OnSelection(int index);
  void OnEnter();
  void OnEscape();
  void PostEnter();

  DynCtrlDesc* m_desc;
  IDynCtrlSink* m_sink;
  int m_opening = -1;
};
