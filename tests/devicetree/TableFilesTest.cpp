// The default gas table, the gas-alias table, the legacy alarm and measurement lists and the
// save-all: sizes, walking the legacy blocks, keeping what found no device, and the settings.
#include "TreeTestSupport.h"

#include "core/ByteOrder.h"
#include "core/CK7ToolApp.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

class TableFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = env.Root() + QStringLiteral("/tables");
    QDir().mkpath(dir);
    paths = DeviceTreePaths::InFolder(dir);
    tree = std::make_unique<CK7DeviceTree>(&host, paths);
    ASSERT_TRUE(tree->BuildRoots());
  }
  static void WriteAll(const QString& path, const QByteArray& data) {
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(data);
  }
  static QByteArray ReadAll(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
  }
  TreeHandle AddDevice(const char* name) {
    std::vector<std::uint8_t> img(DeviceImage::kSize, 0);
    std::memset(img.data() + 129, ' ', 30);
    std::memcpy(img.data() + 129, name, std::strlen(name));
    return tree->InsertDeviceImage(std::span<const std::uint8_t, DeviceImage::kSize>(img.data(), img.size()),
                                   tree->FindTopNode(kKindDevicePool), kKindDevicePool, 0x38000000, 0x38000000, 0, 0);
  }
  static QByteArray Head(const char* name, std::uint32_t count) {
    QByteArray h(34, '\0');
    std::memset(h.data(), ' ', 30);
    std::memcpy(h.data(), name, std::strlen(name));
    PutU32(reinterpret_cast<std::uint8_t*>(h.data()) + 30, count);
    return h;
  }
  static QByteArray Seam(std::uint32_t values) {
    QByteArray s(270 + 8 * std::max<std::uint32_t>(values, 1), '\0');
    PutU32(reinterpret_cast<std::uint8_t*>(s.data()) + 266, values);
    return s;
  }
  std::uint32_t ListCount(TreeHandle device, std::uint32_t bit) const {
    const auto p = tree->Tree().PayloadView(tree->FindListNode(device, bit));
    return p.size() >= 34 ? GetU32(p.data() + 30) : 0;
  }

  k7test::ScopedK7Env env;
  QString dir;
  DeviceTreePaths paths;
  TestTreeHost host;
  std::unique_ptr<CK7DeviceTree> tree;
};

}  // namespace

TEST_F(TableFiles, DefaultGasTableSizes) {
  // Missing: the built-in table stays and no file appears. 79 or 81 bytes: "Invalid file
  // size!", built-in table kept after Ignore. 80 bytes replace the table.
  EXPECT_TRUE(tree->LoadDefaultGases());
  EXPECT_FALSE(QFile::exists(paths.defaultGases));
  const auto builtIn = BuiltInGasTable();
  for (int size : {79, 81}) {
    WriteAll(paths.defaultGases, QByteArray(size, 'x'));
    host.loadErrors.clear();
    EXPECT_FALSE(tree->LoadDefaultGases());
    EXPECT_EQ(host.loadErrors, std::vector<int>{62048});
    EXPECT_EQ(tree->DefaultGasTable(), builtIn);
  }
  QByteArray table(reinterpret_cast<const char*>(builtIn.data()), 80);
  std::memcpy(table.data() + 8, "Argon   ", 8);
  WriteAll(paths.defaultGases, table);
  EXPECT_TRUE(tree->LoadDefaultGases());
  EXPECT_EQ(std::memcmp(tree->DefaultGasTable().data() + 8, "Argon   ", 8), 0);
}

