// Part and device transfers of a channel against a simulated controller on a pty, through a
// real server: a whole controller read equals the controller's memory (apart from the repairs
// of older headers), refused parts are never written, accepted ones land in their slot, and
// a device write puts every used part back.
#include "ChannelRig.h"

#include "devicecomm/ComResult.h"
#include "devicecomm/DeviceImage.h"
#include "devicecomm/DeviceRepair.h"
#include "support/SimWritableParts.h"
#include "partdata/PartRecord.h"

#include <cstring>

using namespace k7test;

namespace {

const uint8_t kAttached[3] = {0, 0, 0};

k7sim::CK7SimConfig SixteenPrograms() {
  k7sim::CK7SimConfig c;
  c.kind = 5;
  c.programs = 16;
  c.loggingCapable = false;
  c.baud = -1;  // no line pacing: these tests are about where blocks go, not speed
  c.pattern = true;  // blocks are checked against the byte patterns
  return c;
}

QByteArray BlockBytes(const k7sim::Block& b) { return QByteArray(reinterpret_cast<const char*>(b.data()), 256); }

// The image a read must give for the simulator's memory: unused slots 0xFF and out of the
// page masks, parts as read (TIG kind synchronised), bank 0's headers repaired.
QByteArray ExpectedImage(k7sim::CK7Simulator& sim) {
  QByteArray image(int(DeviceImage::kSize), '\0');
  auto at = [&](unsigned e, unsigned g, unsigned p) {
    return reinterpret_cast<uint8_t*>(image.data()) + DeviceImage::BlockOffset(e, g, p);
  };
  auto lock = sim.Locked();
  for (unsigned e = 0; e < 16; ++e) {
    for (unsigned g = 0; g < 4; ++g) {
      const k7sim::Block header = *sim.Device().Find(k7sim::CK7SimDevice::ProgramBank(int(e), int(g)), 32);
      std::memcpy(at(e, g, 0), header.data(), 256);
      for (unsigned p = 1; p < 32; ++p) {
        if (header[96 + p] & 0x80) {
          uint8_t* b = at(e, g, p);
          std::memcpy(b, sim.Device().Find(k7sim::CK7SimDevice::ProgramBank(int(e), int(g)), int(32 + p))->data(), 256);
          SyncTigKind(b);
          at(e, g, 0)[96 + p] = uint8_t(0x80 | (b[15] & 7) << 4 | (b[14] & 15));
        } else {
          std::memset(at(e, g, p), 0xFF, 256);
          uint8_t* mask = at(e, 0, 0) + 159 + 4 * g;
          mask[p / 8] &= uint8_t(~(1u << (p % 8)));
        }
      }
    }
  }
  auto hs = [&](unsigned g) { return K7HeaderSpan(at(0, g, 0), 256); };
  RepairDeviceBlocks(hs(0), hs(1), hs(2), hs(3), 0, 0, 0);
  return image;
}


}  // namespace

class ComChannelDeviceTest : public ChannelRig {};

// The whole controller comes back as it is in the controller; status block and the bank-8
// header block travel in the trailer.
TEST_F(ComChannelDeviceTest, DeviceReadEqualsControllerMemory) {
  int i = 0;
  K7_ADD_CONTROLLER(SixteenPrograms(), i);
  ComChannel& c = *m_channels[i];
  const uint32_t id = c.QueueReadDevice(kAttached, true, 11, 12);
  ASSERT_NE(id, 0u);
  const auto done = m_logs[i]->WaitDone(id, 240);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->Ok, 1);
  EXPECT_EQ(done->Result, 0);
  EXPECT_EQ(done->Firmware, 624);
  EXPECT_EQ(done->DeviceType, '6');
  EXPECT_EQ(done->Node, 11u);
  EXPECT_EQ(done->SourceNode, 12u);
  ASSERT_EQ(done->Payload.size(), qsizetype(DeviceImage::kSize));
  const QByteArray expected = ExpectedImage(*m_sims[i]);
  for (unsigned e = 0; e < 16; ++e)
    for (unsigned g = 0; g < 4; ++g)
      for (unsigned p = 0; p < 32; ++p) {
        const size_t o = DeviceImage::BlockOffset(e, g, p);
        for (int b = 0; b < 256; ++b)
          ASSERT_EQ(uint8_t(done->Payload.at(qsizetype(o) + b)), uint8_t(expected.at(qsizetype(o) + b)))
              << "program " << e << " group " << g << " part " << p << " byte " << b;
      }
  auto lock = m_sims[i]->Locked();
  EXPECT_EQ(done->Payload.mid(qsizetype(DeviceImage::kBank8HeaderOffset), 256),
            BlockBytes(*m_sims[i]->Device().Find(8, 32)));
  EXPECT_EQ(GetU32(reinterpret_cast<const uint8_t*>(done->Payload.constData()) + DeviceImage::kBank8FlagOffset), 1u);
  EXPECT_EQ(uint8_t(done->Payload.at(qsizetype(DeviceImage::kStatusOffset + 183))), 124);
}

