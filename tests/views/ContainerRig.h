#pragma once
// The device tree window offscreen for the container tests: a shown window on a data folder of
// its own with one controller in the K7 pool, and the controller images the tests build.
#include "core/K7Draw.h"
#include "core/K7MessageBox.h"
#include "devicecomm/DeviceImage.h"
#include "devicetree/CK7DeviceTree.h"
#include "devicetree/CTreeMgr.h"
#include "devicetree/TreeItems.h"
#include "support/TestSupport.h"
#include "views/CK7Container.h"
#include "views/CK7TreeCtrl.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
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

// A shown device tree window (1000 x 600, not read-only, message boxes answered by `answer`)
// whose K7 pool holds the controller "WELDER ONE" with `parts` parts, the first named `first`
// when given. TearDown closes the window before the message box handler goes.
class ContainerRig : public ::testing::Test {
 protected:
  ContainerRig(int parts, MessageBoxHandler answer, const char* first = nullptr)
      : m_parts(parts), m_answer(answer), m_first(first) {}

  void SetUp() override {
    SetReadOnlyMode(false);
    SetMessageBoxHandler(m_answer);
    c = std::make_unique<CK7Container>(nullptr, DeviceTreePaths::InFolder(env.Root()), false);
    c->resize(1000, 600);
    c->show();
    QCoreApplication::processEvents();
    pool = c->Data().FindTopNode(kKindDevicePool);
    device = c->InsertDeviceImage(View(MakeController("WELDER ONE", m_parts, m_first)), pool, kKindDevicePool,
                                  0x38000000, 0x38000000);
    ASSERT_NE(device, TREE_NONE);
  }
  void TearDown() override {
    c.reset();
    SetMessageBoxHandler(nullptr);
  }
  TreeHandle FirstWith(TreeHandle top, std::uint32_t flag) { return k7test::FirstWith(c->Data().Tree(), top, flag); }
  // Selects `node` in the tree and reports it at once, as a click would after the delay.
  void Select(TreeHandle node) {
    c->Tree()->SelectNode(node);
    c->Tree()->ReportSelection();
  }

  k7test::ScopedK7Env env;
  std::unique_ptr<CK7Container> c;
  TreeHandle pool = TREE_NONE, device = TREE_NONE;

 private:
  int m_parts;
  MessageBoxHandler m_answer;
  const char* m_first;
};

}  // namespace k7test
