// Export of folders, parts and the gas list and their import into another tree give the same
// items; tagged files are told apart by tag and length in the import's order; pool files land
// in folders named after the file; the old database is answered with its message.
#include "devicetree/TreeExport.h"
#include "devicetree/TreeImport.h"
#include "TreeTestSupport.h"

#include "core/K7Draw.h"
#include "core/K7Strings.h"
#include "core/K7Utilities.h"
#include "partdata/SchweissDaten.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

using Image = std::vector<std::uint8_t>;

void PutText(std::uint8_t* p, const char* text, std::size_t width) {
  std::memset(p, ' ', width);
  std::memcpy(p, text, std::strlen(text));
}

Image MakeImage(const char* name, std::initializer_list<std::tuple<unsigned, unsigned, unsigned, const char*>> parts) {
  Image img(DeviceImage::kSize, 0);
  PutText(img.data() + DeviceImage::BlockOffset(0, 0, 0) + 129, name, 30);
  for (auto [b, g, j, pname] : parts) {
    img[DeviceImage::BlockOffset(b, g, 0) + 97 + j] = 0x80;
    std::uint8_t* rec = img.data() + DeviceImage::BlockOffset(b, g, j + 1);
    rec[14] = 1;
    rec[15] = 1;
    std::memset(rec + 65, 5, 6);
    PutText(rec + 176, pname, 20);
  }
  return img;
}

// A tagged file written here, independently of the program's writer: data, then tag, length
// and byte sum as little-endian u32.
QByteArray Tagged(const QByteArray& data, std::uint32_t tag, std::uint32_t lengthField = 0xFFFFFFFF) {
  std::uint32_t sum = 0;
  for (const char c : data) sum += std::uint8_t(c);
  const std::uint32_t len = lengthField == 0xFFFFFFFF ? std::uint32_t(data.size()) : lengthField;
  QByteArray out = data;
  for (const std::uint32_t v : {tag, len, sum})
    for (int i = 0; i < 4; ++i) out.append(char((v >> (8 * i)) & 0xFF));
  return out;
}

class TreeImportExport : public ::testing::Test {
 protected:
  void SetUp() override {
    SetReadOnlyMode(false);
    a = MakeTree("a");
    b = MakeTree("b");
  }
  std::unique_ptr<CK7DeviceTree> MakeTree(const char* name) {
    const QString folder = env.Root() + '/' + QLatin1String(name);
    QDir().mkpath(folder);
    auto t = std::make_unique<CK7DeviceTree>(&host, DeviceTreePaths::InFolder(folder));
    t->SetTickSource([] { return 0; });
    EXPECT_TRUE(t->BuildRoots());
    return t;
  }
  TreeHandle AddDevice(CK7DeviceTree& t, TreeHandle parent, const Image& img) {
    return t.InsertDeviceImage(std::span<const std::uint8_t, DeviceImage::kSize>(img.data(), img.size()), parent,
                               kKindDevicePool, 0x38000000, 0x38000000, 0, 0);
  }
  QString Path(const char* name) const { return env.Root() + '/' + QLatin1String(name); }
  void Write(const QString& path, const QByteArray& data) {
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(data);
  }

  k7test::ScopedK7Env env;
  TestTreeHost host;
  std::unique_ptr<CK7DeviceTree> a, b;
};

}  // namespace

