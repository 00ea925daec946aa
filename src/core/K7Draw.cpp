/*
 * Holds the drawing helpers for colours, fonts, fills and widget geometry, the process-wide
 * read-only flag, and the export of images as Windows bitmaps. For the export, BitmapToDib chooses
 * the smallest of three colour depths and packs header, palette and rows; SaveBitmapAsBmp puts the
 * file header in front and writes the blocks in order. Colours travel as K7Color, with red in the
 * lowest byte, until they reach Qt.
 */
#include "core/K7Draw.h"

#include <QGuiApplication>
#include <QPainter>
#include <QPalette>
#include <QWidget>

#include <atomic>
#include <unordered_map>

#include "core/CFileObject.h"
#include "core/CFileOpDlg.h"
#include "core/CK7ToolApp.h"

namespace {

std::atomic<bool> g_readOnly{false};

// Windows faces of the system's layouts and the installed faces that stand in for them.
struct FaceFallback {
  const char* face;
  const char* fallback;
  bool fixedPitch;
};
constexpr FaceFallback kFaceFallbacks[] = {
    {"Verdana", "DejaVu Sans", false},
    {"Tahoma", "DejaVu Sans", false},
    {"Arial", "DejaVu Sans", false},
    {"MS Shell Dlg", "DejaVu Sans", false},
    {"MS Shell Dlg 2", "DejaVu Sans", false},
    {"MS Sans Serif", "DejaVu Sans", false},
    {"Lucida Sans Typewriter", "DejaVu Sans Mono", true},
    {"Lucida Console", "DejaVu Sans Mono", true},
    {"Courier New", "DejaVu Sans Mono", true},
};

constexpr int kMaxFaceName = 63;  // longer face names are cut to this many characters

// Stores byte by byte, so the result is little-endian on every host, and p needs no alignment.
void PutLe16(char* p, unsigned v) {
  p[0] = static_cast<char>(v & 0xFF);
  p[1] = static_cast<char>((v >> 8) & 0xFF);
}
void PutLe32(char* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

}  // namespace

QColor K7ColorToQColor(K7Color color) {
  return QColor(int(color & 0xFF), int((color >> 8) & 0xFF), int((color >> 16) & 0xFF));
}

void CreateFaceFont(QFont& font, int size, const QString& faceName, bool bold) {
  const QString face = faceName.left(kMaxFaceName);
  QStringList families{face};
  QFont::StyleHint hint = QFont::SansSerif;
  for (const FaceFallback& f : kFaceFallbacks) {
    if (face.compare(QLatin1String(f.face), Qt::CaseInsensitive) == 0) {
      families.append(QLatin1String(f.fallback));
      if (f.fixedPitch) hint = QFont::TypeWriter;
      break;
    }
  }
  QFont result;
  result.setFamilies(families);
  result.setStyleHint(hint);
  result.setFixedPitch(hint == QFont::TypeWriter);
  // A negative LOGFONT height is the character height in pixels; 0 means the default size.
  const int pixels = size / 10;
  // The size counts tenths of a pixel and the division truncates: 125 gives 12 pixels. Anything
  // below 10, negative values included, leaves Qt's default size.
  if (pixels > 0) result.setPixelSize(pixels);
  result.setWeight(bold ? QFont::Bold : QFont::Normal);
  font = result;
}

QFont CreateFaceFontHandle(int size, const QString& faceName, bool bold) {
  QFont font;
  CreateFaceFont(font, size, faceName, bold);
  return font;
}

// Swapping twice gives the colour back, apart from the top byte, which is dropped: 0x0000C0
// becomes 0xC00000.
K7Color SwapRedBlue(K7Color color) {
  return ((color & 0xFF) << 16) | (color & 0xFF00) | ((color >> 16) & 0xFF);
}

K7Color GetPaletteColor(int index, bool screen) {
  constexpr K7Color kBlack = K7Rgb(0, 0, 0);
  switch (index) {
    case 1: return K7Rgb(255, 255, 255);
    case 2: case 3:
    case 26: case 27: case 28: case 29: case 30: case 31: case 32: case 33:
    case 40: case 41: case 42: case 43: case 44: case 45:
      return kBlack;
    case 4: case 11:
    case 18: case 19: case 20: case 21: case 22: case 23: case 24: case 25:
      return K7Rgb(0, 128, 0);
    case 5: case 12: case 34: return K7Rgb(128, 0, 0);
    case 6: case 13: case 35: case 36: case 37: case 38: case 39: return K7Rgb(0, 0, 128);
    case 7: case 14: return K7Rgb(128, 0, 128);
    case 8: case 15: return K7Rgb(128, 128, 0);
    case 9: case 16: return K7Rgb(0, 128, 128);
    case 10: case 17: return K7Rgb(192, 0, 0);
    case 46: return K7Rgb(128, 128, 128);
    // These greys depend on the target: off screen they turn black.
    case 49: case 54: case 57: return screen ? K7Rgb(55, 55, 55) : kBlack;
    case 50: case 56: return screen ? K7Rgb(229, 229, 229) : kBlack;
    case 51: return screen ? K7Rgb(229, 229, 229) : K7Rgb(240, 240, 240);
    case 52: return K7Rgb(111, 111, 111);
    case 55: return screen ? K7Rgb(111, 111, 111) : kBlack;
    case 58: return K7Rgb(168, 53, 63);
    case 59: case 60: return K7Rgb(0, 122, 145);
    default: break;
  }
  // Indices 0, 47, 48, 53 and everything outside 1 to 60 end here; off screen they are white.
  if (!screen) return K7Rgb(255, 255, 255);
  // The system's window colour: the background of text entry fields and lists.
  const QColor window = QGuiApplication::palette().color(QPalette::Active, QPalette::Base);
  return K7Rgb(unsigned(window.red()), unsigned(window.green()), unsigned(window.blue()));
}

// With red moved to the high byte, the value reads as RRGGBB when written in hexadecimal: index 10
// gives 0xC00000.
K7Color GetPaletteColorHtml(int index, bool screen) {
  return SwapRedBlue(GetPaletteColor(index, screen));
}

void FillSolidColor(QPainter* painter, const QRect* rect, K7Color color) {
  if (!painter || !rect || rect->isEmpty()) return;
  painter->fillRect(*rect, K7ColorToQColor(color));
}

void FillSolidColorXY(QPainter* painter, int x, int y, int width, int height, K7Color color) {
  const QRect rect(x, y, width, height);
  FillSolidColor(painter, &rect, color);
}

QRect GetRectInParent(const QWidget* child, const QWidget* parent) {
  if (!child) return {};
  // A top-level window is measured with its frame and title bar, any other widget by its own area.
  // Both are in global coordinates, which is also the result when there is no parent.
  const QRect window = child->isWindow()
                           ? child->frameGeometry()
                           : QRect(child->mapToGlobal(QPoint(0, 0)), child->size());
  if (!parent) return window;
  return QRect(parent->mapFromGlobal(window.topLeft()), window.size());
}

// Works in two passes: the first counts colours to settle the depth, the second packs the rows.
// Either output may be null; both are cleared first, so a failure leaves them empty.
bool BitmapToDib(const QImage& bitmap, QByteArray* infoOut, QByteArray* pixelsOut) {
  if (infoOut) infoOut->clear();
  if (pixelsOut) pixelsOut->clear();
  if (bitmap.isNull()) return false;
  const qint64 width = bitmap.width();
  const qint64 height = bitmap.height();
  // The 32-bit rows must stay addressable by QByteArray (qsizetype) and by the 32-bit
  // biSizeImage field.
  if (width * height * 4 > 0x7FFFFFFF) return false;
  const QImage image = bitmap.convertToFormat(QImage::Format_RGB32);
  if (image.isNull()) return false;

  // Pixel values are 0x00RRGGBB, i.e. the bytes blue, green, red, 0 in memory, which is how a
  // palette entry (RGBQUAD) stores a colour. Palette order is the order of first appearance in
  // DIB order: bottom row first, left to right. Counting stops at the 257th colour.
  std::uint32_t palette[256];
  int colours = 0;
  bool tooMany = false;
  std::unordered_map<std::uint32_t, std::uint8_t> indexOf;
  indexOf.reserve(512);
  for (qint64 row = height - 1; row >= 0 && !tooMany; --row) {
    const auto* line = reinterpret_cast<const std::uint32_t*>(image.constScanLine(int(row)));
    std::uint32_t last = 0xFFFFFFFFu;  // no pixel has this value (the top byte is masked off)
    for (qint64 x = 0; x < width; ++x) {
      const std::uint32_t v = line[x] & 0x00FFFFFFu;
      // Runs of one colour skip the map lookup.
      if (v == last) continue;
      last = v;
      if (indexOf.count(v)) continue;
      if (colours == 256) {
        tooMany = true;
        break;
      }
      indexOf.emplace(v, std::uint8_t(colours));
      palette[colours++] = v;
    }
  }

  // Up to 16 colours take 4 bits, 17 to 256 take 8, and more need 24 bits without a palette.
  const int bits = tooMany ? 24 : (colours <= 16 ? 4 : 8);
  const int paletteEntries = bits == 4 ? 16 : (bits == 8 ? 256 : 0);
  // Rows are padded to a multiple of four bytes. A width of 10 takes 8 bytes at 4 bits, 12 at 8
  // bits and 32 at 24 bits.
  const qint64 rowBytes = bits == 4   ? 4 * ((width + 7) / 8)
                          : bits == 8 ? (width + 3) / 4 * 4
                                      : (width * 3 + 3) / 4 * 4;
  const qint64 imageBytes = rowBytes * height;

  if (infoOut) {
    // Palette entries that no colour fills keep the 0xFF bytes.
    QByteArray info(40 + paletteEntries * 4, char(0xFF));
    char* h = info.data();
    PutLe32(h + 0, 40);                                   // biSize
    PutLe32(h + 4, std::uint32_t(width));                 // biWidth
    PutLe32(h + 8, std::uint32_t(height));                // biHeight (positive: bottom-up)
    PutLe16(h + 12, 1);                                   // biPlanes
    PutLe16(h + 14, unsigned(bits));                      // biBitCount
    PutLe32(h + 16, 0);                                   // biCompression: BI_RGB
    PutLe32(h + 20, std::uint32_t(imageBytes));           // biSizeImage
    PutLe32(h + 24, 0);                                   // biXPelsPerMeter: screen bitmap
    PutLe32(h + 28, 0);                                   // biYPelsPerMeter
    // Zero means a full palette for the depth, which is why all 16 or 256 entries are stored even
    // if fewer are used.
    PutLe32(h + 32, 0);                                   // biClrUsed
    PutLe32(h + 36, 0);                                   // biClrImportant
    // The second bound matters at 24 bits: colours is then 256, but info has no room for a
    // palette.
    for (int i = 0; i < colours && i < paletteEntries; ++i) PutLe32(h + 40 + 4 * i, palette[i]);
    *infoOut = info;
  }
  if (!pixelsOut) return true;

  // The zero fill is needed: it sets the row padding, and the 4-bit case ORs its halves into the
  // bytes.
  QByteArray pixels(imageBytes, char(0));
  auto* out = reinterpret_cast<unsigned char*>(pixels.data());
  for (qint64 row = height - 1; row >= 0; --row, out += rowBytes) {
    const auto* line = reinterpret_cast<const std::uint32_t*>(image.constScanLine(int(row)));
    if (bits == 24) {
      for (qint64 x = 0; x < width; ++x) {
        out[3 * x] = std::uint8_t(line[x]);            // blue
        out[3 * x + 1] = std::uint8_t(line[x] >> 8);   // green
        out[3 * x + 2] = std::uint8_t(line[x] >> 16);  // red
      }
      continue;
    }
    std::uint32_t last = 0xFFFFFFFFu;
    std::uint8_t lastIndex = 0;
    for (qint64 x = 0; x < width; ++x) {
      const std::uint32_t v = line[x] & 0x00FFFFFFu;
      if (v != last) {
        last = v;
        // The lookup cannot fail, because below 24 bits the first pass has seen every pixel.
        lastIndex = indexOf.at(v);
      }
      // At 4 bits two pixels share a byte: indices 3 and 10 give 0x3A.
      if (bits == 8)
        out[x] = lastIndex;
      else
        out[x / 2] |= (x % 2 == 0) ? std::uint8_t(lastIndex << 4) : lastIndex;  // first pixel high
    }
  }
  *pixelsOut = pixels;
  return true;
}

// An image that cannot be converted returns false before any file is opened and without a dialog.
// The blocks are built once outside the loop, so each retry writes the same bytes.
bool SaveBitmapAsBmp(const QImage& bitmap, const QString& path) {
  QByteArray info, pixels;
  if (!BitmapToDib(bitmap, &info, &pixels)) return false;
  QByteArray header(14, char(0));
  header[0] = 'B';
  header[1] = 'M';
  // A 10 x 10 image at 4 bits has 104 bytes of info and 80 of pixels: file size 198, pixel offset
  // 118.
  PutLe32(header.data() + 2, std::uint32_t(14 + info.size() + pixels.size()));  // file size
  PutLe32(header.data() + 10, std::uint32_t(14 + info.size()));                 // pixel offset
  for (;;) {
    try {
      // The file object lives inside the try block, so it is destroyed before the handler shows
      // the dialog.
      CFileObject file(path, CFileObject::kGenericWrite, 0, CFileObject::kCreateAlways);
      file.Write(header.constData(), std::size_t(header.size()));
      file.Write(info.constData(), std::size_t(info.size()));
      file.Write(pixels.constData(), std::size_t(pixels.size()));
      file.Close();  // reports delayed write errors too
      return true;
    } catch (const CFileException& error) {
      // The dialog removes the partly written file; only Retry writes it again.
      if (AskFileSaveError(error, K7App()->MainWindow()) != CFileOpDlg::kRetry) return false;
    }
  }
}

// Relaxed order suits a lone flag but says nothing about other data written before it. Storing it
// does not start an update pass of the command map.
void SetReadOnlyMode(bool readOnly) { g_readOnly.store(readOnly, std::memory_order_relaxed); }

bool GetReadOnlyMode() { return g_readOnly.load(std::memory_order_relaxed); }
