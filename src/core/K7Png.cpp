#include "core/K7Png.h"

#include <QDir>
#include <QFile>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>

#include <zlib.h>

namespace {

constexpr std::uint8_t kSignature[8] = {137, 80, 78, 71, 13, 10, 26, 10};

// The decoder allocates width * height * 4 bytes; larger images are refused rather than
// allowed to exhaust memory (the program's own strips are far below this: 4416 x 64).
constexpr std::uint64_t kMaxPixels = std::uint64_t(1) << 28;

std::uint32_t Be32(const std::uint8_t* p) {
  return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) |
         std::uint32_t(p[3]);
}
std::uint16_t Be16(const std::uint8_t* p) { return std::uint16_t((p[0] << 8) | p[1]); }

unsigned Channels(unsigned colourType) {
  switch (colourType) {
    case 0: return 1;
    case 2: return 3;
    case 3: return 1;
    case 4: return 2;
    case 6: return 4;
    default: return 0;
  }
}

bool ValidDepth(unsigned colourType, unsigned depth) {
  switch (colourType) {
    case 0: return depth == 1 || depth == 2 || depth == 4 || depth == 8 || depth == 16;
    case 3: return depth == 1 || depth == 2 || depth == 4 || depth == 8;
    case 2: case 4: case 6: return depth == 8 || depth == 16;
    default: return false;
  }
}

// One reduced image: every pass of Adam7, or the whole image without interlace.
struct Pass {
  std::uint32_t x0, y0, dx, dy;  // where its first pixel lies and the steps between pixels
  std::uint32_t width, height;   // in pixels; a pass with a zero side has no bytes at all
};

constexpr std::uint32_t kAdam7[7][4] = {{0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8}, {2, 0, 4, 4},
                                        {0, 2, 2, 4}, {1, 0, 2, 2}, {0, 1, 1, 2}};

std::vector<Pass> MakePasses(std::uint32_t width, std::uint32_t height, bool interlaced) {
  if (!interlaced) return {{0, 0, 1, 1, width, height}};
  std::vector<Pass> passes;
  for (const auto& p : kAdam7) {
    const std::uint32_t w = width > p[0] ? (width - p[0] + p[2] - 1) / p[2] : 0;
    const std::uint32_t h = height > p[1] ? (height - p[1] + p[3] - 1) / p[3] : 0;
    passes.push_back({p[0], p[1], p[2], p[3], w, h});
  }
  return passes;
}

std::uint64_t RowBytes(std::uint32_t width, unsigned bitsPerPixel) {
  return (std::uint64_t(width) * bitsPerPixel + 7) / 8;
}

// Inflates a zlib stream into exactly `expected` bytes in `out`. The header must name deflate
// with a window of at most 32 KiB and no preset dictionary; the Adler-32 trailer is not
// checked, so the body is inflated raw. Data beyond what the image needs is ignored. `out`
// grows as the data arrives (never past twice what was inflated), so a header that claims a
// huge image costs no memory unless the data really inflates that far.
unsigned Inflate(const std::vector<std::uint8_t>& in, std::uint64_t expected,
                 std::vector<std::uint8_t>& out) {
  out.clear();
  if (in.size() < 2) return kPngErrZlibHeader;
  const unsigned cmf = in[0], flg = in[1];
  if ((cmf * 256 + flg) % 31 != 0 || (cmf & 15) != 8 || (cmf >> 4) > 7 || (flg & 0x20) != 0)
    return kPngErrZlibHeader;

  z_stream zs{};
  if (inflateInit2(&zs, -15) != Z_OK) return kPngErrInflate;
  const std::uint8_t* next = in.data() + 2;
  std::size_t inLeft = in.size() - 2;
  std::size_t outDone = 0;
  unsigned result = kPngOk;
  constexpr std::size_t kStep = std::numeric_limits<uInt>::max();  // avail_* are 32-bit
  constexpr std::size_t kFirstSize = std::size_t(1) << 16;
  for (;;) {
    if (outDone == expected) break;  // everything the image needs is there
    if (outDone == out.size())
      out.resize(std::size_t(std::min<std::uint64_t>(expected, std::max(kFirstSize, 2 * out.size()))));
    const std::size_t inChunk = std::min(inLeft, kStep);
    const std::size_t outChunk = std::min(out.size() - outDone, kStep);
    zs.next_in = const_cast<Bytef*>(next);
    zs.avail_in = uInt(inChunk);
    zs.next_out = out.data() + outDone;
    zs.avail_out = uInt(outChunk);
    const int rc = inflate(&zs, Z_NO_FLUSH);
    const std::size_t used = inChunk - zs.avail_in;
    const std::size_t made = outChunk - zs.avail_out;
    next += used;
    inLeft -= used;
    outDone += made;
    if (rc == Z_STREAM_END) {
      if (outDone != expected) result = kPngErrShortData;
      break;
    }
    if (rc == Z_OK) continue;
    // Z_BUF_ERROR: no progress was possible. With room left in `out` the input ended early;
    // a full `out` grows on the next turn.
    if (rc == Z_BUF_ERROR && outDone == out.size()) continue;
    result = rc == Z_BUF_ERROR ? kPngErrShortData : kPngErrInflate;
    break;
  }
  inflateEnd(&zs);
  return result;
}

