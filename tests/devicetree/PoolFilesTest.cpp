// Device and part pools against an independent Python codec (both directions), the digest
// rule at its block edges, rollback, the Retry/Backup/Ignore protocol and the damaged forms.
#include "devicetree/PoolFiles.h"
#include "TreeTestSupport.h"

#include "core/ByteOrder.h"

#include <QJsonArray>

#include <gtest/gtest.h>

namespace {

class PoolFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    if (k7test::FindTool(QStringLiteral("python3")).isEmpty()) GTEST_SKIP() << "python3 not installed";
    dir = env.Root() + QStringLiteral("/pools");
    QDir().mkpath(dir);
    tree = std::make_unique<CK7DeviceTree>(&host, DeviceTreePaths::InFolder(dir));
    tree->SetTickSource([] { return 0x123456u; });
    ASSERT_TRUE(tree->BuildRoots());
    devices = tree->FindTopNode(kKindDevicePool);
    parts = tree->FindTopNode(kKindPartPool);
  }
  QString Path(const char* name) const { return dir + '/' + QLatin1String(name); }
  static QByteArray ReadAll(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
  }
  static void WriteAll(const QString& path, const QByteArray& data) {
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(data);
  }

  k7test::ScopedK7Env env;
  QString dir;
  TestTreeHost host;
  std::unique_ptr<CK7DeviceTree> tree;
  TreeHandle devices = TREE_NONE, parts = TREE_NONE;
};

// Folders first, then devices by name, so that the program's sorted tree writes them back in
// the order the codec wrote them.
const char* kDevicePoolSpec = R"({"records": [
  ["folder", "Line 1"],
    ["device", {"name": "ALPHA", "parts": [[0,0,0,{"name":"Root pass"}], [0,2,30,{"name":"Cap","kind":3,"b64":9}]]}],
    ["measure", {"name": "ALPHA", "seams": [1, 5, 0]}],
    ["alarm", {"name": "ALPHA", "entries": 3}],
  ["end"],
  ["device", {"name": "BRAVO", "full": true, "parts": [[5,1,4,{"name":"Deep"}], [15,3,0,{"name":"Last"}]]}],
  ["device", {"name": "CHARLIE"}]
]})";

}  // namespace

TEST_F(PoolFiles, DevicePoolFromCodecLoadsAndSavesBackTheSameRecords) {
  // A pool the codec wrote loads into folders, controllers, groups, parts and lists; the
  // program's save of that tree reads in the codec as the same records with a valid digest.
  const QString in = Path("in.Bin");
  ASSERT_TRUE(CodecWrite(dir, kDevicePoolSpec, in));
  ASSERT_TRUE(tree->ReadDevicePool(devices, in, true, false));
  EXPECT_TRUE(host.loadErrors.empty());
  const QStringList dump = DumpTree(*tree, devices);
  EXPECT_TRUE(dump.contains(QStringLiteral("Line 1 [3800800b]"))) << dump.join('\n').toStdString();
  EXPECT_TRUE(dump.contains(QStringLiteral("  ALPHA [3800400b]")));
  EXPECT_TRUE(dump.contains(QStringLiteral("      01: Root pass [3800100b]")));
  EXPECT_TRUE(dump.contains(QStringLiteral("      31: Cap [3800100b]")));
  EXPECT_EQ(dump.filter(QStringLiteral("Group")).size(), 4 + 64 + 4);
  const TreeHandle alpha = tree->FindPoolDeviceByName(QStringLiteral("alpha"));
  ASSERT_NE(alpha, TREE_NONE);
  EXPECT_EQ(GetU32(tree->Tree().PayloadView(tree->FindListNode(alpha, TreeFlag::kAlarmNode)).data() + 30), 3u);
  EXPECT_EQ(tree->Tree().PayloadView(tree->FindListNode(alpha, TreeFlag::kMeasureNode)).size(), 34u + 278 + 310 + 278);

  const QString out = Path("out.Bin");
  ASSERT_TRUE(tree->SaveDevicePool(devices, out));
  const QJsonObject want = CodecRead(in), got = CodecRead(out);
  ASSERT_FALSE(got.isEmpty());
  EXPECT_TRUE(got["digest_ok"].toBool());
  EXPECT_EQ(got["records"], want["records"]) << QJsonDocument(got).toJson().toStdString();
}

