// Backup, restore, data file and firmware update from the tree, end to end: simulated
// controllers on pty pairs behind a real server, the tree's port items on their channels.
// A backup archive lists with "unzip -P" and holds the controller's memory; its restore to a
// second controller puts the same parts there; a data file and an update image land in the
// controller's transfer area.
#include "server/ChannelRig.h"
#include "TreeTestSupport.h"

#include "devicecomm/ArchivePasswords.h"
#include "devicecomm/DeviceImage.h"
#include "support/SimWritableParts.h"
#include "devicetree/DataFilePasswords.h"
#include "devicetree/DeviceFileChecks.h"
#include "devicetree/DeviceFileCommands.h"
#include "devicetree/TaskResults.h"
#include "devicetree/TreeOps.h"

#include <cstring>

using namespace k7test;

namespace {

// The settings both tests give each simulated controller, so that a backup and its restore meet
// the same set of program banks on both sides.
k7sim::CK7SimConfig SixteenPrograms() {
  k7sim::CK7SimConfig c;
  c.kind = 5;
  c.programs = 16;
  c.loggingCapable = false;
  c.baud = -1;
  return c;
}


// Copies one 256-byte block out of the simulator, or returns an empty array when the bank has no
// block of that type. Callers hold the simulator's lock during the call; the result is a deep copy
// that no longer depends on it.
QByteArray SimBlock(k7sim::CK7Simulator& sim, int bank, int type) {
  const k7sim::Block* b = sim.Device().Find(bank, type);
  return b ? QByteArray(reinterpret_cast<const char*>(b->data()), 256) : QByteArray();
}

// Builds the tree side by hand on top of the rig's channels and simulators. The tests queue work
// on a tree node, wait for the result in the channel's log, then compare the simulator's memory.
class DeviceFileTransfer : public ChannelRig {
 protected:
  // A port item for the channel and an online controller below it (the summary's firmware
  // byte and type code as given).
  TreeHandle AddOnline(CK7DeviceTree& tree, int channel, const char* name, std::uint8_t firmware,
                       std::uint8_t typeCode = 0) {
    // Channel 0 puts 5 into byte 6 and channel 1 puts 6, so the two ports' records differ.
    std::vector<std::uint8_t> record(19, 0);
    record[6] = std::uint8_t(5 + channel);
    record[10] = 5;
    const TreeHandle port = tree.InsertNode(0x0004000E, record, tree.Tree().GetRootItem(), name, 2);
    // The queue functions are given only the tree and a node, so the port needs its channel before
    // anything is queued. The tree gets a plain pointer; the rig keeps ownership.
    tree.SetChannel(port, m_channels[size_t(channel)].get());
    std::vector<std::uint8_t> img(DeviceImage::kSize, 0);
    // The name is copied without its terminator; the zero-filled image supplies the zero after it.
    std::memcpy(img.data() + 129, name, std::strlen(name));
    // The firmware byte counts from 500: 124 stands for 6.24 and 152 for 6.52.
    img[DeviceImage::kStatusOffset + StatusField::kFirmwareCode] = firmware;
    img[DeviceImage::kStatusOffset + StatusField::kDeviceTypeCode] = typeCode;
    // The span has a fixed extent, so the vector must hold exactly kSize bytes.
    return tree.InsertDeviceImage(std::span<const std::uint8_t, DeviceImage::kSize>(img.data(), img.size()), port,
                                  kKindPorts, 0x18000000, 0x18000000, 0, 0);
  }
  // Packs the entries as e0, e1 and so on, in list order, because the loaders pick images by their
  // position in the archive. The entry files share the environment's root, so a second call
  // overwrites those of the first.
  QString Zip(const QString& out, const QList<QByteArray>& entries, const QByteArray& password) {
    QStringList args{QStringLiteral("-q"), QStringLiteral("-j"), QStringLiteral("-X"), QStringLiteral("-P"),
                     QString::fromLatin1(password), out};
    for (int i = 0; i < entries.size(); ++i) {
      const QString e = m_env.Root() + QStringLiteral("/e%1").arg(i);
      // The file object ends with each turn of the loop, which flushes and closes the entry before
      // zip reads it.
      QFile f(e);
      EXPECT_TRUE(f.open(QIODevice::WriteOnly));
      f.write(entries[i]);
      args << e;
    }
    EXPECT_EQ(RunTool(QStringLiteral("zip"), args), 0);
    return out;
  }
  // Trees in the test bodies keep a pointer to this host; as a fixture member it outlives them.
  TestTreeHost host;
};

}  // namespace

