#pragma once
// Window placement: top-level windows store their placement in the settings and restore it
// when created, always ending up on a visible screen. Rectangles are screen coordinates.
//
// The edge snapping of the original while a window is dragged or sized is not offered: under
// X11 and Wayland the window manager moves and sizes windows and does not let a program adjust
// the rectangle during the drag.
#include <QByteArray>
#include <QByteArrayView>
#include <QRect>
#include <QString>

#include <cstdint>

class QWidget;

// Monitor area modes: bit 1 chooses the work area (without panels) instead of the full area;
// bit 0 centres instead of moving just far enough.
constexpr int kMonitorCenter = 1;
constexpr int kMonitorWorkArea = 2;

// Replaces the rectangle by the full area or the work area of the screen nearest to it.
bool GetMonitorRect(QRect* rect, int mode);
// The work area of the screen nearest to the window's current rectangle.
bool GetWindowWorkArea(const QWidget* window, QRect* area);
// Keeps the size; centres the rectangle in the chosen area of the nearest screen, or moves it
// just as far as needed to lie inside that area.
void FitRectToMonitor(QRect* rect, int mode);
// FitRectToMonitor of the window's frame, then moves the window there without resizing it.
void KeepWindowOnMonitor(QWidget* window, int mode);

// The 44-byte placement record kept as a binary setting (i32 values, little-endian): length,
// flags, show command, minimised position (x, y), maximised position (x, y), normal rectangle
// (left, top, right, bottom; right and bottom exclusive).
struct WindowPlacementRecord {
  static constexpr int kSize = 44;
  static constexpr int32_t kShowNormal = 1, kShowMinimized = 2, kShowMaximized = 3;
  uint32_t length = kSize;
  uint32_t flags = 0;
  int32_t showCmd = kShowNormal;
  int32_t minX = -1, minY = -1, maxX = -1, maxY = -1;
  QRect normal;  // as a QRect (width = right - left)

  QByteArray Encode() const;
  // False for a value shorter than 44 bytes or with an empty normal rectangle.
  static bool Decode(QByteArrayView data, WindowPlacementRecord* out);
};

// Writes the window's placement as a binary setting; true when both steps succeeded.
bool SaveWindowPlacement(const QWidget* window, const QString& section, const QString& key);
// Applies a stored placement. A window of fixed size keeps its own size; a window that would
// lie on no screen is moved onto the nearest screen's work area. True when one was applied.
bool RestoreWindowPlacement(QWidget* window, const QString& section, const QString& key);