// A part the controller's firmware cannot take is refused before anything is written; an
// accepted one lands in its bank, page and slot; reading an unused slot's 0xFF block says the
// part is not valid.
TEST_F(ComChannelDeviceTest, PartWriteRefusedOrPlaced) {
  int i = 0;
  K7_ADD_CONTROLLER(SixteenPrograms(), i);
  ComChannel& c = *m_channels[i];
  k7sim::CK7Simulator& sim = *m_sims[i];
  const int bank = k7sim::CK7SimDevice::ProgramBank(2, 1);
  k7sim::Block before;
  PartRecord part;
  {
    auto lock = sim.Locked();
    before = *sim.Device().Find(bank, 32 + 3);
    std::memcpy(part.data(), sim.Device().Find(bank, 32 + 2)->data(), 256);
  }
  // softWELD (kind 8) with material data needs firmware 6.52; this controller has 6.24.
  PartRecord soft = part;
  soft.data()[14] = 8;
  soft.data()[175] |= 0xC0;
  soft.data()[159] = 0x8A;
  const uint32_t refused = c.QueueWritePart(soft.data(), 2, 1, 3, kAttached, true, 1);
  const auto r = m_logs[i]->WaitDone(refused);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Result, 11);
  // A MIG part without material data (its gas gets a name on the way, so the check changes it).
  PartRecord bare = part;
  bare.data()[14] = 1;
  bare.data()[175] = 0x80;
  std::memset(bare.data() + 128, ' ', 8);
  bare.data()[kOffGasCode] = 4;
  const uint32_t refused2 = c.QueueWritePart(bare.data(), 2, 1, 3, kAttached, true, 2);
  const auto r2 = m_logs[i]->WaitDone(refused2);
  ASSERT_TRUE(r2);
  EXPECT_EQ(r2->Result, 17);
  {
    auto lock = sim.Locked();
    EXPECT_EQ(*sim.Device().Find(bank, 32 + 3), before);
  }
  EXPECT_EQ(m_status->Texts().filter(ComResultText(17)).size(), 1)
      << m_status->Texts().join(QLatin1Char('\n')).toStdString();

  // A current-form part with material data goes to program 2, group 1, slot 3.
  PartRecord good = part;
  good.data()[14] = 1;
  good.data()[175] = 0xC0;
  good.data()[159] = 0x8A;
  std::memcpy(good.data() + 128, "CO2     ", 8);
  const uint32_t placed = c.QueueWritePart(good.data(), 2, 1, 3, kAttached, true, 3);
  const auto w = m_logs[i]->WaitDone(placed);
  ASSERT_TRUE(w);
  EXPECT_EQ(w->Result, 0);
  EXPECT_EQ(w->Ok, 1);
  {
    auto lock = sim.Locked();
    EXPECT_EQ(BlockBytes(*sim.Device().Find(bank, 32 + 3)),
              QByteArray(reinterpret_cast<const char*>(w->Block.data()), 256));
  }
  const uint32_t back = c.QueueReadPart(2, 1, 3, kAttached, true, 4);
  const auto rb = m_logs[i]->WaitDone(back);
  ASSERT_TRUE(rb);
  EXPECT_EQ(rb->Block, w->Block);

  {
    auto lock = sim.Locked();
    sim.Device().Find(bank, 32 + 30)->fill(0xFF);
  }
  const uint32_t empty = c.QueueReadPart(2, 1, 30, kAttached, true, 5);
  const auto re = m_logs[i]->WaitDone(empty);
  ASSERT_TRUE(re);
  EXPECT_EQ(re->Result, 14);
}