TEST_F(DeviceFileTransfer, BackupFromTheTreeRestoresOntoASecondController) {
  if (FindTool(QStringLiteral("unzip")).isEmpty()) GTEST_SKIP() << "Info-ZIP unzip not installed";
  int a = 0, b = 0;
  K7_ADD_CONTROLLER(SixteenPrograms(), a);
  K7_ADD_CONTROLLER(SixteenPrograms(), b);
  k7test::MakePartsWritable(*m_sims[size_t(a)]);
  {
    // The second controller starts out different: every part renamed.
    auto lock = m_sims[size_t(b)]->Locked();
    // Both simulators start from the same configuration, so without the renaming a restore that
    // wrote nothing could still pass the final comparison. Type 32 is the bank's header and is
    // left alone; parts are types 33 to 63, and missing ones are skipped.
    for (int e = 0; e < 16; ++e)
      for (int g = 0; g < 4; ++g)
        for (int p = 1; p < 32; ++p)
          if (k7sim::Block* blk = m_sims[size_t(b)]->Device().Find(k7sim::CK7SimDevice::ProgramBank(e, g), 32 + p))
            std::memcpy(blk->data() + 176, "OLD PART ON B       ", 20);
  }
  CK7DeviceTree tree(&host, DeviceTreePaths::InFolder(m_env.Root()));
  ASSERT_TRUE(tree.BuildRoots());
  const TreeHandle devA = AddOnline(tree, a, "CELL A", 124);
  const TreeHandle devB = AddOnline(tree, b, "CELL B", 124);
  ASSERT_TRUE(CanBackupOrRestore(tree, devA));
  ASSERT_FALSE(CanFirmwareUpdate(tree, devA));

  const QString file = DefaultBackupFileName(tree, devA, m_env.Root());
  EXPECT_TRUE(file.endsWith(QLatin1String("/CELL A.K7B")));
  const std::uint32_t id = QueueBackup(tree, devA, file);
  ASSERT_NE(id, 0u);
  // Queueing replaces the controller's node, so devA is dead from here on and the busy node has to
  // be taken from the task result.
  EXPECT_FALSE(tree.Tree().IsValid(devA));
  const auto done = m_logs[size_t(a)]->WaitDone(id, 240);
  ASSERT_TRUE(done);
  ASSERT_EQ(done->Ok, 1);
  const TreeHandle busy = done->Node;
  // The mask keeps bits 24, 25, 27 and 28. While the task is pending bits 24 and 25 are set; after
  // the result is applied only bit 28 remains.
  EXPECT_EQ(tree.Tree().GetItemFlags(busy) & 0x1B000000u, 0x03000000u);
  EXPECT_EQ(done->Context.toString(), file);
  // The result lands in the tree: the controller read takes the busy item's place, and the
  // image goes into the archive named with the read.
  CTreeOps ops(tree, nullptr);
  // The parent must be read before the result is applied, since that step removes the busy node.
  const TreeHandle port = tree.Tree().GetParentItem(busy);
  const TreeActions actions = ApplyTaskResult(ops, *done, TREE_NONE);
  EXPECT_FALSE(tree.Tree().IsValid(busy));
  ASSERT_NE(tree.Tree().GetChildItem(port), TREE_NONE);
  EXPECT_EQ(tree.Tree().GetItemFlags(tree.Tree().GetChildItem(port)) & 0x1B000000u, 0x10000000u);
  ASSERT_FALSE(actions.empty());
  EXPECT_EQ(actions.back().type, LogType::Msg);
  EXPECT_EQ(actions.back().text, QLatin1String("0049 - Received K7p backup <") + file + '>');

  QByteArray listing, entry;
  ASSERT_EQ(RunTool(QStringLiteral("unzip"), {QStringLiteral("-l"), file}, &listing), 0);
  // With -p unzip writes only the entry's bytes to its output, so they can be compared directly
  // with the payload of the read.
  ASSERT_EQ(RunTool(QStringLiteral("unzip"),
                    {QStringLiteral("-P"), QString::fromLatin1(BackupArchivePassword()), QStringLiteral("-p"), file},
                    &entry),
            0);
  ASSERT_EQ(std::size_t(entry.size()), DeviceImage::kSize);
  EXPECT_EQ(entry, done->Payload);
  // Every used part of the controller is in the archive at its place.
  int used = 0;
  {
    k7sim::CK7Simulator& sim = *m_sims[size_t(a)];
    auto lock = sim.Locked();
    for (unsigned e = 0; e < 16; ++e)
      for (unsigned g = 0; g < 4; ++g) {
        const int bank = k7sim::CK7SimDevice::ProgramBank(int(e), int(g));
        const QByteArray header = SimBlock(sim, bank, 32);
        for (unsigned p = 1; p < 32; ++p) {
          // Bit 7 of header byte 96 + p marks part p as used: for part 3 that is byte 99, and its
          // block has type 35.
          if (!(std::uint8_t(header.at(96 + p)) & 0x80)) continue;
          ++used;
          // Compares the 20-byte name at offset 176 of the part's block, once at its place in the
          // image and once in the simulator.
          EXPECT_EQ(entry.mid(qsizetype(DeviceImage::BlockOffset(e, g, p)) + 176, 20), SimBlock(sim, bank, int(32 + p)).mid(176, 20))
              << e << '/' << g << '/' << p;
        }
      }
  }
  // Guards against an empty pass: with no used part the loop above would have compared nothing.
  ASSERT_GT(used, 0);

  // Restore onto the second controller.
  const DeviceFileLoad restore = LoadRestoreImage(file);
  ASSERT_TRUE(restore.Ok()) << restore.messageId;
  const std::uint32_t rid = QueueRestore(tree, devB, restore.data);
  ASSERT_NE(rid, 0u);
  const auto written = m_logs[size_t(b)]->WaitDone(rid, 240);
  ASSERT_TRUE(written);
  EXPECT_EQ(written->Ok, 1);
  EXPECT_EQ(written->Result, 0);
  k7sim::CK7Simulator& simA = *m_sims[size_t(a)];
  k7sim::CK7Simulator& simB = *m_sims[size_t(b)];
  // Taken only after the restore has reported its end, and both held together so that the two
  // memories stay still during the comparison.
  auto lockA = simA.Locked();
  auto lockB = simB.Locked();
  for (int e = 0; e < 16; ++e)
    for (int g = 0; g < 4; ++g) {
      const int bank = k7sim::CK7SimDevice::ProgramBank(e, g);
      const QByteArray header = SimBlock(simA, bank, 32);
      for (int p = 1; p < 32; ++p) {
        // A's header decides what is compared, now over the whole 256-byte block. Parts unused on
        // A are not looked at on B.
        if (std::uint8_t(header.at(96 + p)) & 0x80) {
          EXPECT_EQ(SimBlock(simB, bank, 32 + p), SimBlock(simA, bank, 32 + p)) << e << '/' << g << '/' << p;
        }
      }
    }
}