TEST_F(PoolFiles, DigestCoversWholeBlocksOnly) {
  // File sizes at the block edges: 64 (header only), 65,595 (tail only), 65,596 (one block),
  // 131,132 (two blocks). The program and the codec agree on every digest; a byte changed
  // inside a covered block is refused as "Invalid file!", one in the tail is not noticed.
  struct Case {
    int nameLength;  // a folder of that name length pads the file to the size
    qint64 size;
    bool covered;
  };
  const Case cases[] = {{-1, 64, false}, {65519, 65595, false}, {65520, 65596, true}, {131056, 131132, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    const QString file = Path("digest.Bin");
    const QByteArray spec = c.nameLength < 0 ? QByteArray(R"({"records": []})")
                                             : QStringLiteral(R"({"records": [["folder", %1], ["end"]]})").arg(c.nameLength).toUtf8();
    ASSERT_TRUE(CodecWrite(dir, spec, file));
    QByteArray data = ReadAll(file);
    ASSERT_EQ(data.size(), c.size);
    EXPECT_EQ(PoolFileDigest(data).toLatin1(), data.mid(22, 32));
    if (c.size < 65596) {
      EXPECT_EQ(data.mid(22, 32), QByteArray("d41d8cd98f00b204e9800998ecf8427e"));
    }
    ASSERT_TRUE(tree->ReadDevicePool(devices, file, true, false));
    tree->DeleteChildItems(devices);
    if (c.nameLength < 0) continue;
    // The last name byte lies in the tail unless the file ends on a block edge.
    data[c.size - 5] = 'y';
    WriteAll(file, data);
    host.loadErrors.clear();
    EXPECT_EQ(tree->ReadDevicePool(devices, file, true, false), !c.covered);
    EXPECT_EQ(host.loadErrors, c.covered ? std::vector<int>{kIdsInvalidFile} : std::vector<int>{});
    tree->DeleteChildItems(devices);
  }
}

TEST_F(PoolFiles, PartPoolRoundTripIsByteExact) {
  // The codec's part pool (folders and parts in sorted order) loads, and the program writes
  // it back byte for byte; the preset copy of it reads as preset and is never written.
  const QString in = Path("parts.Bin");
  ASSERT_TRUE(CodecWrite(dir, R"({"records": [
      ["folder", "Aluminium"], ["part", {"name": "Al 1.0", "kind": 1}], ["part", {"name": "Al 1.2", "kind": 5, "fill": 3}], ["end"],
      ["folder", "Steel"], ["folder", "Thin"], ["part", {"name": "St 0.8"}], ["end"], ["end"],
      ["part", {"name": "Loose", "kind": 7}], ["part", {"name": "\u00c4rger"}]]})", in));
  ASSERT_TRUE(tree->ReadPartPool(parts, in, true, false));
  const QStringList dump = DumpTree(*tree, parts);
  EXPECT_EQ(dump.first(), QStringLiteral("Aluminium [3800020a]"));
  EXPECT_TRUE(dump.contains(QStringLiteral("Ärger [3800100a]"))) << dump.join('\n').toStdString();
  ASSERT_TRUE(tree->SavePartPool(parts, Path("out.Bin")));
  EXPECT_EQ(ReadAll(Path("out.Bin")), ReadAll(in));

  ASSERT_TRUE(tree->ReadPartPool(parts, in, true, true));
  EXPECT_EQ(DumpTree(*tree, parts).filter(QStringLiteral("[1080100a]")).size(), 5);
  ASSERT_TRUE(tree->SavePartPool(parts, Path("out2.Bin")));
  EXPECT_EQ(ReadAll(Path("out2.Bin")), ReadAll(in)) << "preset items are not written";
}

