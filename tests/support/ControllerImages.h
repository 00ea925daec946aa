#pragma once
// Controller images for tests that fill a device tree: a named controller with numbered parts,
// and a lookup of the first item with a flag.
#include "devicecomm/DeviceImage.h"
#include "devicetree/CTreeMgr.h"

#include <QString>

#include <cstring>
#include <span>
#include <vector>

namespace k7test {

using ControllerImage = std::vector<std::uint8_t>;

inline void PutText(std::uint8_t* p, const char* text, std::size_t width) {
  std::memset(p, ' ', width);
  std::memcpy(p, text, std::strlen(text));
}

// A controller with `parts` parts in group 0 of block 0, named "Part 1", "Part 2", ...; the
// first one named `first` when given.
inline ControllerImage MakeController(const char* name, int parts, const char* first = nullptr) {
  ControllerImage img(DeviceImage::kSize, 0);
  PutText(img.data() + DeviceImage::BlockOffset(0, 0, 0) + 129, name, 30);
  for (int j = 0; j < parts; ++j) {
    img[DeviceImage::BlockOffset(0, 0, 0) + 97 + j] = 0x80;
    std::uint8_t* rec = img.data() + DeviceImage::BlockOffset(0, 0, j + 1);
    rec[14] = 1;
    rec[15] = 1;
    const QByteArray pname =
        j == 0 && first ? QByteArray(first) : QStringLiteral("Part %1").arg(j + 1).toLatin1();
    PutText(rec + 176, pname.constData(), 20);
  }
  return img;
}

inline std::span<const std::uint8_t, DeviceImage::kSize> View(const ControllerImage& i) {
  return std::span<const std::uint8_t, DeviceImage::kSize>(i.data(), DeviceImage::kSize);
}

// The first item below `top` with `flag`, depth first; TREE_NONE when there is none.
inline TreeHandle FirstWith(const CTreeMgr& t, TreeHandle top, std::uint32_t flag) {
  for (TreeHandle h = t.GetNextItem(TREE_NONE, top); h != TREE_NONE; h = t.GetNextItem(h, top))
    if (t.GetItemFlags(h) & flag) return h;
  return TREE_NONE;
}

}  // namespace k7test