TEST_F(TreeImportExport, FolderPartAndGasListRoundTripIntoAnotherTree) {
  const TreeHandle line = a->InsertFolder(a->FindTopNode(kKindDevicePool), QStringLiteral("Line 1"));
  ASSERT_NE(AddDevice(*a, line, MakeImage("ALPHA", {{0, 0, 0, "Root pass"}, {0, 2, 30, "Cap"}})), TREE_NONE);
  ASSERT_NE(AddDevice(*a, line, MakeImage("BRAVO", {{0, 1, 4, "Fill"}})), TREE_NONE);
  ASSERT_TRUE(ExportBinary(*a, line, Path("Line1.k7b")));

  const ImportOutcome folder = ImportFile(*b, Path("Line1.k7b"));
  ASSERT_TRUE(folder.ok);
  EXPECT_EQ(folder.kind, ImportedKind::DevicePool);
  EXPECT_EQ(b->Label(folder.node), QStringLiteral("Line1"));
  EXPECT_EQ(DumpTree(*b, folder.node), DumpTree(*a, line));
  // Importing the same pool again gives a second folder with "_" appended.
  const ImportOutcome again = ImportFile(*b, Path("Line1.k7b"));
  ASSERT_TRUE(again.ok);
  EXPECT_EQ(b->Label(again.node), QStringLiteral("Line1_"));

  // A part: tag 2 out, a new part item under the Parts root in.
  std::array<std::uint8_t, 256> record{};
  record[14] = 2;
  PutText(record.data() + 176, "Export me", 20);
  NormalizePart(record.data());
  const TreeHandle part = a->AddPartToPool(record);
  ASSERT_NE(part, TREE_NONE);
  ASSERT_TRUE(ExportBinary(*a, part, Path("part.k7b")));
  const ImportOutcome p = ImportFile(*b, Path("part.k7b"));
  ASSERT_TRUE(p.ok);
  EXPECT_EQ(p.kind, ImportedKind::Part);
  PartItem item;
  ASSERT_TRUE(b->GetPartItem(p.node, &item, nullptr, nullptr, true));
  EXPECT_TRUE(std::equal(record.begin(), record.end(), item.Record().begin()));
  EXPECT_EQ(b->Label(p.node), a->Label(part));
  EXPECT_TRUE(QFile::exists(b->Paths().partPool));

  // The gas list: tag 3 out, the same aliases in.
  const std::uint8_t argon[9] = {'A', 'r', 'g', 'o', 'n', ' ', '9', '9', 7};
  const std::uint8_t mix[9] = {'M', 'i', 'x', ' ', '8', '2', ' ', ' ', 3};
  a->InsertGasEntry(std::span<const std::uint8_t, 9>(argon, 9), false);
  a->InsertGasEntry(std::span<const std::uint8_t, 9>(mix, 9), false);
  ASSERT_TRUE(ExportBinary(*a, a->FindTopNode(kKindGases), Path("gases.k7b")));
  const ImportOutcome g = ImportFile(*b, Path("gases.k7b"));
  EXPECT_EQ(g.kind, ImportedKind::GasTable);
  EXPECT_EQ(b->GetGasAliasTable(), a->GetGasAliasTable());
}

TEST_F(TreeImportExport, TaggedFilesAreToldApartByTagAndLength) {
  // A parameter image of 33,024 bytes with tag 1 becomes a controller under the Devices root
  // (firmware byte set to 100); the same bytes with tag 2 are no part and, being no pool file
  // either, leave nothing behind.
  const Image img = MakeImage("TAGGED ONE", {});
  QByteArray param(reinterpret_cast<const char*>(img.data()), 32768);
  param.append(QByteArray(256, '\0'));
  const TreeHandle devices = b->FindTopNode(kKindDevicePool);
  const std::uint32_t before = b->Tree().GetChildCount(devices);
  Write(Path("dev.k7b"), Tagged(param, 1));
  const ImportOutcome d = ImportFile(*b, Path("dev.k7b"));
  ASSERT_TRUE(d.ok);
  EXPECT_EQ(d.kind, ImportedKind::Device);
  EXPECT_EQ(b->Tree().GetParentItem(d.node), devices);
  EXPECT_EQ(b->Label(d.node), QStringLiteral("TAGGED ONE"));
  std::array<std::uint8_t, DeviceSummary::kSize> summary{};
  ASSERT_TRUE(b->GetDeviceSummary(d.node, summary, nullptr, nullptr, true));
  // Firmware byte 100: the summary's firmware code reads 600.
  EXPECT_EQ(summary[DeviceSummary::kFirmwareCodeOffset] | summary[DeviceSummary::kFirmwareCodeOffset + 1] << 8, 600);
  EXPECT_TRUE(QFile::exists(b->Paths().devicePool));

  Write(Path("notapart.k7b"), Tagged(param, 2));
  const std::size_t items = b->Tree().ItemCount();
  EXPECT_FALSE(ImportFile(*b, Path("notapart.k7b")).ok);
  EXPECT_EQ(b->Tree().ItemCount(), items);
  EXPECT_EQ(b->Tree().GetChildCount(devices), before + 1);

  // A gas table whose count claims more records than follow: only the records that are there.
  QByteArray gas;
  const std::uint32_t claimed = 9 * 50;
  for (int i = 0; i < 4; ++i) gas.append(char((claimed >> (8 * i)) & 0xFF));
  gas.append("Helium  \x05", 9);
  gas.append("Hal", 3);  // a torn record is ignored
  Write(Path("gas.k7b"), Tagged(gas, 3));
  ASSERT_TRUE(ImportFile(*b, Path("gas.k7b")).ok);
  const QByteArray table = b->GetGasAliasTable();
  EXPECT_EQ(table.size(), 4 + 9);
  EXPECT_EQ(table.mid(4), QByteArray("Helium  \x05", 9));
}

