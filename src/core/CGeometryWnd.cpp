/*
 * Turns constraint texts into flag bits and factors, and computes a control's rectangle from them
 * when its dialog changes size. Parse settles conflicts between flags, so ResizeRect can apply the
 * remaining bits in sequence. Results always start from the initial rectangle, so rounding errors
 * do not build up over repeated resizes.
 */
#include "core/CGeometryWnd.h"

#include <QStringList>

#include <algorithm>
#include <cmath>

namespace Geometry {

bool CConstraint::Parse(const QString& text, CConstraint* out) {
  CConstraint c;
  quint16 proportional = 0;
  for (QString item : text.split(QLatin1Char('+'), Qt::SkipEmptyParts)) {
    item = item.trimmed();
    bool marked = false;
    if (item.startsWith(QLatin1Char('M'))) {
      marked = true;
      item.remove(0, 1);
    }
    float factor = 1;
    const qsizetype bracket = item.indexOf(QLatin1Char('['));
    if (bracket >= 0) {
      // A number that cannot be read gives 0.
      factor = item.mid(bracket + 1, item.indexOf(QLatin1Char(']')) - bracket - 1).toFloat();
      item.truncate(bracket);
    }
    if (item == QLatin1String("X")) {
      c.flags |= 0x0004;
      c.fX = factor;
    } else if (item == QLatin1String("Y")) {
      c.flags |= 0x0008;
      c.fY = factor;
    } else if (item == QLatin1String("CX")) {
      c.flags |= 0x0001;
      c.fCX = factor;
    } else if (item == QLatin1String("CY")) {
      c.flags |= 0x0002;
      c.fCY = factor;
    } else if (item == QLatin1String("x")) {
      c.flags |= 0x0010;
    } else if (item == QLatin1String("y")) {
      c.flags |= 0x0020;
    } else if (item.startsWith(QLatin1Char('C'))) {
      // Other unknown items are skipped; here out stays untouched.
      return false;
    }
    // The marker makes every position and size flag read so far proportional as well.
    if (marked) proportional |= quint16((c.flags & 0x000F) << 8);
  }
  c.flags |= proportional;
  // Per axis, proportional bits cancel centring, and centring that survives cancels growth: "x+CX"
  // keeps only 0x0010. This order lets "MX+x" keep its X bits.
  if (c.flags & 0x0500) c.flags &= ~0x0010;
  if (c.flags & 0x0A00) c.flags &= ~0x0020;
  if (c.flags & 0x0010) c.flags &= ~quint16(0x0001 | 0x0004);
  if (c.flags & 0x0020) c.flags &= ~quint16(0x0002 | 0x0008);
  if (out) *out = c;
  return true;
}

QRect ResizeRect(const CBindCtlToConstraint& b, int W, int H, int W0, int H0) {
  const QRect& r = b.initial;
  const CConstraint& c = b.constraint;
  int x = r.left(), y = r.top(), w = r.width(), h = r.height();
  // Proportional values replace the initial ones, so they come before the additions below. With W0
  // 200, W 300 and left 50, x becomes 75.
  if (W0 > 0 && (c.flags & 0x0400)) x = W * r.left() / W0;
  if (W0 > 0 && (c.flags & 0x0100)) w = W * r.width() / W0;
  if (H0 > 0 && (c.flags & 0x0800)) y = H * r.top() / H0;
  if (H0 > 0 && (c.flags & 0x0200)) h = H * r.height() / H0;
  if (c.flags & 0x0010) x += (W - W0) / 2;
  if (c.flags & 0x0020) y += (H - H0) / 2;
  // Fractions drop toward zero: 5 extra pixels at factor 0.5 add 2.
  if (c.flags & 0x0001) w += int(std::trunc((W - W0) * c.fCX));
  if (c.flags & 0x0002) h += int(std::trunc((H - H0) * c.fCY));
  if (c.flags & 0x0004) x += int(std::trunc((W - W0) * c.fX));
  if (c.flags & 0x0008) y += int(std::trunc((H - H0) * c.fY));
  return QRect(std::max(x, r.left()), std::max(y, r.top()), std::max(w, r.width()),
               std::max(h, r.height()));
}

}  // namespace Geometry
