/*
 * Keeps top-level windows on a screen and carries their placement from one session to the next.
 * Saving encodes the window state and its normal rectangle into a fixed-layout record, which goes
 * to the settings through K7App(). Restoring decodes that record, applies the rectangle and then
 * the state, and corrects the position if the result misses the screens. The correction runs
 * through the same fitting code that other callers can use directly, and it picks its screen by
 * overlap first and distance second.
 */
#include "server/WindowPlacement.h"

#include "core/CK7ToolApp.h"
#include "server/IpcPacket.h"

#include <QGuiApplication>
#include <QScreen>
#include <QWidget>

#include <climits>

namespace {

// The screen with the largest overlap with the rectangle, else the one nearest to its centre.
QScreen* NearestScreen(const QRect& r) {
  QScreen* best = nullptr;
  qint64 bestArea = 0;
  for (QScreen* s : QGuiApplication::screens()) {
    const QRect i = s->geometry().intersected(r);
    const qint64 area = i.isEmpty() ? 0 : qint64(i.width()) * i.height();
    // Strictly greater than zero at first, so a screen without overlap is not picked here; on a
    // tie the earlier screen stays.
    if (area > bestArea) {
      bestArea = area;
      best = s;
    }
  }
  if (best) return best;
  qint64 bestDistance = LLONG_MAX;
  const QPoint c = r.center();
  for (QScreen* s : QGuiApplication::screens()) {
    const QRect g = s->geometry();
    // Distance along one axis, zero while the centre lies within the screen's span. With a screen
    // from 0 to 1919 and a centre at 2000, dx is 81.
    const qint64 dx = c.x() < g.left() ? g.left() - c.x() : (c.x() > g.right() ? c.x() - g.right() : 0);
    const qint64 dy = c.y() < g.top() ? g.top() - c.y() : (c.y() > g.bottom() ? c.y() - g.bottom() : 0);
    if (dx * dx + dy * dy < bestDistance) {
      bestDistance = dx * dx + dy * dy;
      best = s;
    }
  }
  // Without any screen this can still be null, which GetMonitorRect reports as false.
  return best ? best : QGuiApplication::primaryScreen();
}

QRect VirtualScreen() {
  // Starts as a null rectangle, which united() ignores, so the first screen is taken as it is.
  QRect all;
  for (QScreen* s : QGuiApplication::screens()) all = all.united(s->geometry());
  return all;
}

void PutI32(uint8_t* p, int32_t v) { PutU32(p, uint32_t(v)); }
int32_t GetI32(const uint8_t* p) { return int32_t(GetU32(p)); }

}  // namespace

bool GetMonitorRect(QRect* rect, int mode) {
  QScreen* s = NearestScreen(*rect);
  if (!s) return false;
  *rect = (mode & kMonitorWorkArea) ? s->availableGeometry() : s->geometry();
  return true;
}

bool GetWindowWorkArea(const QWidget* window, QRect* area) {
  *area = window->frameGeometry();
  return GetMonitorRect(area, kMonitorWorkArea);
}

void FitRectToMonitor(QRect* rect, int mode) {
  // Starts as a copy because GetMonitorRect reads the rectangle to choose the screen before
  // overwriting it.
  QRect area = *rect;
  if (!GetMonitorRect(&area, mode)) return;
  const int w = rect->width(), h = rect->height();
  if (mode & kMonitorCenter) {
    // An 800 x 600 rectangle in a 1920 x 1040 area at the origin lands at 560, 220.
    rect->moveTo(area.left() + (area.width() - w) / 2, area.top() + (area.height() - h) / 2);
    return;
  }
  // Right and bottom are exclusive: a rectangle ends at left + width.
  const int left = std::max(area.left(), std::min(rect->left(), area.left() + area.width() - w));
  // The outer max is applied last, so a rectangle larger than the area keeps its top left corner
  // visible: height 1200 in an area of 1040 from 0 gives min -160 or less, then top 0.
  const int top = std::max(area.top(), std::min(rect->top(), area.top() + area.height() - h));
  rect->moveTo(left, top);
}

void KeepWindowOnMonitor(QWidget* window, int mode) {
  QRect r = window->frameGeometry();
  FitRectToMonitor(&r, mode);
  // move() positions a top-level window by its frame, which is why the frame rectangle was fitted.
  window->move(r.topLeft());
}

QByteArray WindowPlacementRecord::Encode() const {
  QByteArray b(kSize, 0);
  auto* p = reinterpret_cast<uint8_t*>(b.data());
  PutU32(p, length);
  PutU32(p + 4, flags);
  PutI32(p + 8, showCmd);
  PutI32(p + 12, minX);
  PutI32(p + 16, minY);
  PutI32(p + 20, maxX);
  PutI32(p + 24, maxY);
  PutI32(p + 28, normal.left());
  PutI32(p + 32, normal.top());
  // Not right(), which in QRect is left + width - 1: left 100 and width 800 must store 900, not
  // 899.
  PutI32(p + 36, normal.left() + normal.width());
  PutI32(p + 40, normal.top() + normal.height());
  return b;
}

bool WindowPlacementRecord::Decode(QByteArrayView data, WindowPlacementRecord* out) {
  // A longer value is accepted and its tail ignored; the stored length field is not checked
  // either.
  if (data.size() < kSize) return false;
  const auto* p = reinterpret_cast<const uint8_t*>(data.data());
  out->length = GetU32(p);
  out->flags = GetU32(p + 4);
  out->showCmd = GetI32(p + 8);
  out->minX = GetI32(p + 12);
  out->minY = GetI32(p + 16);
  out->maxX = GetI32(p + 20);
  out->maxY = GetI32(p + 24);
  const int l = GetI32(p + 28), t = GetI32(p + 32), r = GetI32(p + 36), btm = GetI32(p + 40);
  // By now the other fields of *out are already overwritten, so a caller must not use the record
  // after false.
  if (r <= l || btm <= t) return false;
  out->normal = QRect(l, t, r - l, btm - t);
  return true;
}

bool SaveWindowPlacement(const QWidget* window, const QString& section, const QString& key) {
  if (!window) return false;
  WindowPlacementRecord rec;
  rec.showCmd = window->isMaximized()   ? WindowPlacementRecord::kShowMaximized
                : window->isMinimized() ? WindowPlacementRecord::kShowMinimized
                                        : WindowPlacementRecord::kShowNormal;
  // For a maximised window this is the rectangle it returns to, not the one it fills now.
  rec.normal = window->normalGeometry().isValid() ? window->normalGeometry() : window->geometry();
  return K7App()->WriteProfileBinary(section, key, rec.Encode());
}

bool RestoreWindowPlacement(QWidget* window, const QString& section, const QString& key) {
  QByteArray value;
  WindowPlacementRecord rec;
  if (!window || !K7App()->GetProfileBinary(section, key, &value) || !WindowPlacementRecord::Decode(value, &rec))
    return false;
  QRect normal = rec.normal;
  // A window without a sizing border keeps its own size.
  if (window->minimumSize() == window->maximumSize()) normal.setSize(window->size());
  // Set before the window state, so that a maximised window has this rectangle to return to.
  window->setGeometry(normal);
  if (rec.showCmd == WindowPlacementRecord::kShowMaximized)
    window->setWindowState(window->windowState() | Qt::WindowMaximized);
  else if (rec.showCmd == WindowPlacementRecord::kShowMinimized)
    window->setWindowState(window->windowState() | Qt::WindowMinimized);
  if (!window->geometry().intersects(VirtualScreen())) KeepWindowOnMonitor(window, kMonitorWorkArea);
  return true;
}