std::uint8_t Paeth(int a, int b, int c) {
  const int p = a + b - c;
  const int pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
  if (pa <= pb && pa <= pc) return std::uint8_t(a);
  if (pb <= pc) return std::uint8_t(b);
  return std::uint8_t(c);
}

// Undoes the filter of one scanline in place. `prior` is the previous unfiltered line of the
// same pass (null for the first); `bpp` is the filter's byte distance (at least 1).
bool Unfilter(std::uint8_t type, std::uint8_t* line, const std::uint8_t* prior, std::size_t n,
              std::size_t bpp) {
  switch (type) {
    case 0:
      return true;
    case 1:
      for (std::size_t i = bpp; i < n; ++i) line[i] = std::uint8_t(line[i] + line[i - bpp]);
      return true;
    case 2:
      if (prior)
        for (std::size_t i = 0; i < n; ++i) line[i] = std::uint8_t(line[i] + prior[i]);
      return true;
    case 3:
      for (std::size_t i = 0; i < n; ++i) {
        const unsigned left = i >= bpp ? line[i - bpp] : 0;
        const unsigned up = prior ? prior[i] : 0;
        line[i] = std::uint8_t(line[i] + ((left + up) >> 1));
      }
      return true;
    case 4:
      for (std::size_t i = 0; i < n; ++i) {
        const int left = i >= bpp ? line[i - bpp] : 0;
        const int up = prior ? prior[i] : 0;
        const int upLeft = (prior && i >= bpp) ? prior[i - bpp] : 0;
        line[i] = std::uint8_t(line[i] + Paeth(left, up, upLeft));
      }
      return true;
    default:
      return false;
  }
}

// Converts pixel `x` of an unfiltered scanline into red, green, blue, alpha.
bool ConvertPixel(const CPngDecodeState& s, const std::uint8_t* line, std::uint32_t x,
                  std::uint8_t* out) {
  const unsigned depth = s.bitDepth;
  if (depth < 8) {
    const std::size_t bit = std::size_t(x) * depth;
    const unsigned shift = 8 - depth - unsigned(bit % 8);
    const unsigned value = (line[bit / 8] >> shift) & ((1u << depth) - 1);
    if (s.colourType == 3) {
      if (value >= s.paletteSize) return false;
      std::memcpy(out, &s.palette[4 * value], 4);
      return true;
    }
    // Grey below 8 bits: scaled up to 0..255; transparent when it equals the key.
    const unsigned maxValue = (1u << depth) - 1;
    out[0] = out[1] = out[2] = std::uint8_t(value * 255 / maxValue);
    out[3] = (s.keyDefined && s.keyRed == value) ? 0 : 255;
    return true;
  }
  if (depth == 8) {
    const std::uint8_t* p = line + std::size_t(x) * Channels(s.colourType);
    switch (s.colourType) {
      case 0:
        out[0] = out[1] = out[2] = p[0];
        out[3] = (s.keyDefined && s.keyRed == p[0]) ? 0 : 255;
        return true;
      case 2:
        out[0] = p[0];
        out[1] = p[1];
        out[2] = p[2];
        out[3] = (s.keyDefined && s.keyRed == p[0] && s.keyGreen == p[1] && s.keyBlue == p[2])
                     ? 0 : 255;
        return true;
      case 3:
        if (p[0] >= s.paletteSize) return false;
        std::memcpy(out, &s.palette[4 * p[0]], 4);
        return true;
      case 4:
        out[0] = out[1] = out[2] = p[0];
        out[3] = p[1];
        return true;
      default:  // 6
        std::memcpy(out, p, 4);
        return true;
    }
  }
  // 16 bits: the high byte of each sample; keys compare the full 16-bit samples.
  const std::uint8_t* p = line + std::size_t(x) * Channels(s.colourType) * 2;
  switch (s.colourType) {
    case 0:
      out[0] = out[1] = out[2] = p[0];
      out[3] = (s.keyDefined && s.keyRed == Be16(p)) ? 0 : 255;
      return true;
    case 2:
      out[0] = p[0];
      out[1] = p[2];
      out[2] = p[4];
      out[3] = (s.keyDefined && s.keyRed == Be16(p) && s.keyGreen == Be16(p + 2) &&
                s.keyBlue == Be16(p + 4)) ? 0 : 255;
      return true;
    case 4:
      out[0] = out[1] = out[2] = p[0];
      out[3] = p[2];
      return true;
    default:  // 6
      out[0] = p[0];
      out[1] = p[2];
      out[2] = p[4];
      out[3] = p[6];
      return true;
  }
}