TEST_F(PoolFiles, DamagedFilesLeaveNothingBehind) {
  // Each damaged form fails as a whole: what the read inserted is rolled back, the error
  // reaches the file-error dialog with its text, and the tree is as before.
  struct Case {
    const char* name;
    QByteArray spec;
    bool partPool;
    int error;  // string id, or minus the cause
  };
  const Case cases[] = {
      {"failure inside a nested folder",
       R"({"records": [["folder", "A"], ["device", {"name": "X"}], ["folder", "B"], ["u32", 2290649224]]})", false,
       kIdsInvalidFile},
      {"device record in a part pool", R"({"records": [["part", {"name": "P"}], ["device", {"name": "X"}]]})", true,
       kIdsInvalidFile},
      {"part record in a device pool", R"({"records": [["device", {"name": "X"}], ["part", {"name": "P"}]]})", false,
       kIdsInvalidFile},
      {"folder name longer than the file", R"({"records": [["device", {"name": "X"}], ["u32", 2290649217], ["u32", 4294967295]]})",
       false, -CFileException::kEndOfFile},
      {"measurement list longer than the file",
       R"({"records": [["device", {"name": "X"}], ["u32", 2290649220], ["u32", 4294967200]]})", false,
       -CFileException::kEndOfFile},
      {"truncated device record", R"({"records": [["u32", 2290649219], ["bytes", "0000"]]})", false,
       -CFileException::kEndOfFile},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const QString file = Path("bad.Bin");
    ASSERT_TRUE(CodecWrite(dir, c.spec, file));
    host.loadErrors.clear();
    const TreeHandle target = c.partPool ? parts : devices;
    EXPECT_FALSE(c.partPool ? tree->ReadPartPool(target, file, true, false) : tree->ReadDevicePool(target, file, true, false));
    EXPECT_EQ(host.loadErrors, std::vector<int>{c.error});
    EXPECT_EQ(tree->Tree().GetChildCount(target), 0u);
    // Without asking the reader answers false alone.
    EXPECT_FALSE(tree->ReadDevicePool(target, file, false, false));
    EXPECT_EQ(host.loadErrors.size(), 1u);
  }
}

TEST_F(PoolFiles, RetryBackupAndMissingFiles) {
  const QString pool = Path("K7Pool.Bin");
  // A missing pool without a backup: false, nobody asked, and no file is created.
  EXPECT_FALSE(tree->ReadDevicePool(devices, pool, true, false));
  EXPECT_TRUE(host.loadErrors.empty());
  EXPECT_FALSE(QFile::exists(pool));

  // A damaged preset with a good backup: Backup reads the backup, still as preset.
  ASSERT_TRUE(CodecWrite(dir, R"({"records": [["folder", "F"], ["device", {"name": "GOOD"}], ["end"]]})", Path("K7Pool.bak")));
  ASSERT_TRUE(CodecWrite(dir, R"({"records": [["device", {"name": "BAD"}], ["u32", 1]]})", pool));
  host.answers = {CFileOpDlg::kRetry, CFileOpDlg::kBackup};
  EXPECT_TRUE(tree->ReadDevicePool(devices, pool, true, true));
  EXPECT_EQ(host.loadErrors.size(), 2u);
  const QStringList dump = DumpTree(*tree, devices);
  EXPECT_EQ(dump.first(), QStringLiteral("F [1080800b]")) << dump.join('\n').toStdString();
  EXPECT_TRUE(dump.contains(QStringLiteral("  GOOD [1080400b]")));
  EXPECT_EQ(dump.filter(QStringLiteral("BAD")).size(), 0);

  // Saving keeps the previous file as ".bak" and never writes preset items.
  ASSERT_TRUE(tree->SaveDevicePool());
  EXPECT_EQ(ReadAll(pool).size(), 64);
  EXPECT_EQ(ReadAll(Path("K7Pool.bak")).size(), 64 + 4 + 32768 + 4);
  EXPECT_FALSE(QFile::exists(pool + ".tmp"));
}

