#pragma once
// The in-place editor with an up/down spinner: a container that holds a CDynEdit and two
// arrow buttons on its right. The buttons keep no focus (the edit keeps it); holding one
// accelerates up to 20 units a step. The buttons work like a wrapping up/down control with the
// positions 0-100 starting at 50: a move of more than 20 positions is the wrap at an end and
// counts as one unit in the direction of travel.
#include "views/CDynEdit.h"

#include <QElapsedTimer>
#include <QWidget>

class QToolButton;

class CDynSpin : public QWidget, public IDynCtrlSink {
  Q_OBJECT

 public:
  // `id` is the container's control id; the edit gets id + 1, the spinner id + 2.
  CDynSpin(DynCtrlDesc* desc, IDynCtrlSink* sink, int id, QWidget* parent);

  CDynEdit* Edit() const { return m_edit; }
  void FinishFromOutside();

  // Units and direction for a spinner move from position `last` to `pos` (0-100, wrapping):
  // positive up, negative down.
  static int SpinnerUnits(int last, int pos);
  // Moves the spinner position by `count` (negative: down), wrapping at 0 and 100.
  void MoveSpinner(int count);
  int SpinnerPosition() const { return m_last; }

  // IDynCtrlSink of the inner edit.
  void DynEnded() override;
  void DynPreview(int value) override;
  void DynTab(bool back) override;

 protected:
  void focusInEvent(QFocusEvent* e) override;
  void keyPressEvent(QKeyEvent* e) override;

 private:
  void Pressed(int direction);

  DynCtrlDesc* m_desc;
  IDynCtrlSink* m_sink;
  CDynEdit* m_edit = nullptr;
  QToolButton* m_up = nullptr;
  QToolButton* m_down = nullptr;
  int m_last = 50;
  int m_repeats = 0;
  QElapsedTimer m_held;
};