TEST_F(TableFiles, GasTableRoundTrip) {
  WriteAll(paths.gasTable, QByteArray());
  tree->BuildGasList();
  EXPECT_TRUE(tree->LoadGasTable());
  const TreeHandle gases = tree->FindTopNode(kKindGases);
  EXPECT_EQ(tree->Tree().GetDescendantCount(gases), 9u);
  const std::uint8_t alias[9] = {'S', 'h', 'o', 'p', 'M', 'i', 'x', ' ', 5};
  ASSERT_NE(tree->InsertGasEntry(std::span<const std::uint8_t, 9>(alias, 9), false), TREE_NONE);
  ASSERT_TRUE(tree->SaveGasTable());
  EXPECT_EQ(ReadAll(paths.gasTable).size(), 90);
  EXPECT_TRUE(QFile::exists(dir + "/K7GasTab.bak"));

  CK7DeviceTree other(&host, paths);
  other.BuildRoots();
  other.BuildGasList();
  EXPECT_TRUE(other.LoadGasTable());
  EXPECT_EQ(DumpTree(other, other.FindTopNode(kKindGases)), DumpTree(*tree, gases));
  WriteAll(paths.gasTable, QByteArray(10, 'x'));
  EXPECT_FALSE(other.LoadGasTable());
}

TEST_F(TableFiles, LegacyListsWalkTheirBlocks) {
  // Blocks of 34 + 12·n (alarms) and 34 + seams (measurements) are walked one by one, whatever
  // the file length modulo 34; a block whose device is missing keeps its file at the end.
  const TreeHandle alpha = AddDevice("ALPHA");
  const TreeHandle beta = AddDevice("Beta");
  WriteAll(paths.alarms, Head("alpha", 2) + QByteArray(24, '\1') + Head("BETA", 1) + QByteArray(12, '\2') +
                             Head("ALPHA", 1) + QByteArray(12, '\3'));
  WriteAll(paths.alarms.left(paths.alarms.size() - 3) + "bak", "old");
  WriteAll(paths.measures, Head("ALPHA", 3) + Seam(0) + Seam(1) + Seam(5) + Head("GHOST", 1) + Seam(2));
  EXPECT_TRUE(tree->LoadAlarmMessages());
  EXPECT_TRUE(tree->LoadMeasureData());
  EXPECT_EQ(ListCount(alpha, TreeFlag::kAlarmNode), 3u);
  EXPECT_EQ(ListCount(beta, TreeFlag::kAlarmNode), 1u);
  EXPECT_EQ(ListCount(alpha, TreeFlag::kMeasureNode), 3u);
  EXPECT_EQ(tree->Tree().PayloadView(tree->FindListNode(alpha, TreeFlag::kMeasureNode)).size(), 34u + 278 + 278 + 310);

  tree->DeleteAlarmMessagesFile();
  tree->DeleteMeasureDataFile();
  EXPECT_FALSE(QFile::exists(paths.alarms));
  EXPECT_FALSE(QFile::exists(dir + "/Errors.bak"));
  EXPECT_TRUE(QFile::exists(paths.measures)) << "GHOST found no device";
}

TEST_F(TableFiles, DamagedLegacyFileRestoresTheLists) {
  // A truncated file: the lists it had already extended go back to what the pool gave them,
  // the dialog is asked, and the file is kept.
  const TreeHandle alpha = AddDevice("ALPHA");
  tree->AppendAlarmRecords(alpha, Head("ALPHA", 1) + QByteArray(12, '\7'));
  WriteAll(paths.alarms, Head("ALPHA", 2) + QByteArray(24, '\1') + Head("ALPHA", 5) + QByteArray(12, '\2'));
  EXPECT_FALSE(tree->LoadAlarmMessages());
  EXPECT_EQ(host.loadErrors, std::vector<int>{-CFileException::kEndOfFile});
  EXPECT_EQ(ListCount(alpha, TreeFlag::kAlarmNode), 1u);
  tree->DeleteAlarmMessagesFile();
  EXPECT_TRUE(QFile::exists(paths.alarms));
  EXPECT_TRUE(tree->LoadMeasureData()) << "a missing file is no error";
  EXPECT_FALSE(QFile::exists(paths.measures));
}