// Inflates, unfilters and converts the collected image data.
unsigned DecodeImage(CPngDecodeState& s, std::vector<std::uint8_t>& rgba) {
  if (s.width == 0 || s.height == 0) return kPngErrEmptyImage;
  if (std::uint64_t(s.width) * s.height > kMaxPixels) return kPngErrTooLarge;
  const unsigned bitsPerPixel = Channels(s.colourType) * s.bitDepth;
  const std::size_t filterDistance = std::max(1u, bitsPerPixel / 8);

  const std::vector<Pass> passes = MakePasses(s.width, s.height, s.interlace == 1);
  std::uint64_t total = 0;
  for (const Pass& p : passes)
    if (p.width && p.height) total += (1 + RowBytes(p.width, bitsPerPixel)) * p.height;
  std::vector<std::uint8_t> raw;
  if (const unsigned rc = Inflate(s.compressed, total, raw); rc != kPngOk) return rc;

  rgba.assign(std::size_t(s.width) * s.height * 4, 0);
  std::uint8_t* line = raw.data();
  for (const Pass& p : passes) {
    if (!p.width || !p.height) continue;
    const std::size_t n = RowBytes(p.width, bitsPerPixel);
    const std::uint8_t* prior = nullptr;
    for (std::uint32_t row = 0; row < p.height; ++row) {
      const std::uint8_t filter = line[0];
      std::uint8_t* data = line + 1;
      if (!Unfilter(filter, data, prior, n, filterDistance)) return kPngErrFilter;
      const std::size_t y = p.y0 + std::size_t(row) * p.dy;
      for (std::uint32_t i = 0; i < p.width; ++i) {
        const std::size_t x = p.x0 + std::size_t(i) * p.dx;
        if (!ConvertPixel(s, data, i, &rgba[(y * s.width + x) * 4])) return kPngErrPaletteIndex;
      }
      prior = data;
      line += 1 + n;
    }
  }
  return kPngOk;
}

unsigned ReadChunks(const std::uint8_t* data, std::size_t size, CPngDecodeState& s,
                    std::vector<std::uint8_t>& rgba) {
  if (!data || size == 0) return kPngErrEmpty;
  if (size <= 28) return kPngErrTooShort;
  if (std::memcmp(data, kSignature, 8) != 0) return kPngErrSignature;
  if (std::memcmp(data + 12, "IHDR", 4) != 0) return kPngErrNoHeader;
  s.width = Be32(data + 16);
  s.height = Be32(data + 20);
  s.bitDepth = data[24];
  s.colourType = data[25];
  s.compression = data[26];
  s.filterMethod = data[27];
  s.interlace = data[28];
  if (s.compression != 0 || s.filterMethod != 0 || s.interlace > 1) return kPngErrMethod;
  if (!ValidDepth(s.colourType, s.bitDepth)) return kPngErrColourType;

  std::size_t pos = 33;  // behind IHDR's data and CRC
  for (;;) {
    // The whole chunk, CRC included, must lie inside the input (the CRC itself is not checked).
    if (pos + 12 > size) return pos >= size ? kPngErrNoEnd : kPngErrChunkBounds;
    const std::uint32_t length = Be32(data + pos);
    if (length & 0x80000000u) return kPngErrChunkBounds;
    if (size - pos - 12 < length) return kPngErrChunkBounds;
    const std::uint8_t* type = data + pos + 4;
    const std::uint8_t* body = data + pos + 8;

    if (std::memcmp(type, "IDAT", 4) == 0) {
      s.compressed.insert(s.compressed.end(), body, body + length);
    } else if (std::memcmp(type, "PLTE", 4) == 0) {
      const unsigned entries = (length + 2) / 3;
      if (entries > 256) return kPngErrPalette;
      for (unsigned i = 0; i < entries; ++i) {
        for (unsigned c = 0; c < 3; ++c) {
          const std::size_t at = std::size_t(i) * 3 + c;
          s.palette[4 * i + c] = at < length ? body[at] : 0;  // a cut last entry reads as 0
        }
        s.palette[4 * i + 3] = 255;
      }
      s.paletteSize = entries;
    } else if (std::memcmp(type, "tRNS", 4) == 0) {
      if (s.colourType == 3) {
        if (length > s.paletteSize) return kPngErrTransparency;
        for (std::uint32_t i = 0; i < length; ++i) s.palette[4 * i + 3] = body[i];
      } else if (s.colourType == 0) {
        if (length != 2) return kPngErrTransparency;
        s.keyRed = s.keyGreen = s.keyBlue = Be16(body);
      } else if (s.colourType == 2) {
        if (length != 6) return kPngErrTransparency;
        s.keyRed = Be16(body);
        s.keyGreen = Be16(body + 2);
        s.keyBlue = Be16(body + 4);
      } else {
        return kPngErrTransparency;
      }
      s.keyDefined = true;
    } else if (std::memcmp(type, "IEND", 4) == 0) {
      return DecodeImage(s, rgba);
    } else if (!(type[0] & 0x20)) {  // bit 5 of the first letter clear: upper case, critical
      return kPngErrUnknownCritical;
    }
    pos += 12 + std::size_t(length);
  }
}

}  // namespace