TEST_F(PoolFiles, UntaggedAndShortForms) {
  // Untagged files: whole records directly under the target, other lengths refused; a tagged
  // file with one stray byte reads; an unmatched folder end stays inside the target.
  QByteArray twoDevices(65536, '\0');
  std::memcpy(twoDevices.data() + 129, "ONE", 3);
  std::memcpy(twoDevices.data() + 32768 + 129, "TWO", 3);
  WriteAll(Path("u.Bin"), twoDevices);
  EXPECT_TRUE(tree->ReadDevicePool(devices, Path("u.Bin"), true, false));
  EXPECT_EQ(tree->Tree().GetChildCount(devices), 2u);
  EXPECT_FALSE(tree->ReadDevicePool(devices, Path("u.Bin"), false, false)) << "untagged needs ask-on-error";
  WriteAll(Path("u.Bin"), QByteArray(40000, '\0'));
  EXPECT_FALSE(tree->ReadDevicePool(devices, Path("u.Bin"), true, false));
  EXPECT_EQ(host.loadErrors, std::vector<int>{kIdsInvalidFileSize});

  ASSERT_TRUE(CodecWrite(dir, R"({"untagged": true, "records": [["part", {"name": "Zeta"}], ["part", {"name": "alpha"}]]})", Path("p.Bin")));
  EXPECT_TRUE(tree->ReadPartPool(parts, Path("p.Bin"), true, false));
  EXPECT_EQ(DumpTree(*tree, parts), (QStringList{"alpha [3800100a]", "Zeta [3800100a]"}));
  WriteAll(Path("p.Bin"), QByteArray(300, '\0'));
  EXPECT_FALSE(tree->ReadPartPool(parts, Path("p.Bin"), true, false));

  WriteAll(Path("t.Bin"), QByteArray("\xff\xff\xff\xff\x01", 5));
  EXPECT_TRUE(tree->ReadDevicePool(devices, Path("t.Bin"), true, false));

  ASSERT_TRUE(CodecWrite(dir, R"({"records": [["end"], ["device", {"name": "INSIDE"}]]})", Path("e.Bin")));
  const TreeHandle folder = tree->InsertFolder(devices, QStringLiteral("Target"));
  EXPECT_TRUE(tree->ReadDevicePool(folder, Path("e.Bin"), true, false));
  EXPECT_EQ(tree->Tree().GetChildCount(folder), 1u);

  // Saving from a node without children writes the header only.
  const TreeHandle empty = tree->InsertFolder(parts, QStringLiteral("Empty"));
  ASSERT_TRUE(tree->SavePartPool(empty, Path("h.Bin")));
  EXPECT_EQ(ReadAll(Path("h.Bin")).size(), 64);
  EXPECT_TRUE(CodecRead(Path("h.Bin"))["digest_ok"].toBool());
}

TEST_F(PoolFiles, InvalidListsAreDroppedWithAMessage) {
  // An alarm list that claims more entries than it holds, and a measurement list whose seams
  // run past its end, are dropped after their message; the read goes on.
  ASSERT_TRUE(CodecWrite(dir, R"({"records": [["device", {"name": "X"}],
      ["alarm", {"name": "X", "entries": 2, "count": 3}],
      ["u32", 2290649220], ["u32", 40], ["bytes", "00000000000000000000000000000000000000000000000000000000000001000000000000000000"],
      ["device", {"name": "Y"}]]})", Path("l.Bin")));
  EXPECT_TRUE(tree->ReadDevicePool(devices, Path("l.Bin"), true, false));
  EXPECT_EQ(host.messages, (std::vector<unsigned>{62070, 62069}));
  EXPECT_EQ(tree->Tree().GetChildCount(devices), 2u);
  EXPECT_TRUE(tree->Tree().PayloadView(tree->FindListNode(tree->FindPoolDeviceByName("X"), TreeFlag::kAlarmNode)).empty());
}

TEST_F(PoolFiles, ListLongerThanItsEntriesKeepsOnlyWhatItsCountDescribes) {
  // An alarm list of two entries with seven bytes behind them, then a second list of one entry
  // for the same controller: the second entry follows the first two, so the count of three
  // describes the list, also after a save and a read.
  QByteArray first = QByteArray("X").leftJustified(30, ' ');
  first += QByteArray::fromHex("02000000");
  for (int i = 0; i < 2; ++i) first += QByteArray(12, char('a' + i));
  first += QByteArray(7, '\x7F');
  QByteArray second = QByteArray("X").leftJustified(30, ' ') + QByteArray::fromHex("01000000") + QByteArray(12, 'c');
  // Measurements the same way: one seam of two values, then 5 bytes more; then one seam.
  QByteArray seam(270 + 16, 's');
  PutU32(reinterpret_cast<std::uint8_t*>(seam.data()) + 266, 2);
  QByteArray measure = QByteArray("X").leftJustified(30, ' ') + QByteArray::fromHex("01000000") + seam + QByteArray(5, 'z');
  QByteArray seam2(278, 't');
  PutU32(reinterpret_cast<std::uint8_t*>(seam2.data()) + 266, 1);
  QByteArray measure2 = QByteArray("X").leftJustified(30, ' ') + QByteArray::fromHex("01000000") + seam2;
  auto raw = [](std::uint32_t tag, const QByteArray& body) {
    return QStringLiteral(R"(["u32", %1], ["u32", %2], ["bytes", "%3"])")
        .arg(tag)
        .arg(body.size())
        .arg(QString::fromLatin1(body.toHex()));
  };
  const QString spec = QStringLiteral(R"({"records": [["device", {"name": "X"}], %1, %2, %3, %4]})")
                           .arg(raw(PoolTag::kAlarmList, first), raw(PoolTag::kAlarmList, second),
                                raw(PoolTag::kMeasureList, measure), raw(PoolTag::kMeasureList, measure2));
  ASSERT_TRUE(CodecWrite(dir, spec.toUtf8(), Path("lists.Bin")));
  const QByteArray alarms = QByteArray("X").leftJustified(30, ' ') + QByteArray::fromHex("03000000") +
                            QByteArray(12, 'a') + QByteArray(12, 'b') + QByteArray(12, 'c');
  const QByteArray seams = QByteArray("X").leftJustified(30, ' ') + QByteArray::fromHex("02000000") + seam + seam2;
  auto listOf = [&](std::uint32_t bit) {
    const auto p = tree->Tree().PayloadView(tree->FindListNode(tree->FindPoolDeviceByName("X"), bit));
    return QByteArray(reinterpret_cast<const char*>(p.data()), qsizetype(p.size()));
  };
  for (const QString& file : {Path("lists.Bin"), Path("saved.Bin")}) {
    SCOPED_TRACE(file.toStdString());
    tree->DeleteChildItems(devices);
    ASSERT_TRUE(tree->ReadDevicePool(devices, file, true, false));
    EXPECT_TRUE(host.messages.empty());
    EXPECT_EQ(listOf(TreeFlag::kAlarmNode).toHex(), alarms.toHex());
    EXPECT_EQ(listOf(TreeFlag::kMeasureNode).toHex(), seams.toHex());
    ASSERT_TRUE(tree->SaveDevicePool(devices, Path("saved.Bin")));
  }
}