TEST_F(TreeImportExport, PartPoolFallsThroughToThePartsRootAndBadFilesLeaveNothing) {
  const TreeHandle parts = a->FindTopNode(kKindPartPool);
  const TreeHandle pf = a->InsertFolder(parts, QStringLiteral("Fillers"));
  std::array<std::uint8_t, 256> record{};
  record[14] = 1;
  PutText(record.data() + 176, "Fill", 20);
  const TreeHandle partFolderPart = a->AddPartToPool(record);
  ASSERT_TRUE(a->Tree().MoveItem(partFolderPart, pf));
  ASSERT_TRUE(ExportBinary(*a, pf, Path("PartPool.bin")));
  b->InsertFolder(b->FindTopNode(kKindPartPool), QStringLiteral("PartPool"));
  const ImportOutcome r = ImportFile(*b, Path("PartPool.bin"));
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.kind, ImportedKind::PartPool);
  EXPECT_EQ(b->Label(r.node), QStringLiteral("PartPool0001"));
  EXPECT_EQ(b->Tree().GetChildCount(r.node), 1u);

  Write(Path("junk.k7b"), QByteArray(300, 'x'));
  const std::size_t items = b->Tree().ItemCount();
  EXPECT_FALSE(ImportFile(*b, Path("junk.k7b")).ok);
  EXPECT_EQ(b->Tree().ItemCount(), items);
  EXPECT_FALSE(ExportBinary(*a, a->FindTopNode(kKindMaterials), Path("x.k7b")));

  // Read-only mode: nothing is imported.
  SetReadOnlyMode(true);
  EXPECT_FALSE(ImportFile(*b, Path("PartPool.bin")).ok);
  SetReadOnlyMode(false);
  EXPECT_EQ(b->Tree().ItemCount(), items);
}

TEST_F(TreeImportExport, OldDatabaseIsAnsweredAndItsConvertedFilesAreRead) {
  // "kdata.db" alone: a clear message, nothing changed. With only "GASPool.K7B" beside it (as
  // a conversion on another PC leaves it): gas aliases, no folders, and no file deleted.
  const QString db = Path("old");
  QDir().mkpath(db);
  Write(db + QStringLiteral("/KDATA.DB"), QByteArray(100, 'd'));
  const std::size_t items = b->Tree().ItemCount();
  ImportOutcome r = ImportFile(*b, db + QStringLiteral("/KDATA.DB"));
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.messageId, kIdsLegacyDatabase);
  EXPECT_FALSE(LoadK7String(kIdsLegacyDatabase).isEmpty());
  EXPECT_EQ(b->Tree().ItemCount(), items);

  Write(db + QStringLiteral("/GASPool.K7B"), QByteArray("Argon   \x01" "CO2     \x02", 18));
  r = ImportFile(*b, db + QStringLiteral("/kdata.db"));
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(b->GetGasAliasTable().size(), 4 + 18);
  EXPECT_EQ(b->Tree().GetChildCount(b->FindTopNode(kKindDevicePool)), 0u);
  EXPECT_TRUE(QFile::exists(db + QStringLiteral("/GASPool.K7B")));
  EXPECT_TRUE(QFile::exists(db + QStringLiteral("/KDATA.DB")));
}
