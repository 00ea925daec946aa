#pragma once
// The frame that the part editor view lays around the cell under the mouse: a child window
// two pixels wide around the cell (grown by 4 pixels left and right, 3 top and bottom), in
// the colour of the view's focus, that takes no input.
#include <QWidget>

class CFocusWnd : public QWidget {
  Q_OBJECT

 public:
  static constexpr int kId = 12231;
  // `cell` in the parent's coordinates.
  CFocusWnd(const QRect& cell, QWidget* parent);

 protected:
  void paintEvent(QPaintEvent* e) override;
};
