#pragma once
// A server in this process for the end-to-end tests of the views (packet switch, server object,
// port drivers), a simulated controller on one of its COM ports, and the look-up of a
// controller the tree has read through it.
#include "core/CK7ToolApp.h"
#include "devicetree/CTreeMgr.h"
#include "devicetree/TreeItems.h"
#include "support/ServerInProcess.h"
#include "k7sim/CK7Simulator.h"
#include "k7sim/CPtyPair.h"
#include "platform/SerialLine.h"

#include <QApplication>
#include <QString>
#include <QTimer>

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>

namespace k7test {


// Answers the next modal dialog of type D with `answer`, run from the event loop of its exec,
// for as long as the returned timer lives.
template <class D>
std::unique_ptr<QTimer> AnswerDialog(std::function<void(D&)> answer) {
  auto timer = std::make_unique<QTimer>();
  timer->setInterval(10);
  QTimer* t = timer.get();
  QObject::connect(t, &QTimer::timeout, [t, answer] {
    if (auto* d = qobject_cast<D*>(QApplication::activeModalWidget())) {
      t->stop();
      answer(*d);
    }
  });
  timer->start();
  return timer;
}

// A logging-capable controller of kind 5 that answers without pacing to a line speed.
inline k7sim::CK7SimConfig Kind5Controller() {
  k7sim::CK7SimConfig config;
  config.kind = 5;
  config.baud = -1;
  return config;
}

// Starts `sim` on the far end of `pair` and maps the near end as COM`com` of this PC's server.
inline ::testing::AssertionResult StartOnCom(k7sim::CK7Simulator& sim, const k7sim::CPtyPair& pair,
                                             unsigned com = 5) {
  if (!sim.Start(k7::OpenSerialLine(pair.End(1))))
    return ::testing::AssertionFailure() << "the simulator did not start on " << pair.End(1).toStdString();
  K7App()->WriteProfileString("ComPorts", QStringLiteral("COM%1").arg(com), pair.End(0));
  return ::testing::AssertionSuccess();
}

// The first controller below `top` that is completely read (no read state left) and has
// children; TREE_NONE while there is none.
inline TreeHandle ReadController(const CTreeMgr& t, TreeHandle top) {
  for (TreeHandle h = t.GetNextItem(TREE_NONE, top); h != TREE_NONE; h = t.GetNextItem(h, top)) {
    const std::uint32_t f = t.GetItemFlags(h);
    if ((f & TreeFlag::kDevice) && !(f & (TreeFlag::kIncomplete | TreeFlag::kBusy)) && t.GetChildItem(h) != TREE_NONE)
      return h;
  }
  return TREE_NONE;
}

}  // namespace k7test
