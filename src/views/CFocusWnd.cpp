/*
 * Draws a hollow frame: the constructor masks the inside out of the widget, so paintEvent can fill
 * its whole rectangle.
 */
#include "views/CFocusWnd.h"

#include "core/K7Draw.h"

#include <QPainter>

CFocusWnd::CFocusWnd(const QRect& cell, QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("focus%1").arg(kId));
  setAttribute(Qt::WA_TransparentForMouseEvents);
  setFocusPolicy(Qt::NoFocus);
  setEnabled(false);
  const QRect outer = cell.adjusted(-4, -3, 4, 3);
  setGeometry(outer);
  const QRect local(QPoint(0, 0), outer.size());
  // A 40 by 20 cell gives a 48 by 26 window with a 44 by 22 hole, which leaves a gap to the cell
  // of 2 pixels at the sides and 1 above and below.
  setMask(QRegion(local).subtracted(QRegion(local.adjusted(2, 2, -2, -2))));
  show();
}

void CFocusWnd::paintEvent(QPaintEvent*) {
  QPainter p(this);
  // The colour of the focused view's frame (palette colour 60).
  p.fillRect(rect(), K7ColorToQColor(K7Rgb(0x00, 0x7A, 0x91)));
}