TEST_F(TableFiles, SaveAllWritesPoolsGasesAndServers) {
  // Three remote servers and this PC: HOST0-2 and local = 1, every later HOST key removed;
  // both pools and the gas table are written and the selection is remembered.
  CK7ToolApp* app = K7App();
  app->WriteProfileString("Ports", "HOST5", "10.0.0.9:5551");
  const TreeHandle root = tree->Tree().GetRootItem();
  auto host4214 = [](std::uint32_t address, std::uint16_t port) {
    std::vector<std::uint8_t> r(4214, 0);
    PutU32(r.data(), address);
    PutU16(r.data() + 4, port);
    return r;
  };
  tree->InsertNode(kHostNodeFlags, host4214(0xFFFFFFFF, 0), root, "Ports", 1, TREE_FIRST);
  TreeHandle after = tree->Tree().GetChildItem(root);
  for (std::uint32_t a : {0x0100000Au, 0x0200000Au, 0x0300000Au})
    after = tree->InsertNode(kHostNodeFlags, host4214(a, 5551), root, "srv", 1, after);
  tree->BuildGasList();
  const TreeHandle alpha = AddDevice("ALPHA");
  host.selected = alpha;
  tree->SaveAll();
  EXPECT_EQ(app->GetProfileInt("Ports", "local", -1), 1);
  EXPECT_EQ(app->GetProfileString("Ports", "HOST0"), QStringLiteral("10.0.0.1:5551"));
  EXPECT_EQ(app->GetProfileString("Ports", "HOST2"), QStringLiteral("10.0.0.3:5551"));
  EXPECT_TRUE(app->GetProfileString("Ports", "HOST3").isEmpty());
  EXPECT_TRUE(app->GetProfileString("Ports", "HOST5").isEmpty());
  EXPECT_EQ(app->GetProfileString("Setup", "LastSelectedItemName"), QStringLiteral("ALPHA"));
  // The controller's record, and its firmware byte (0, as its image had it) behind an empty
  // measurement list.
  EXPECT_EQ(ReadAll(paths.devicePool).size(), 64 + 4 + 32768 + 8 + 34 + 8 + 516);
  EXPECT_EQ(ReadAll(paths.partPool).size(), 64);
  EXPECT_EQ(ReadAll(paths.gasTable).size(), 81);
  EXPECT_TRUE(host.log.isEmpty()) << host.log.join('\n').toStdString();
}

TEST_F(TableFiles, GasNamesReadAsTheyAreSavedAndReadAgain) {
  // Names that end at a zero byte with blanks before it, or with junk behind it, read as the
  // text before the zero without trailing blanks: the saved table reads back as the same list,
  // so no entry collides with another, moves under another gas or goes missing after a save.
  const struct {
    const char name[8];
    std::uint8_t code;
  } entries[] = {
      {{' ', ' ', 0, 0, 0, 0, 0, 0}, 5},        // blanks before a zero
      {{' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '}, 4},  // all blanks, another gas
      {{'M', 'i', 'x', ' ', 0, 'q', 'q', 'q'}, 5},  // junk behind the zero
      {{'A', 'r', 'g', 'o', ' ', 'X', ' ', ' '}, 99},  // a gas of its own, inner blank kept
  };
  QByteArray file;
  for (const auto& e : entries) file += QByteArray(e.name, 8) + char(e.code);
  WriteAll(paths.gasTable, file);
  tree->BuildGasList();
  ASSERT_TRUE(tree->LoadGasTable());
  const TreeHandle gases = tree->FindTopNode(kKindGases);
  const QStringList loaded = DumpTree(*tree, gases);
  EXPECT_TRUE(loaded.filter(QStringLiteral("Mix [")).size() == 1) << loaded.join('\n').toStdString();
  EXPECT_TRUE(loaded.filter(QStringLiteral("Argo X [")).size() == 1) << loaded.join('\n').toStdString();
  ASSERT_TRUE(tree->SaveGasTable());

  CK7DeviceTree other(&host, paths);
  other.BuildRoots();
  other.BuildGasList();
  ASSERT_TRUE(other.LoadGasTable());
  EXPECT_EQ(DumpTree(other, other.FindTopNode(kKindGases)), loaded);
  ASSERT_TRUE(other.SaveGasTable());
  EXPECT_EQ(ReadAll(paths.gasTable), ReadAll(dir + "/K7GasTab.bak"));
}