TEST_F(PoolFiles, FoldersNestedThirtyThousandDeepSaveAndReadAgain) {
  // 30,000 folder begins of one-letter names without their ends (270 KB, correct digest): the
  // file reads, saves with every level closed, and the saved file reads to the same depth.
  constexpr int kDepth = 30000;
  QByteArray data(qsizetype(kPoolHeaderSize), '\0');
  auto* h = reinterpret_cast<std::uint8_t*>(data.data());
  PutU32(h, PoolTag::kTaggedMark);
  PutU32(h + 4, PoolTag::kFolderBegin);
  PutU32(h + 8, 48);
  std::memcpy(h + 12, "DELETE ME ", 10);
  PutU32(h + 60, PoolTag::kFolderEnd);
  QByteArray level(9, 'F');
  PutU32(reinterpret_cast<std::uint8_t*>(level.data()), PoolTag::kFolderBegin);
  PutU32(reinterpret_cast<std::uint8_t*>(level.data()) + 4, 1);
  for (int i = 0; i < kDepth; ++i) data += level;
  data.replace(22, 32, PoolFileDigest(data).toLatin1());
  WriteAll(Path("deep.Bin"), data);

  auto depth = [&] {
    int n = 0;
    for (TreeHandle c = tree->Tree().GetChildItem(devices); c != TREE_NONE; c = tree->Tree().GetChildItem(c)) ++n;
    return n;
  };
  ASSERT_TRUE(tree->ReadDevicePool(devices, Path("deep.Bin"), true, false));
  ASSERT_EQ(depth(), kDepth);
  ASSERT_TRUE(tree->SaveDevicePool(devices, Path("saved.Bin")));
  const QByteArray saved = ReadAll(Path("saved.Bin"));
  EXPECT_EQ(saved.size(), data.size() + 4 * kDepth);
  EXPECT_EQ(saved.mid(22, 32), PoolFileDigest(saved).toLatin1());
  tree->DeleteChildItems(devices);
  ASSERT_TRUE(tree->ReadDevicePool(devices, Path("saved.Bin"), true, false));
  EXPECT_EQ(depth(), kDepth);
  EXPECT_TRUE(host.loadErrors.empty());
}

