// Read requests through a real channel (its port a recording fake held at a gate, so the
// queued tasks can be looked at): the address rule, the busy marks, the alarm-delete choice,
// the whole-device replacement, and a refused queue that leaves the tree unchanged.
#include "TreeTestSupport.h"

#include "core/K7Draw.h"
#include "devicecomm/ComChannel.h"
#include "devicecomm/FakeComPort.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

// Holds the worker of a real ComChannel at a closed gate, so that a request's return value, its
// queued task and the tree's flags can be checked before the task runs. A test calls MakePort to
// hang a controller below a port node bound to the channel, sends a request through the tree and
// fetches the task by the returned id with Task. An id of 0 means that nothing was queued. The
// channel owns the fake port; the plain pointer to it is good only while the channel lives.
class ReadRequests : public ::testing::Test {
 protected:
  void SetUp() override {
    tree = std::make_unique<CK7DeviceTree>(&host, DeviceTreePaths::InFolder(env.Root()));
    ASSERT_TRUE(tree->BuildRoots());
    auto fake = std::make_unique<CFakeComPort>();
    port = fake.get();
    // The gate has to be closed before the channel gets the port, or the init task could pass it.
    port->CloseGate();
    channel = std::make_unique<ComChannel>(0xFFFFFFFFu, 0, 1, std::move(fake));
    // The worker is held inside an init task at the gate, so that every request stays queued.
    ASSERT_TRUE(channel->QueueInit(1, 0, false, 0, 0));
    port->WaitArrived(1);
  }
  // Runs even when an assertion in SetUp failed, hence the null checks. The gate opens before
  // Shutdown so that a worker held there can go on, and the read-only mode is reset because it
  // outlives the fixture.
  void TearDown() override {
    if (port) port->OpenGate();
    if (channel) channel->Shutdown();
    SetReadOnlyMode(false);
  }
  // A port node of that kind with one controller at network 1, station 5, line 1, holding one
  // part (block 0, group 1, part 3).
  void MakePort(std::uint8_t kind) {
    std::vector<std::uint8_t> record(19, 0);
    record[6] = 1;
    record[10] = kind;
    portNode = tree->InsertNode(0x0004000E, record, tree->Tree().GetRootItem(), "COM1", 2);
    tree->SetChannel(portNode, channel.get());
    std::vector<std::uint8_t> img(DeviceImage::kSize, 0);
    img[2] = 9, img[3] = 9, img[4] = 1, img[5] = 5, img[6] = 1;
    std::memcpy(img.data() + 129, "ONLINE", 6);
    // Presence marks count from 0 and part numbers from 1: the mark at 97 + 2 makes part 3.
    img[DeviceImage::BlockOffset(0, 1, 0) + 97 + 2] = 0x80;
    img[DeviceImage::kStatusOffset + StatusField::kHighestGroup] = 3;
    device = tree->InsertDeviceImage(std::span<const std::uint8_t, DeviceImage::kSize>(img.data(), img.size()), portNode,
                                     kKindPorts, 0x1800000E & ~0xEu, 0x18000000, 0, 0);
    ASSERT_NE(device, TREE_NONE);
    // The controller's first child is group 0, so its next sibling is group 1. Part 3 is the first
    // child there because no other part is marked present.
    const TreeHandle group1 = tree->Tree().GetNextSiblingItem(tree->Tree().GetChildItem(device));
    part = tree->Tree().GetChildItem(group1);
    ASSERT_NE(part, TREE_NONE);
  }
  ComTask Task(std::uint32_t id) {
    ComTask t;
    // EXPECT rather than ASSERT, since a fatal assertion cannot be used in a function that returns
    // a value.
    EXPECT_TRUE(channel->GetTaskCopy(id, &t));
    return t;
  }

  k7test::ScopedK7Env env;
  TestTreeHost host;
  std::unique_ptr<CK7DeviceTree> tree;
  CFakeComPort* port = nullptr;
  std::unique_ptr<ComChannel> channel;
  TreeHandle portNode = TREE_NONE, device = TREE_NONE, part = TREE_NONE;
};

}  // namespace

TEST_F(ReadRequests, PartReadAddressRuleAndBusyMarks) {
  // On a port of kind 5 the network byte goes out as 0; on kind 3 the address is kept.
  for (std::uint8_t kind : {5, 3}) {
    SCOPED_TRACE(kind);
    MakePort(kind);
    const std::uint32_t id = tree->RequestPartRead(part);
    ASSERT_NE(id, 0u);
    const ComTask t = Task(id);
    EXPECT_EQ(t.Code, kTaskReadPart);
    EXPECT_EQ(t.Node, part);
    EXPECT_EQ(t.Network, kind == 3 ? 1 : 0);
    // The station follows the network byte: 5 on kind 3, 0 on kind 5.
    EXPECT_EQ(t.Distributor, kind == 3 ? 5 : 0);
    EXPECT_EQ(*t.PayloadAt(ComTaskField::kPartBank), 0);
    EXPECT_EQ(*t.PayloadAt(ComTaskField::kPartPage), 1);
    EXPECT_EQ(*t.PayloadAt(ComTaskField::kPartSlot), 3);
    // Of the three bits in the mask only 0x02000000 may be on: the request sets it and leaves both
    // bits of 0x18000000 off.
    EXPECT_EQ(tree->Tree().GetItemFlags(part) & 0x1A000000u, 0x02000000u);
    EXPECT_EQ(tree->View(part).image, 7);
    tree->DeleteItem(portNode);
  }
}