// Reading a controller and writing the image back leaves its memory as it was (the
// repaired headers aside) and writes only used slots.
TEST_F(ComChannelDeviceTest, DeviceWriteRestoresEveryUsedPart) {
  int i = 0;
  K7_ADD_CONTROLLER(SixteenPrograms(), i);
  ComChannel& c = *m_channels[i];
  k7sim::CK7Simulator& sim = *m_sims[i];
  k7test::MakePartsWritable(sim);
  const uint32_t id = c.QueueReadDevice(kAttached, true, 0, 0);
  const auto read = m_logs[i]->WaitDone(id, 240);
  ASSERT_TRUE(read && read->Ok);
  // Wipe two used parts on the controller; the write puts them back.
  const int bank = k7sim::CK7SimDevice::ProgramBank(5, 2);
  QByteArray before;
  {
    auto lock = sim.Locked();
    before = BlockBytes(*sim.Device().Find(bank, 33));
    sim.Device().Find(bank, 33)->fill(0);
  }
  const uint32_t w = c.QueueWriteDevice(read->Payload, kAttached, true, 0, 0);
  const auto written = m_logs[i]->WaitDone(w, 240);
  ASSERT_TRUE(written);
  EXPECT_EQ(written->Result, 0);
  EXPECT_EQ(written->Ok, 1);
  auto lock = sim.Locked();
  QByteArray after = BlockBytes(*sim.Device().Find(bank, 33));
  // The written part is the one read (TIG kind synchronised on the way).
  EXPECT_EQ(after, read->Payload.mid(qsizetype(DeviceImage::BlockOffset(5, 2, 1)), 256));
  EXPECT_EQ(after.mid(176, 10), before.mid(176, 10));  // "E05 G2 P01"
}

// A K7p data file: blocks 14-255 of the file fill bank 8 from slot 4 to bank 15 slot 21; the
// control block (bank 8, slot 0) is made not ready first and ready (0xAA, 0x55 at bytes 3-4)
// by the very last write. Firmware for type '7' is refused by this type-'6' controller
// before anything is written.
TEST_F(ComChannelDeviceTest, DataFilePlacedAndMadeReadyLast) {
  int i = 0;
  K7_ADD_CONTROLLER(SixteenPrograms(), i);
  ComChannel& c = *m_channels[i];
  k7sim::CK7Simulator& sim = *m_sims[i];
  QByteArray file(65536, '\0');
  for (int b = 0; b < 256; ++b)
    for (int k = 0; k < 256; ++k) file[b * 256 + k] = char(b ^ k);
  int writesBefore = 0;
  {
    auto lock = sim.Locked();
    writesBefore = sim.Device().writes;
  }
  const uint32_t fw = c.QueueFirmwareUpdate(QByteArray(131072, 'a'), QByteArray(65536, 'b'), true, 1);
  const auto refused = m_logs[i]->WaitDone(fw);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->Result, 9);
  {
    auto lock = sim.Locked();
    EXPECT_EQ(sim.Device().writes, writesBefore);
  }

  const size_t requestsBefore = sim.Received().size();
  const uint32_t id = c.QueueSendK7pDataFile(file, true, 2);
  const auto done = m_logs[i]->WaitDone(id, 120);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->Result, 0);
  EXPECT_EQ(done->Ok, 1);
  const auto received = sim.Received();
  auto lock = sim.Locked();
  for (int k = 0; k < 242; ++k) {
    const int slot = 4 + k;
    const k7sim::Block* b = sim.Device().Find(8 + slot / 32, 32 + slot % 32);
    ASSERT_TRUE(b);
    ASSERT_EQ(BlockBytes(*b), file.mid((14 + k) * 256, 256)) << "block " << 14 + k;
  }
  EXPECT_EQ(BlockBytes(*sim.Device().Find(15, 32 + 22)), BlockBytes(k7sim::CK7SimDevice::Pattern(15, 32 + 22)));
  const k7sim::Block& control = *sim.Device().Find(8, 32);
  EXPECT_EQ(control[3], 0xAA);
  EXPECT_EQ(control[4], 0x55);
  std::vector<QString> writes;
  for (size_t r = requestsBefore; r < received.size(); ++r)
    if (received[r].what.startsWith(QLatin1String("PRS2")) && !received[r].what.contains(QLatin1String("type 24")))
      writes.push_back(received[r].what);
  ASSERT_EQ(writes.size(), 1u + 242u + 1u);
  EXPECT_TRUE(writes.front().contains(QLatin1String("bank 8 type 32"))) << writes.front().toStdString();
  EXPECT_TRUE(writes.back().contains(QLatin1String("bank 8 type 32"))) << writes.back().toStdString();
  const QStringList texts = m_status->Texts();
  EXPECT_TRUE(texts.contains(QStringLiteral("P K7p transfer start")));
  EXPECT_TRUE(texts.contains(QStringLiteral("P K7p transfer 100.0% done")));
  EXPECT_EQ(texts.last(), QStringLiteral("P K7p transfer end"));
}
