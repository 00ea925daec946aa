// The byte-difference history and its binding to a part model.
#include "PartFixtures.h"
#include "partdata/SchweissDaten.h"
#include "partdata/UnDoReDo.h"

#include <QCryptographicHash>

#include <random>

namespace {

QByteArray Md5(const std::vector<uint8_t>& b) {
  // The view only wraps the vector's bytes without copying them, so the vector must stay alive and
  // unresized until the hash has been taken.
  return QCryptographicHash::hash(QByteArrayView(reinterpret_cast<const char*>(b.data()), qsizetype(b.size())),
                                  QCryptographicHash::Md5)
      .toHex();
}

}  // namespace

TEST(UnDoReDo, StepsUndoRedoAndTheDroppedRedoPart) {
  std::vector<uint8_t> buf(256, 0);
  UnDoReDo h;
  EXPECT_FALSE(h.RecordChange()) << "nothing watched";
  h.SetBuffer(buf.data(), 256);
  EXPECT_FALSE(h.RecordChange()) << "nothing changed";
  buf[10] = 1;
  EXPECT_TRUE(h.RecordChange());
  buf[20] = 2;
  buf[21] = 3;
  EXPECT_TRUE(h.RecordChange());
  // One undo takes back the whole recorded step, bytes 20 and 21 together, and leaves the earlier
  // step at byte 10 applied.
  EXPECT_TRUE(h.Undo());
  EXPECT_EQ(buf[20], 0);
  EXPECT_EQ(buf[10], 1);
  EXPECT_TRUE(h.CanRedo());
  buf[30] = 4;
  EXPECT_TRUE(h.RecordChange());
  EXPECT_FALSE(h.CanRedo()) << "a new edit drops the redo step";
  // The two steps are the edits of byte 10 and byte 30; the undone step for bytes 20 and 21 no
  // longer counts.
  EXPECT_EQ(h.StepCount(), 2);

  buf[40] = 9;  // pending, not recorded
  EXPECT_TRUE(h.Undo());
  EXPECT_EQ(buf[40], 0) << "pending changes became a step of their own and were undone";
  EXPECT_EQ(buf[30], 4);
  EXPECT_TRUE(h.Redo());
  EXPECT_EQ(buf[40], 9);
  EXPECT_FALSE(h.Redo());
}

TEST(UnDoReDo, DifferencesWrapModulo256) {
  std::vector<uint8_t> buf(256, 0);
  buf[5] = 250;
  UnDoReDo h;
  h.SetBuffer(buf.data(), 256);
  // 250 + 10 = 260, which is stored as 4. Undo has to get from 4 - 10 = -6 back to 250, so both
  // directions rely on 8-bit wraparound.
  buf[5] = 4;  // +10 modulo 256
  ASSERT_TRUE(h.RecordChange());
  ASSERT_TRUE(h.Undo());
  EXPECT_EQ(buf[5], 250);
  ASSERT_TRUE(h.Redo());
  EXPECT_EQ(buf[5], 4);
}

TEST(UnDoReDo, LargeBuffersKeepTheirOffsets) {
  // Scenario: the device tree watches 2580-byte device summaries. An edit at offset 300 must be
  // undone at 300, not at 300 - 256.
  std::vector<uint8_t> buf(2580, 0x11);
  UnDoReDo h;
  h.SetBuffer(buf.data(), int(buf.size()));
  buf[300] = 0x22;
  // 2579 is the last valid index, so this also covers the end of the watched range.
  buf[2579] = 0x33;
  ASSERT_TRUE(h.RecordChange());
  ASSERT_TRUE(h.Undo());
  EXPECT_EQ(buf[300], 0x11);
  EXPECT_EQ(buf[2579], 0x11);
  // 300 - 256 = 44: an offset cut to its low byte would change this byte instead.
  EXPECT_EQ(buf[44], 0x11);
}

TEST(UnDoReDo, RandomEditSequencesReturnByteIdentical) {
  // Random edits with undo and redo interleaved: undoing everything gives the start again,
  // redoing everything the last recorded state (compared by MD5).
  std::mt19937 rng(2580);
  // Offsets of the first size fit in one byte, those of the second do not.
  for (int size : {256, 2580}) {
    for (int round = 0; round < 20; ++round) {
      std::vector<uint8_t> buf(static_cast<size_t>(size));
      for (auto& b : buf) b = uint8_t(rng());
      const QByteArray start = Md5(buf);
      UnDoReDo h;
      h.SetBuffer(buf.data(), size);
      for (int op = 0; op < 60; ++op) {
        // 0 asks for an undo and 1 for a redo; when that is not possible, the turn becomes an
        // edit, as it does for 2 and 3.
        const int what = int(rng() % 4);
        if (what == 0 && h.CanUndo()) {
          h.Undo();
        } else if (what == 1 && h.CanRedo()) {
          h.Redo();
        } else {
          const int n = 1 + int(rng() % 8);
          // Positions can repeat and a new value can equal the old one, so an edit may change
          // fewer than n bytes, or none.
          for (int i = 0; i < n; ++i) buf[rng() % size_t(size)] = uint8_t(rng());
          if (rng() % 2) h.RecordChange();  // sometimes left pending for the next undo
        }
      }
      // Turns pending bytes into a step before the walk. If nothing was pending, redo steps may
      // still be left from the last undo, so the loop below goes to the newest state before its
      // hash is taken.
      h.RecordChange();
      while (h.CanRedo()) h.Redo();
      const QByteArray last = Md5(buf);
      while (h.CanUndo()) h.Undo();
      EXPECT_EQ(Md5(buf), start) << "size " << size << " round " << round;
      while (h.CanRedo()) h.Redo();
      EXPECT_EQ(Md5(buf), last) << "size " << size << " round " << round;
    }
  }
}