unsigned DecodePng(const std::uint8_t* data, std::size_t size, std::vector<std::uint8_t>* rgba,
                   CPngDecodeState* state) {
  CPngDecodeState local;
  CPngDecodeState& s = state ? *state : local;
  s = CPngDecodeState{};
  std::vector<std::uint8_t> pixels;
  s.error = ReadChunks(data, size, s, pixels);
  if (s.error != kPngOk) pixels.clear();
  if (rgba) *rgba = std::move(pixels);
  return s.error;
}

QImage CreatePngDibSection(const std::uint8_t* data, std::size_t size, int* width, int* height) {
  if (width) *width = 0;
  if (height) *height = 0;
  std::vector<std::uint8_t> rgba;
  CPngDecodeState state;
  if (DecodePng(data, size, &rgba, &state) != kPngOk) return {};
  if (state.width > 0x7FFFFFFFu || state.height > 0x7FFFFFFFu) return {};
  const int w = int(state.width), h = int(state.height);
  QImage image(w, h, QImage::Format_ARGB32_Premultiplied);
  if (image.isNull()) return {};
  // Premultiplied as channel * alpha >> 8 (not / 255): an opaque 255 becomes 254. The image
  // lists were made with this rounding, so it stays.
  const std::uint8_t* in = rgba.data();
  for (int y = 0; y < h; ++y) {
    auto* out = reinterpret_cast<QRgb*>(image.scanLine(y));
    for (int x = 0; x < w; ++x, in += 4) {
      const unsigned a = in[3];
      out[x] = qRgba(int((in[0] * a) >> 8), int((in[1] * a) >> 8), int((in[2] * a) >> 8), int(a));
    }
  }
  if (width) *width = w;
  if (height) *height = h;
  return image;
}

QImage LoadPngResourceDib(const QString& name, const QString& type, int* width, int* height) {
  if (width) *width = 0;
  if (height) *height = 0;
  if (type.compare(QLatin1String("PNG_FILE"), Qt::CaseInsensitive) != 0 || name.isEmpty())
    return {};
  // Resource names are not case-sensitive: "ImgList_16" and "IMGLIST_16" are the same image.
  const QDir folder(QStringLiteral(":/icons"));
  const QString wanted = name + QLatin1String(".png");
  QString found;
  for (const QString& entry : folder.entryList(QDir::Files)) {
    if (entry.compare(wanted, Qt::CaseInsensitive) == 0) {
      found = folder.filePath(entry);
      break;
    }
  }
  if (found.isEmpty()) return {};
  QFile file(found);
  if (!file.open(QIODevice::ReadOnly)) return {};
  const QByteArray bytes = file.readAll();
  if (bytes.isEmpty()) return {};
  return CreatePngDibSection(reinterpret_cast<const std::uint8_t*>(bytes.constData()),
                             std::size_t(bytes.size()), width, height);
}
