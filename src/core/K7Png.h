#pragma once
// The program's own PNG decoder for its icon strips and images. It reads PNG from memory
// (zlib-wrapped deflate data, inflated by zlib) and yields 8-bit RGBA pixels; the image list
// helpers turn those into 32-bit pictures with premultiplied alpha.
#include <QImage>
#include <QString>

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

// Why a decode failed; 0 means success.
enum PngError : unsigned {
  kPngOk = 0,
  kPngErrEmpty = 1,            // no input
  kPngErrTooShort = 2,         // 28 bytes or less
  kPngErrSignature = 3,        // not the PNG signature
  kPngErrNoHeader = 4,         // the first chunk is not IHDR
  kPngErrMethod = 5,           // compression or filter method not 0, interlace not 0 or 1
  kPngErrColourType = 6,       // colour type and bit depth not a valid pair
  kPngErrChunkBounds = 7,      // a chunk runs past the end of the input
  kPngErrPalette = 8,          // more than 256 palette entries
  kPngErrTransparency = 9,     // tRNS of the wrong size or for a colour type with alpha
  kPngErrUnknownCritical = 10, // a critical chunk the decoder does not know
  kPngErrNoEnd = 11,           // no IEND chunk
  kPngErrZlibHeader = 12,      // bad zlib header, method, window or a preset dictionary
  kPngErrInflate = 13,         // the deflate data is corrupt
  kPngErrShortData = 14,       // fewer scanline bytes than the image needs
  kPngErrFilter = 15,          // a scanline filter type above 4
  kPngErrPaletteIndex = 16,    // a pixel's index lies at or beyond the palette's end
  kPngErrEmptyImage = 17,      // width or height 0
  kPngErrTooLarge = 18,        // more pixels than the decoder allocates
};

// What the decoder learnt about the image; `error` tells success.
struct CPngDecodeState {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint8_t colourType = 0;   // 0 grey, 2 RGB, 3 palette, 4 grey + alpha, 6 RGBA
  std::uint8_t bitDepth = 0;
  std::uint8_t compression = 0;
  std::uint8_t filterMethod = 0;
  std::uint8_t interlace = 0;    // 0 none, 1 Adam7
  std::uint16_t keyRed = 0;      // tRNS colour key (grey images use one value for all three)
  std::uint16_t keyGreen = 0;
  std::uint16_t keyBlue = 0;
  bool keyDefined = false;
  std::array<std::uint8_t, 4 * 256> palette{};  // red, green, blue, alpha per entry
  unsigned paletteSize = 0;
  std::vector<std::uint8_t> compressed;         // the IDAT data, concatenated
  unsigned error = kPngOk;
};

// Decodes a PNG image into `rgba`: 4 bytes per pixel (red, green, blue, alpha), rows from the
// top. Returns the error code (also left in `state`); `rgba` is empty on failure.
unsigned DecodePng(const std::uint8_t* data, std::size_t size, std::vector<std::uint8_t>* rgba,
                   CPngDecodeState* state = nullptr);

// Decodes a PNG image into a 32-bit picture (QImage::Format_ARGB32_Premultiplied, i.e. blue,
// green, red, alpha in memory) whose colours are premultiplied as channel * alpha >> 8.
// Null on failure; width and height (may be null) receive the size.
QImage CreatePngDibSection(const std::uint8_t* data, std::size_t size, int* width, int* height);

// The program's own image `name` of resource type "PNG_FILE" (compiled in under ":/icons/",
// names compared without regard to case, e.g. "ImgList_16" finds IMGLIST_16.png), decoded by
// CreatePngDibSection. Null when the image is missing or empty, the type is another, or
// decoding fails.
QImage LoadPngResourceDib(const QString& name, const QString& type, int* width, int* height);