TEST_F(ReadRequests, AlarmDeleteNeedsTheSettingAPoolTwinOrAYes) {
  MakePort(5);
  struct Case {
    bool setting, readOnly, twin, yes;
    std::uint32_t deleteFlag;
    std::size_t questions;
  };
  // In order: setting off, answer no, answer yes, read-only mode, twin in the pool. Only the
  // second and third ask. The twin case must stay last, because the twin remains in the pool once
  // inserted and would spare the later cases their question.
  const Case cases[] = {{false, false, false, true, 0, 0}, {true, false, false, false, 0, 1},
                        {true, false, false, true, 1, 1},  {true, true, false, true, 0, 0},
                        {true, false, true, false, 1, 0}};
  TreeHandle twin = TREE_NONE;
  for (const Case& c : cases) {
    tree->SetDeleteAlarmsAfterRead(c.setting);
    SetReadOnlyMode(c.readOnly);
    host.yes = c.yes;
    host.questions.clear();
    if (c.twin && twin == TREE_NONE) {
      std::vector<std::uint8_t> img(DeviceImage::kSize, 0);
      // Lower case on purpose: the twin must match the controller "ONLINE" without regard to case.
      std::memcpy(img.data() + 129, "online", 6);
      twin = tree->InsertDeviceImage(std::span<const std::uint8_t, DeviceImage::kSize>(img.data(), img.size()),
                                     tree->FindTopNode(kKindDevicePool), kKindDevicePool, 0x38000000, 0x38000000, 0, 0);
    }
    const TreeHandle alarms = tree->FindListNode(device, TreeFlag::kAlarmNode);
    const std::uint32_t id = tree->RequestAlarmRead(alarms);
    // A missing permission drops only the delete flag; the read itself is queued in all five
    // cases.
    ASSERT_NE(id, 0u);
    EXPECT_EQ(Task(id).PayloadAt(ComTaskField::kAlarmDelete)[0], c.deleteFlag);
    EXPECT_EQ(host.questions.size(), c.questions);
  }
  // While the host reports logging, the alarm read is refused altogether, not just its delete
  // part.
  host.logging = true;
  EXPECT_EQ(tree->RequestAlarmRead(tree->FindListNode(device, TreeFlag::kAlarmNode)), 0u);
}

TEST_F(ReadRequests, WholeDeviceReadReplacesTheSubtreeOnlyWhenQueued) {
  MakePort(5);
  // Taken before the request, because the old node and its handle are gone afterwards.
  const std::uint32_t flags = tree->Tree().GetItemFlags(device);
  const std::uint32_t id = tree->RequestDeviceRead(device);
  ASSERT_NE(id, 0u);
  EXPECT_FALSE(tree->Tree().IsValid(device));
  EXPECT_FALSE(tree->Tree().IsValid(part));
  const ComTask t = Task(id);
  EXPECT_EQ(t.Code, kTaskReadDevice);
  // The task must name the new node, or its result would have no item to go to.
  const TreeHandle fresh = t.Node;
  EXPECT_EQ(tree->Tree().GetParentItem(fresh), portNode);
  EXPECT_EQ(tree->Tree().GetChildCount(fresh), 0u);
  // The new node takes over the old flags, gains both bits of 0x03000000 and loses both of
  // 0x18000000, which MakePort had set.
  EXPECT_EQ(tree->Tree().GetItemFlags(fresh), (flags | 0x03000000u) & ~0x18000000u);
  EXPECT_EQ(tree->Label(fresh), QStringLiteral("ONLINE"));

  // A channel that refuses: the controller stays as it was, not busy.
  port->OpenGate();
  // TearDown opens the gate and shuts down again, so both calls have to bear being repeated.
  channel->Shutdown();
  // Clears the bits left by the first request; otherwise the last check could not tell whether the
  // refused ones had set them.
  tree->ChangeItemFlags(fresh, 0, 0x03000000);
  EXPECT_EQ(tree->RequestDeviceRead(fresh), 0u);
  EXPECT_EQ(tree->RequestPartRead(fresh, 0, 0, 1), 0u);
  EXPECT_TRUE(tree->Tree().IsValid(fresh));
  EXPECT_EQ(tree->Tree().GetChildCount(portNode), 1u);
  EXPECT_EQ(tree->Tree().GetItemFlags(fresh) & 0x03000000u, 0u);
}

TEST_F(ReadRequests, MeasureReadSetsTheChannelFlag) {
  MakePort(5);
  const TreeHandle measure = tree->FindListNode(device, TreeFlag::kMeasureNode);
  const std::uint32_t id = tree->RequestMeasureRead(measure, true);
  ASSERT_NE(id, 0u);
  // The worker is still held at the gate, so the flag comes from queuing the request and not from
  // running the task.
  EXPECT_TRUE(channel->IsContinuousMeasuring());
  EXPECT_EQ(Task(id).Code, kTaskContinuousMeasure);
  EXPECT_EQ(tree->View(measure).image, 7);
  EXPECT_EQ(tree->RequestMeasureRead(TREE_NONE, false), 0u);
}
