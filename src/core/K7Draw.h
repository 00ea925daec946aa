#pragma once
// Small graphics helpers shared by views, lists and exports: fonts by face name and size, the
// program's fixed colour palette, solid fills, a child's rectangle in its parent, the
// conversion of a picture into the smallest fitting device-independent bitmap (DIB) and its
// ".bmp" file, and the process-wide read-only flag that every editing command tests.
#include <QByteArray>
#include <QColor>
#include <QFont>
#include <QImage>
#include <QRect>
#include <QString>

#include <cstdint>

class QPainter;
class QWidget;

// A colour as the system stores it in files and tables: 0x00BBGGRR, red in the low byte.
using K7Color = std::uint32_t;

// Builds a K7Color from its channels, and a QColor (opaque) from a K7Color.
constexpr K7Color K7Rgb(unsigned r, unsigned g, unsigned b) {
  return (r & 0xFFu) | ((g & 0xFFu) << 8) | ((b & 0xFFu) << 16);
}
QColor K7ColorToQColor(K7Color color);

// Fonts. `size` is in tenths as the application keeps it (80 to 240); the font's pixel height
// is size / 10 (integer division). Windows faces that Linux lacks fall back to DejaVu Sans
// ("Verdana", "MS Shell Dlg", ...) or DejaVu Sans Mono ("Lucida Sans Typewriter", ...); the
// face name is cut to 63 characters.
void CreateFaceFont(QFont& font, int size, const QString& faceName, bool bold);
QFont CreateFaceFontHandle(int size, const QString& faceName, bool bold);

// 0x00BBGGRR <-> 0x00RRGGBB, for the "#%06X" colours of HTML output.
K7Color SwapRedBlue(K7Color color);

// The fixed palette by colour index. `screen` is set for drawing on screen and clear for print
// and HTML output; indices without a colour of their own give the window background colour on
// screen and white otherwise.
K7Color GetPaletteColor(int index, bool screen);
K7Color GetPaletteColorHtml(int index, bool screen);

// Fills `rect` (may be null) with a solid colour; nothing for a null or empty rectangle.
void FillSolidColor(QPainter* painter, const QRect* rect, K7Color color);
void FillSolidColorXY(QPainter* painter, int x, int y, int width, int height, K7Color color);

// The child's window rectangle (frame included for a top-level window) in the parent's client
// coordinates.
QRect GetRectInParent(const QWidget* child, const QWidget* parent);

// Converts a picture into a packed DIB of 4, 8 or 24 bits per pixel, whichever is the smallest
// that holds its colours (alpha is not kept). `info` receives the 40-byte BITMAPINFOHEADER and
// its palette (16 or 256 entries, or none), `pixels` the rows bottom-up, each padded to a
// multiple of 4 bytes. Either out pointer may be null. False for a null picture or one too
// large to convert.
bool BitmapToDib(const QImage& bitmap, QByteArray* info, QByteArray* pixels);

// Writes the DIB of `bitmap` as a ".bmp" file: the 14-byte file header, the info block and the
// pixels. A failed write goes to the file-error dialog (AskFileSaveError, parent the main
// window), which removes the partial file; Retry writes again, any other answer gives false.
bool SaveBitmapAsBmp(const QImage& bitmap, const QString& path);

// The process-wide read-only flag: false until start-up sets it from the settings; written by
// the user-interface thread, read from any thread.
void SetReadOnlyMode(bool readOnly);
bool GetReadOnlyMode();