TEST_F(DeviceFileTransfer, DataFileAndFirmwareLandInTheTransferArea) {
  if (FindTool(QStringLiteral("zip")).isEmpty()) GTEST_SKIP() << "Info-ZIP zip not installed";
  int a = 0, b = 0;
  K7_ADD_CONTROLLER(SixteenPrograms(), a);
  K7_ADD_CONTROLLER(SixteenPrograms(), b);
  {
    // The second controller is a D7ar of type '7' (firmware 6.52).
    auto lock = m_sims[size_t(b)]->Locked();
    // The simulator's status and the image given to AddOnline are set separately, so firmware 152
    // and type '7' must be repeated there for the tree to describe the same controller.
    m_sims[size_t(b)]->Device().Status()[k7sim::kStatusFirmware] = 152;
    m_sims[size_t(b)]->Device().Status()[k7sim::kStatusDeviceType] = '7';
  }
  CK7DeviceTree tree(&host, DeviceTreePaths::InFolder(m_env.Root()));
  ASSERT_TRUE(tree.BuildRoots());
  const TreeHandle k7p = AddOnline(tree, a, "K7P", 124);
  const TreeHandle d7ar = AddOnline(tree, b, "D7AR", 152, '7');
  ASSERT_TRUE(CanFirmwareUpdate(tree, d7ar));

  // A plain 64 KB data file for the type-'6' controller with firmware 6.24.
  QByteArray data(65536, '\0');
  // Byte 0 of each 256-byte page equals the page number, so page 14 starts with 14 and a page
  // stored at the wrong place shows up.
  for (int i = 0; i < data.size(); ++i) data[i] = char((i >> 8) ^ (i & 0xFF));
  // Has to agree with the 624 passed to the loader (500 + 124), which refuses a file for other
  // firmware. It lies in page 5, outside the pages compared below.
  data[0x5FF] = char(124);
  const QString dataPath = m_env.Root() + QStringLiteral("/K624data.bin");
  {
    QFile f(dataPath);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(data);
  }
  const DeviceFileLoad load = LoadK7pDataFile(dataPath, 624, '6');
  ASSERT_TRUE(load.Ok()) << load.messageId;
  const std::uint32_t id = QueueK7pDataFile(tree, k7p, load.data);
  ASSERT_NE(id, 0u);
  const auto done = m_logs[size_t(a)]->WaitDone(id, 120);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->Ok, 1);
  {
    auto lock = m_sims[size_t(a)]->Locked();
    // Both checks fit page = (bank - 8) * 32 + (type - 32) + 10: bank 8, type 36 gives 0 + 4 + 10
    // = 14, and bank 15, type 53 gives 224 + 21 + 10 = 255, the last page of the 64 KB.
    EXPECT_EQ(SimBlock(*m_sims[size_t(a)], 8, 32 + 4), data.mid(14 * 256, 256));
    EXPECT_EQ(SimBlock(*m_sims[size_t(a)], 15, 32 + 21), data.mid(255 * 256, 256));
  }

  // An update program for the D7ar: entry 0 the 128 KB image with the "77" mark.
  QByteArray main(131072, '\0'), second(65536, '\0');
  for (int i = 0; i < main.size(); ++i) main[i] = char((i * 13) >> 8);
  for (int i = 0; i < second.size(); ++i) second[i] = char(i * 7);
  // The mark fills bytes 506 to 511 and the version text 514 to 517, so page 0, compared at the
  // end, keeps its plain pattern.
  std::memcpy(main.data() + 506, "770652", 6);
  std::memcpy(main.data() + 514, "6.52", 4);
  const QString archive = Zip(m_env.Root() + QStringLiteral("/fw.zip"), {main, second}, FirmwareArchivePassword());
  const QString exe = m_env.Root() + QStringLiteral("/K76052.exe");
  {
    QFile in(archive), out(exe);
    ASSERT_TRUE(in.open(QIODevice::ReadOnly) && out.open(QIODevice::WriteOnly));
    out.write(QByteArray(4096, 'S') + in.readAll());
  }
  // The 4096-byte stub shifts the archive, and -A corrects its stored offsets to match. The block
  // above has to end first so that the program is completely written.
  ASSERT_EQ(RunTool(QStringLiteral("zip"), {QStringLiteral("-q"), QStringLiteral("-A"), exe}), 0);
  // With false the second image is entry 1; true would ask for entry 4, which this two-entry
  // archive does not have.
  const DeviceFileLoad fw = LoadFirmwareImages(exe, false, '7');
  ASSERT_TRUE(fw.Ok()) << fw.messageId;
  const std::uint32_t fid = QueueFirmwareUpdate(tree, d7ar, fw.data, fw.data2);
  ASSERT_NE(fid, 0u);
  const auto updated = m_logs[size_t(b)]->WaitDone(fid, 240);
  ASSERT_TRUE(updated);
  EXPECT_EQ(updated->Ok, 1);
  EXPECT_EQ(updated->Result, 0);
  auto lock = m_sims[size_t(b)]->Locked();
  // The main image starts at bank 32, type 32, while page 14 of the second image lands in the same
  // block as page 14 of a data file.
  EXPECT_EQ(SimBlock(*m_sims[size_t(b)], 32, 32), main.left(256));
  EXPECT_EQ(SimBlock(*m_sims[size_t(b)], 8, 32 + 4), second.mid(14 * 256, 256));
}
