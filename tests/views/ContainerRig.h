#pragma once
// The device tree window offscreen for the container tests: a shown window on a data folder of
// its own with one controller in the K7 pool.
#include "core/K7Draw.h"
#include "core/K7MessageBox.h"
#include "devicecomm/DeviceImage.h"
#include "devicetree/CK7DeviceTree.h"
#include "devicetree/CTreeMgr.h"
#include "devicetree/TreeItems.h"
#include "support/ControllerImages.h"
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