TEST_F(PoolFiles, WhatAControllerHoldsBehindItsBlocksSurvivesSaveAndRead) {
  // The status block (firmware byte), the bank-8 flag and the bank-8 header with the extended
  // settings ride behind the entries of the controller's measurement list, which a reader of
  // the plain format takes as a list of its count; a controller without them is written as
  // before. Read back, every controller has its summary and its measurements again.
  struct Case {
    const char* name;
    bool tail;
    int seams;
  };
  const Case cases[] = {{"MEASURED", true, 2}, {"UNMEASURED", true, 0}, {"PLAIN", false, 1}};
  std::map<QString, std::pair<QByteArray, QByteArray>> saved;  // name -> summary, measurements
  auto payload = [&](CK7DeviceTree& t, TreeHandle h) {
    const auto p = t.Tree().PayloadView(h);
    return QByteArray(reinterpret_cast<const char*>(p.data()), qsizetype(p.size()));
  };
  for (const Case& k : cases) {
    std::vector<std::uint8_t> image(DeviceImage::kSize);
    std::memcpy(image.data() + 129, QByteArray(k.name).leftJustified(30, ' ').constData(), 30);
    image[97] = 0x80;
    std::memcpy(image.data() + 256 + 176, "Root pass", 9);
    std::uint8_t* status = image.data() + DeviceImage::kStatusOffset;
    status[StatusField::kFirmwareCode] = 100;
    if (k.tail) {
      status[StatusField::kFirmwareCode] = 124;
      status[253] = '6';
      PutU32(image.data() + DeviceImage::kBank8FlagOffset, 1);
      std::uint8_t* ext = image.data() + DeviceImage::kBank8HeaderOffset;
      ext[0] = 7, ext[5] = 2, ext[10] = 5;
    }
    const TreeHandle h = tree->InsertDeviceImage(std::span<const std::uint8_t, DeviceImage::kSize>(image.data(), image.size()),
                                                 devices, kKindDevicePool, 0x38000000, 0x38000000, 0, 0);
    ASSERT_NE(h, TREE_NONE);
    if (k.seams) {
      QByteArray list = QByteArray(k.name).leftJustified(30, ' ') + QByteArray(4, '\0');
      PutU32(reinterpret_cast<std::uint8_t*>(list.data()) + 30, std::uint32_t(k.seams));
      for (int s = 0; s < k.seams; ++s) {
        QByteArray seam(278, char('a' + s));
        PutU32(reinterpret_cast<std::uint8_t*>(seam.data()) + 266, 1);
        list += seam;
      }
      ASSERT_TRUE(tree->AppendMeasureRecords(h, list));
    }
    saved[k.name] = {payload(*tree, h), payload(*tree, tree->FindListNode(h, TreeFlag::kMeasureNode))};
  }
  ASSERT_EQ(GetU16(reinterpret_cast<const std::uint8_t*>(saved["MEASURED"].first.constData()) +
                   DeviceSummary::kFirmwareCodeOffset),
            624);

  ASSERT_TRUE(tree->SaveDevicePool(devices, Path("tail.Bin")));
  const QJsonObject file = CodecRead(Path("tail.Bin"));
  ASSERT_FALSE(file.isEmpty());
  EXPECT_TRUE(file["digest_ok"].toBool());
  std::map<QString, std::pair<int, int>> lists;  // name -> count, bytes of the list that follows
  const QJsonArray records = file["records"].toArray();
  for (qsizetype i = 0; i < records.size(); ++i) {
    const QJsonArray r = records[i].toArray();
    if (r[0] != QStringLiteral("device")) continue;
    const QJsonArray next = i + 1 < records.size() ? records[i + 1].toArray() : QJsonArray();
    lists[r[1].toObject()["name"].toString()] =
        next.isEmpty() || next[0] != QStringLiteral("measure")
            ? std::pair{-1, 0}
            : std::pair{next[1].toObject()["count"].toInt(), next[1].toObject()["n"].toInt()};
  }
  const int tail = 8 + 516;
  EXPECT_EQ(lists["MEASURED"], (std::pair{2, 34 + 2 * 278 + tail}));
  EXPECT_EQ(lists["UNMEASURED"], (std::pair{0, 34 + tail}));
  EXPECT_EQ(lists["PLAIN"], (std::pair{1, 34 + 278}));

  TestTreeHost otherHost;
  CK7DeviceTree reread(&otherHost, DeviceTreePaths::InFolder(dir));
  ASSERT_TRUE(reread.BuildRoots());
  ASSERT_TRUE(reread.ReadDevicePool(reread.FindTopNode(kKindDevicePool), Path("tail.Bin"), true, false));
  EXPECT_TRUE(otherHost.messages.empty());
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const TreeHandle h = reread.FindPoolDeviceByName(k.name);
    ASSERT_NE(h, TREE_NONE);
    EXPECT_EQ(payload(reread, h).mid(4).toHex(), saved[k.name].first.mid(4).toHex());
    EXPECT_EQ(payload(reread, reread.FindListNode(h, TreeFlag::kMeasureNode)).toHex(), saved[k.name].second.toHex());
  }
}