TEST(PartUndo, HistoryFollowsThePartAcrossObjects) {
  CScopedPartEnv env;
  SchweissDaten a, b;
  PartRecord r = FixtureRecord(0);
  a.SetPart(r.data());
  EXPECT_FALSE(a.CanUndo());
  EXPECT_FALSE(a.RecordUndoStep()) << "no history attached";
  ASSERT_TRUE(a.AttachUndo());
  EXPECT_FALSE(a.AttachUndo(std::make_unique<UnDoReDo>())) << "one history per object";
  // The rename records its own step; the undo in the second object depends on it, as
  // RecordUndoStep is not called here.
  ASSERT_TRUE(a.SetPartName("First"));
  std::unique_ptr<UnDoReDo> h = a.DetachUndo();
  ASSERT_TRUE(h);
  EXPECT_FALSE(a.CanUndo());

  // The view shows the same part in another object and re-attaches the history.
  PartRecord again = a.Record();
  // The part is loaded before the history is attached, because loading a part empties an attached
  // history, as the end of this test shows.
  b.SetPart(again.data());
  ASSERT_TRUE(b.AttachUndo(std::move(h)));
  EXPECT_TRUE(b.CanUndo());
  ASSERT_TRUE(b.Undo());
  QByteArray name;
  b.GetPartName(&name);
  EXPECT_EQ(name, QByteArray("Fixture kind 0"));

  // A new load restarts the history.
  b.SetPart(r.data());
  EXPECT_FALSE(b.CanUndo());
  EXPECT_FALSE(b.CanRedo());
}

TEST(PartUndo, UndoingAProcessChangeReloadsTheRows) {
  CScopedPartEnv env;
  // The extra row makes kind 4 one row longer than kind 1, so the row count tells which set is
  // loaded.
  env.m_rows[4].push_back(MakeRow(kPtCount, 9, kPfValue, 0, 250));  // a table of another shape
  CRecordingHost host;
  SchweissDaten m(&host);
  PartRecord r = FixtureRecord(1);
  m.SetPart(r.data());
  m.AttachUndo();
  const int rowsOfKind1 = m.RowCount();
  // The process list changes byte 14 (its own reload of the rows is not part of the history).
  m.MutableRecord()[14] = 4;
  ASSERT_TRUE(m.RecordUndoStep());
  ASSERT_TRUE(m.Undo());
  // The byte was written directly into the record, so only undoing and redoing the step takes the
  // model through the reload for kind 4.
  ASSERT_TRUE(m.Redo());
  EXPECT_EQ(m.Kind(), 4) << "redoing the process change loads the rows of kind 4";
  EXPECT_EQ(m.RowCount(), rowsOfKind1 + 1);
  EXPECT_TRUE(host.calls.contains(QStringLiteral("relayout")));
  host.calls.clear();
  ASSERT_TRUE(m.Undo());
  EXPECT_EQ(m.Kind(), 1);
  EXPECT_EQ(m.RowCount(), rowsOfKind1);
  // Comparing the whole list also proves that the undo asks for one relayout and makes no rename
  // calls.
  EXPECT_EQ(host.calls, QStringList{QStringLiteral("relayout")});
}

TEST(PartUndo, RenameByUndoAsksTheContainer) {
  CScopedPartEnv env;
  CRecordingHost host;
  SchweissDaten m(&host);
  PartRecord r = FixtureRecord(0);
  m.SetPart(r.data());
  m.AttachUndo();
  ASSERT_TRUE(m.SetPartName("Taken"));
  ASSERT_TRUE(m.SetPartName("Mine"));

  host.calls.clear();
  host.takenNames = {QStringLiteral("Taken")};
  // Undo returns true even though the host refuses the name, so the result alone does not show
  // whether the name changed.
  EXPECT_TRUE(m.Undo());
  QByteArray name;
  m.GetPartName(&name);
  EXPECT_EQ(name, QByteArray("Mine")) << "a refused name is stepped back";
  EXPECT_EQ(host.calls, (QStringList{QStringLiteral("unique? Taken"), QStringLiteral("beep")}));
  // The refused step stays in the history, and the same undo succeeds below once the name is free.
  EXPECT_TRUE(m.CanUndo());

  host.calls.clear();
  host.takenNames.clear();
  EXPECT_TRUE(m.Undo());
  m.GetPartName(&name);
  EXPECT_EQ(name, QByteArray("Taken"));
  EXPECT_EQ(host.calls, (QStringList{QStringLiteral("unique? Taken"), QStringLiteral("rename Taken")}));

  host.calls.clear();
  m.SetGas(GasRecord("CO2", 12));  // no rename: the container is not asked
  EXPECT_TRUE(m.Undo());
  EXPECT_TRUE(host.calls.isEmpty());
}
