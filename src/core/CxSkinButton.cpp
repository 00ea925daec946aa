/*
 * Draws a button by copying one sixth of a picture strip, chosen from the button's current state.
 * SetBitmapStrip() derives the image size, the widget size and the mask together, and painting
 * relies on them matching. Hover is tracked by the enter and leave handlers; the other states come
 * from QAbstractButton.
 */
#include "core/CxSkinButton.h"

#include <QPainter>
#include <QStyle>
#include <QStyleOptionFocusRect>

CxSkinButton::CxSkinButton(QWidget* parent, Kind kind) : QAbstractButton(parent), m_kind(kind) {
  setCheckable(kind != kPushButton);
  setAutoExclusive(kind == kRadioButton);
  setAttribute(Qt::WA_Hover);
  setFocusPolicy(Qt::TabFocus);  // a click leaves the focus where it was
}

QRegion CxSkinButton::RegionFromMask(const QImage& mask) {
  const QImage img = mask.convertToFormat(QImage::Format_RGB32);
  QRegion region;
  for (int y = 0; y < img.height(); ++y) {
    const auto* row = reinterpret_cast<const QRgb*>(img.constScanLine(y));
    int start = -1;
    // Runs one step past the last pixel so that a run touching the right edge is closed: with
    // width 4 and pixels 2 and 3 solid, x = 4 adds a rectangle 2 wide.
    for (int x = 0; x <= img.width(); ++x) {
      const bool solid = x < img.width() && (row[x] & 0xFFFFFF) != 0xFFFFFF;
      if (solid && start < 0) start = x;
      if (!solid && start >= 0) {
        region += QRect(start, y, x - start, 1);
        start = -1;
      }
    }
  }
  return region;
}

void CxSkinButton::SetBitmapStrip(const QPixmap& strip, bool vertical, int focusInset) {
  m_strip = strip;
  m_vertical = vertical;
  // A value with bit 15 set, which includes small negative ones such as -1, means no focus
  // rectangle.
  m_focusInset = (focusInset & 0x8000) ? 0 : focusInset;
  // A horizontal strip of 120 x 20 gives images of 20 x 20, with the mask starting at x = 100.
  m_imageSize = vertical ? QSize(strip.width(), strip.height() / 6) : QSize(strip.width() / 6, strip.height());
  resize(m_imageSize);
  clearMask();
  if (!m_imageSize.isEmpty()) {
    const QPoint at = vertical ? QPoint(0, 5 * m_imageSize.height()) : QPoint(5 * m_imageSize.width(), 0);
    setMask(RegionFromMask(strip.copy(QRect(at, m_imageSize)).toImage()));
  }
  update();
}

int CxSkinButton::CurrentImage() const {
  // The order sets the priority: disabled beats pressed or checked, which beats hover, which beats
  // focus.
  if (!isEnabled()) return 4;
  if (isDown() || isChecked()) return 2;
  if (m_hover) return 1;
  if (hasFocus()) return 3;
  return 0;
}

void CxSkinButton::paintEvent(QPaintEvent*) {
  if (m_strip.isNull()) return;
  QPainter p(this);
  const int i = CurrentImage();
  const QPoint at = m_vertical ? QPoint(0, i * m_imageSize.height()) : QPoint(i * m_imageSize.width(), 0);
  p.drawPixmap(QPoint(0, 0), m_strip, QRect(at, m_imageSize));
  if (hasFocus() && m_focusInset > 0) {
    QStyleOptionFocusRect opt;
    opt.initFrom(this);
    opt.rect = rect().adjusted(m_focusInset, m_focusInset, -m_focusInset, -m_focusInset);
    style()->drawPrimitive(QStyle::PE_FrameFocusRect, &opt, &p, this);
  }
}

void CxSkinButton::enterEvent(QEnterEvent* e) {
  m_hover = true;
  update();
  QAbstractButton::enterEvent(e);
}

void CxSkinButton::leaveEvent(QEvent* e) {
  m_hover = false;
  update();
  QAbstractButton::leaveEvent(e);
}
