// Item records: summary ↔ header round trips, controller subtrees and their rebuilt images,
// labels, sibling order, the small converters and the editor's live copy.
#include "TreeTestSupport.h"

#include "core/ByteOrder.h"
#include "partdata/PartFormat.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

using Image = std::vector<std::uint8_t>;

// The vector must hold at least DeviceImage::kSize bytes, as nothing checks it here. The span
// borrows the vector's memory and must not outlive it.
std::span<const std::uint8_t, DeviceImage::kSize> View(const Image& i) {
  return std::span<const std::uint8_t, DeviceImage::kSize>(i.data(), DeviceImage::kSize);
}

// Writes a fixed-width field padded with spaces and without a terminator: "WELDER 7" in 30 bytes
// is 8 characters and 22 spaces. The text must not be longer than width, because the copy does not
// check.
void PutText(std::uint8_t* p, const char* text, std::size_t width) {
  std::memset(p, ' ', width);
  std::memcpy(p, text, std::strlen(text));
}

// A controller image with a name and the given parts (block, group, part index 0-30, name).
Image MakeImage(const char* name, std::initializer_list<std::tuple<unsigned, unsigned, unsigned, const char*>> parts,
                bool k7x = false) {
  Image img(DeviceImage::kSize, 0);
  PutText(img.data() + DeviceImage::BlockOffset(0, 0, 0) + 129, name, 30);
  for (auto [b, g, j, pname] : parts) {
    // The presence byte sits in the group's header record, while the part itself is one record
    // further on. Index 30 gives byte 127 of the header and record 31; a larger index would run
    // out of the presence bytes towards the name at 129.
    img[DeviceImage::BlockOffset(b, g, 0) + 97 + j] = 0x80;
    std::uint8_t* rec = img.data() + DeviceImage::BlockOffset(b, g, j + 1);
    rec[14] = 1;
    rec[15] = 1;
    // 5 is also the value AdjustOldPartRecord gives these bytes for the oldest program versions,
    // so that step would leave them unchanged.
    std::memset(rec + 65, 5, 6);
    PutText(rec + 176, pname, 20);
  }
  if (k7x) img[DeviceImage::kFeatureFlagsOffset] |= DeviceImage::kSixteenProgramsBit;
  return img;
}

// The tree is declared last and so destroyed first, while the host it points to still exists.
class TreeItems : public ::testing::Test {
 protected:
  void SetUp() override {
    tree = std::make_unique<CK7DeviceTree>(&host, DeviceTreePaths::InFolder(env.Root()));
    tree->SetTickSource([] { return 0; });
    // A fatal failure in SetUp keeps gtest from running the test body, so the tests can rely on
    // the root nodes being there.
    ASSERT_TRUE(tree->BuildRoots());
  }
  k7test::ScopedK7Env env;
  TestTreeHost host;
  std::unique_ptr<CK7DeviceTree> tree;
};

}  // namespace

TEST(TreeRecords, SummaryToHeadersAndBackKeepsTheFields) {
  // Name, texts, address, network fields and presence bytes survive headers → summary; header
  // 0 of block 0 always carries the default gas table afterwards.
  std::array<std::uint8_t, DeviceSummary::kSize> s{};
  s[4] = 0x11;
  s[5] = 1, s[6] = 2, s[7] = 3, s[8] = 4, s[9] = 1;
  s[10] = 0x22;
  s[259] = 7;
  PutText(s.data() + 19, "WELDER 7", 30);
  const char* texts[6] = {"Text one is long enough here", "Two", "Three", "Four", "Five", "Six"};
  for (int i = 0; i < 6; ++i) PutText(s.data() + DeviceSummary::kTextOffsets[i], texts[i], 30);
  PutU32(s.data() + 11, 0xA1B2C3D4);
  PutU32(s.data() + 15, 0x01020304);
  PutU16(s.data() + 237, 1273);
  PutU16(s.data() + 239, 3200);
  PutU32(s.data() + 255, 55);
  // From here three fields adjoin: 6 bytes at 243, 4 at 249 and 2 at 253. Together they are the 12
  // bytes compared as network fields below.
  const std::uint8_t mac[6] = {0, 1, 2, 0xAA, 0xBB, 0xCC};
  std::memcpy(s.data() + 243, mac, 6);
  PutU32(s.data() + 249, 0x0100A8C0);
  PutU16(s.data() + 253, 5551);
  // The third argument counts parts from 1 to 31, unlike MakeImage's index. Sixteen blocks of 4
  // groups with 31 parts make the 1984 bytes from 516 to 2499.
  s[DeviceSummary::PresenceOffset(0, 0, 1)] = 0x80;
  s[DeviceSummary::PresenceOffset(3, 2, 31)] = 0x80;
  s[DeviceSummary::PresenceOffset(15, 3, 7)] = 0x80;
  // Rising values make a shifted copy show up, which a constant fill would hide.
  for (int i = 0; i < 80; ++i) s[2500 + i] = std::uint8_t(i);

  std::vector<std::uint8_t> headers(kSummaryHeaderBytes);
  auto hs = std::span<std::uint8_t, kSummaryHeaderBytes>(headers.data(), kSummaryHeaderBytes);
  // The last argument is spread over two header bytes: its bits 8-15 (0xCD) land in byte 7 and its
  // bits 16-23 (0xAB) in byte 96.
  SummaryToHeaderRecords(s, hs, 0x00ABCD00);
  const auto gas = BuiltInGasTable();
  EXPECT_TRUE(std::equal(gas.begin(), gas.end(), headers.begin() + 8));
  EXPECT_EQ(headers[7], 0xCD);
  EXPECT_EQ(headers[96], 0xAB);
  // The 1273 stored at summary byte 237 appears in the header of group 1 as text, one digit
  // between dots.
  EXPECT_EQ(std::memcmp(headers.data() + 256 + 236, "1.2.7.3", 7), 0);

  std::array<std::uint8_t, DeviceSummary::kSize> back{};
  // The 630 is handed in by the caller and comes back at byte 241, which the source summary left
  // at zero.
  HeaderRecordsToSummary(back, hs, 630, 55);
  // Seven adjoining fields of 30 bytes, covering 19 to 228 without a gap.
  for (std::size_t at : {std::size_t(19), std::size_t(49), std::size_t(79), std::size_t(109), std::size_t(139),
                         std::size_t(169), std::size_t(199)})
    EXPECT_EQ(std::memcmp(back.data() + at, s.data() + at, 30), 0) << at;
  EXPECT_EQ(std::memcmp(back.data() + 5, s.data() + 5, 5), 0);
  EXPECT_EQ(std::memcmp(back.data() + 243, s.data() + 243, 12), 0) << "network fields";
  EXPECT_EQ(std::memcmp(back.data() + 516, s.data() + 516, 1984), 0) << "presence bytes";
  EXPECT_EQ(std::memcmp(back.data() + 2500, s.data() + 2500, 80), 0);
  EXPECT_EQ(GetU32(back.data() + 11), 0xA1B2C3D4u);
  EXPECT_EQ(GetU16(back.data() + 237), 1273);
  EXPECT_EQ(GetU16(back.data() + 239), 3200);
  EXPECT_EQ(GetU16(back.data() + 241), 630);
}

TEST(TreeRecords, HeaderMergeChangesOnlyWhatTheControllerKeeps) {
  // A controller that keeps its name in the first group header only (the headers of groups 2
  // and 3 hold zeros there): a rename and its undo touch the first header alone, and the
  // round trip leaves every header byte-equal to what the controller held.
  std::array<std::uint8_t, DeviceSummary::kSize> base{};
  PutText(base.data() + 19, "CELL 12 ROBOT B", 30);
  std::vector<std::uint8_t> held(kSummaryHeaderBytes);
  auto hs = std::span<std::uint8_t, kSummaryHeaderBytes>(held.data(), kSummaryHeaderBytes);
  SummaryToHeaderRecords(base, hs, 0);
  for (int g : {2, 3}) std::memset(held.data() + g * 256 + 129, 0, 30);
  // A merge that rebuilt the headers from the summary alone would lose this byte, so it shows that
  // the held headers are the starting point.
  held[1 * 256 + 40] = 0x5A;  // a byte no summary field reaches

  auto renamed = base;
  PutText(renamed.data() + 19, "UNDONE", 30);
  std::vector<std::uint8_t> after(kSummaryHeaderBytes), back(kSummaryHeaderBytes);
  const auto span = [](std::vector<std::uint8_t>& v) { return std::span<std::uint8_t, kSummaryHeaderBytes>(v.data(), kSummaryHeaderBytes); };
  const auto cspan = [](const std::vector<std::uint8_t>& v) {
    return std::span<const std::uint8_t, kSummaryHeaderBytes>(v.data(), kSummaryHeaderBytes);
  };
  // The two summaries differ only in the name, and that difference decides what is written;
  // everything else is taken from the held headers.
  EXPECT_EQ(MergeHeaderRecords(cspan(held), base, renamed, span(after)), 1u) << "only the first header";
  EXPECT_EQ(std::memcmp(after.data() + 129, "UNDONE  ", 8), 0);
  for (int g : {2, 3}) EXPECT_EQ(std::memcmp(after.data() + g * 256, held.data() + g * 256, 256), 0) << g;
  EXPECT_EQ(after[1 * 256 + 40], 0x5A);

  // The undo is the same call with the summaries swapped, applied to the result of the first
  // merge.
  EXPECT_EQ(MergeHeaderRecords(cspan(after), renamed, base, span(back)), 1u);
  EXPECT_EQ(back, held) << "the undo's write restores the controller byte for byte";
}

TEST(TreeRecords, SmallConverters) {
  std::vector<std::uint8_t> file(0x60000, 0);
  EXPECT_EQ(GetFileFirmwareCode(file), 0);
  // The code is the stored byte plus 500: 117 reads as 617, and the 1 further down as 501. A zero
  // byte gives 0, not 500, as the check above shows.
  file[0x5FF] = 117;
  file[0x405FF] = 255;
  file[0x505FF] = 1;
  EXPECT_EQ(GetFileFirmwareCode(file), 617);
  EXPECT_EQ(GetFileFirmwareCode(file, kFirmwareAtPackage64), 0);
  EXPECT_EQ(GetFileFirmwareCode(file, kFirmwareAtPackage), 501);
  // The shortened span ends before 0x5FF, so the reader has to check the length before it looks at
  // the byte.
  EXPECT_EQ(GetFileFirmwareCode(std::span<const std::uint8_t>(file).first(0x500)), 0) << "outside the file";

  std::vector<std::uint8_t> buf(512, 'x');
  EXPECT_EQ(ReadTwoDigitNumber(buf), 0);
  // Six digits are needed at the position, but only the first two form the number: "421234" gives
  // 42.
  std::memcpy(buf.data() + 12, "421234", 6);
  EXPECT_EQ(ReadTwoDigitNumber(buf), 42);
  std::memcpy(buf.data() + 506, "07abcd", 6);
  EXPECT_EQ(ReadTwoDigitNumber(buf), 42) << "506 needs six digits";
  // With six digits at 506 that position wins over the one at 12. The field ends exactly at the
  // end of the 512 bytes.
  std::memcpy(buf.data() + 506, "070000", 6);
  EXPECT_EQ(ReadTwoDigitNumber(buf), 7);
  // The field at 12 covers bytes 12 to 17 and needs 18 bytes, so 17 are one too few.
  EXPECT_EQ(ReadTwoDigitNumber(std::span<const std::uint8_t>(buf).first(17)), 0);

  std::vector<std::uint8_t> param(kBackupParamImageSize);
  // The pattern repeats only every 256 bytes, so a copy displaced by less than that fails the
  // comparison.
  for (std::size_t i = 0; i < param.size(); ++i) param[i] = std::uint8_t(i * 7);
  // The fill value shows which bytes the conversion leaves alone: the first 32768 go to the start
  // of the image, and the rest go to the status area far behind them.
  Image image(DeviceImage::kSize, 0xEE);
  ParamImageToDeviceImage(std::span<const std::uint8_t, kBackupParamImageSize>(param.data(), param.size()),
                          std::span<std::uint8_t, DeviceImage::kSize>(image.data(), image.size()));
  EXPECT_TRUE(std::equal(param.begin(), param.begin() + 32768, image.begin()));
  EXPECT_TRUE(std::equal(param.begin() + 32768, param.end(), image.begin() + DeviceImage::kStatusOffset));
  EXPECT_EQ(image[32768], 0xEE) << "blocks 1-15 stay";

  std::array<std::uint8_t, 256> block{};
  // The user name has 38 characters and is cut to the 30 that fit at byte 195.
  StampDeviceBlock(block, 0x12345678, QStringLiteral("a-user-name-that-is-longer-than-thirty"), 3200);
  EXPECT_EQ(GetU32(block.data() + 11), 0x12345678u);
  EXPECT_EQ(std::memcmp(block.data() + 195, "a-user-name-that-is-longer-tha", 30), 0);
  EXPECT_EQ(GetU16(block.data() + 235), 3200);

  EXPECT_EQ(GetDeviceTypeImage(49), 29);
  EXPECT_EQ(GetDeviceTypeImage(53), 49);
  EXPECT_EQ(GetDeviceTypeImage(56), 34);
  EXPECT_EQ(GetDeviceTypeImage(65), 54);
}

TEST(TreeRecords, OldPartAdjustment) {
  // Firmware ≤ 617 and program version ≤ 2041: byte 64 moves into the group mask; up to 2023
  // bytes 65-70 become 5; TIG kinds and newer controllers are left alone.
  struct Case {
    int code, version, kind;
    bool changed;
    std::uint8_t b65;
  };
  // The rows sit on both sides of each limit: 617 and 618 for the firmware, 2041 and 2042 for the
  // version. At 2041 the mask is set but bytes 65-70 keep their 9. Version 12000 is treated as an
  // old one, just like 2000.
  const Case cases[] = {{617, 2023, 1, true, 5}, {617, 2041, 1, true, 9}, {618, 2000, 1, false, 9},
                        {600, 2042, 1, false, 9}, {600, 2000, 3, false, 9}, {600, 12000, 1, true, 5}};
  for (const Case& c : cases) {
    std::array<std::uint8_t, DeviceSummary::kSize> s{};
    PutU16(s.data() + 241, std::uint16_t(c.code));
    PutU16(s.data() + 239, std::uint16_t(c.version));
    std::array<std::uint8_t, 256> rec{};
    rec[14] = std::uint8_t(c.kind);
    rec[64] = 3;
    std::memset(rec.data() + 65, 9, 6);
    EXPECT_EQ(AdjustOldPartRecord(s, rec, 2, 1, 5), c.changed) << c.code << ' ' << c.version;
    EXPECT_EQ(rec[65], c.b65);
    // The group masks start at 260, with 16 bytes per block and 4 per group. Block 2, group 1 is
    // therefore at 260 + 32 + 4, and part 5 is bit 5. If nothing was adjusted, the mask must stay
    // zero.
    EXPECT_EQ(GetU32(s.data() + 260 + 32 + 4), c.changed ? 1u << 5 : 0u);
  }
}

TEST(TreeRecords, LabelsAndSortOrder) {
  // Stations are numbered through with 31 parts per group and 4 groups per block: 1 * 124 + 2 * 31
  // + 5 = 191. With groups in use only the part number is shown.
  EXPECT_EQ(PartLabel("Root", 1, 2, 5, false), QStringLiteral("0191: Root"));
  EXPECT_EQ(PartLabel("Root", 1, 2, 5, true), QStringLiteral("05: Root"));
  // Group numbers run on across blocks: 1 * 4 + 2 = 6.
  EXPECT_EQ(GroupLabel(1, 2, true), QStringLiteral("Group6"));
  // Group 1 of block 0 follows the first 31 stations, so it spans 32 to 62.
  EXPECT_EQ(GroupLabel(0, 1, false), QStringLiteral("Seam 0032 - 0062"));
  EXPECT_EQ(BlockLabel(3), QStringLiteral("Block 03"));
  std::array<std::uint8_t, 256> rec{};
  std::memcpy(rec.data() + 176, "AB                  ", 20);
  EXPECT_EQ(PartRecordName(rec), QStringLiteral("AB"));

  // Rules in order: kind, preset, controller folder, part folder, COM number, station, part,
  // measurement node, label.
  auto less = [](TreeSortKey a, TreeSortKey b) { return CompareTreeItems(a, b) < 0 && CompareTreeItems(b, a) > 0; };
  // In the pairs labelled "z" and "a" the label would give the opposite order, so each passes only
  // if an earlier rule decides.
  EXPECT_TRUE(less({14, "z"}, {11, "a"}));
  EXPECT_TRUE(less({0x0080100A, "z"}, {0x3800100A, "a"}));
  EXPECT_TRUE(less({0x3800800B, "z"}, {0x3800400B, "a"}));
  // As text "COM10" comes before "COM9"; the numbers 2 and 10 in the key have to decide.
  EXPECT_TRUE(less({0x0004000E, "COM9", 2}, {0x0004000E, "COM10", 10}));
  EXPECT_TRUE(less({0x0200400E, "z", 0, 4}, {0x0200400E, "a", 0, 6}));
  EXPECT_TRUE(less({0x1000, "z"}, {0x0800, "a"}));
  EXPECT_TRUE(less({0x0800, "z"}, {0x0400, "a"}));
  // Plain byte order would put the capital B first, so the label comparison must ignore case.
  EXPECT_TRUE(less({0x1000, "apple"}, {0x1000, "Banana"}));
}

TEST_F(TreeItems, ControllerSubtreeAndRebuiltImage) {
  // A 16-program controller becomes 64 groups with its parts; the rebuilt image carries the
  // same part records, presence bits and name, and reads back into the same subtree.
  const Image img = MakeImage("K7X ONE", {{0, 0, 0, "First"}, {7, 3, 30, "Deep"}, {15, 2, 4, "Last"}}, true);
  const TreeHandle pool = tree->FindTopNode(kKindDevicePool);
  const TreeHandle dev = tree->InsertDeviceImage(View(img), pool, kKindDevicePool, 0x38000000, 0x38000000, 0, 0);
  ASSERT_NE(dev, TREE_NONE);
  EXPECT_EQ(tree->Label(dev), QStringLiteral("K7X ONE"));
  // Sixteen blocks of four groups, plus two further children that are not groups; "Measuring
  // values" below is one of them.
  EXPECT_EQ(tree->Tree().GetChildCount(dev), 64u + 2);
  const QStringList dump = DumpTree(*tree, dev);
  // Part index 30 in the image is shown as number 31, as labels count from 1.
  EXPECT_TRUE(dump.contains(QStringLiteral("  31: Deep [3800100b]"))) << dump.join('\n').toStdString();
  EXPECT_TRUE(dump.contains(QStringLiteral("Measuring values [0000080b]")));

  Image rebuilt(DeviceImage::kSize);
  ASSERT_TRUE(tree->BuildDeviceImage(dev, std::span<std::uint8_t, DeviceImage::kSize>(rebuilt.data(), rebuilt.size())));
  EXPECT_TRUE(rebuilt[DeviceImage::kFeatureFlagsOffset] & DeviceImage::kSixteenProgramsBit);
  EXPECT_EQ(rebuilt[DeviceImage::kStatusOffset + StatusField::kFirmwareCode], 100);
  for (auto [b, g, j] : {std::tuple{0u, 0u, 0u}, {7u, 3u, 30u}, {15u, 2u, 4u}}) {
    EXPECT_EQ(std::memcmp(rebuilt.data() + DeviceImage::BlockOffset(b, g, j + 1), img.data() + DeviceImage::BlockOffset(b, g, j + 1), 256), 0);
    // The presence byte comes back as 0x91 and not as the 0x80 that was put in, so it is compared
    // with a fixed value, while the part records must match the input exactly.
    EXPECT_EQ(rebuilt[DeviceImage::BlockOffset(b, g, 0) + 97 + j], 0x80 | 0x10 | 1);
  }
  EXPECT_EQ(std::memcmp(rebuilt.data() + 129, "K7X ONE", 7), 0);
  // The second insertion compares whole subtrees, which also covers what the single byte checks
  // above leave out.
  const TreeHandle again = tree->InsertDeviceImage(View(rebuilt), pool, kKindDevicePool, 0x38000000, 0x38000000, 0, 0);
  EXPECT_EQ(DumpTree(*tree, again), dump);

  // An incomplete part makes the controller unbuildable.
  const TreeHandle part = tree->Tree().GetChildItem(tree->Tree().GetChildItem(dev));
  tree->ChangeItemFlags(part, TreeFlag::kIncomplete, 0);
  EXPECT_FALSE(tree->BuildDeviceImage(dev, std::span<std::uint8_t, DeviceImage::kSize>(rebuilt.data(), rebuilt.size())));
}

TEST_F(TreeItems, PortControllersGroupsSortAndLiveCopy) {
  // Under a port a plain controller gets byte 118 + 1 groups and sorts by station; the
  // editor's live record replaces the stored one in the readers.
  const TreeHandle port = tree->InsertNode(0x0004000E, std::vector<std::uint8_t>(19), tree->Tree().GetRootItem(),
                                           QStringLiteral("COM1"), 2);
  Image img = MakeImage("ST3", {{0, 1, 2, "P"}});
  img[DeviceImage::kStatusOffset + StatusField::kHighestGroup] = 1;
  img[4] = 1, img[5] = 3;  // network 1, station 3
  // Station 3 goes in before station 2, so the order checked below can only come from sorting.
  const TreeHandle st3 = tree->InsertDeviceImage(View(img), port, kKindPorts, 0x0200000E, 0, 0, 0);
  Image img2 = MakeImage("ST2", {});
  img2[4] = 1, img2[5] = 2;
  const TreeHandle st2 = tree->InsertDeviceImage(View(img2), port, kKindPorts, 0x0200000E, 0, 0, 0);
  EXPECT_EQ(tree->Tree().GetChildItem(port), st2);
  EXPECT_EQ(tree->Tree().GetNextSiblingItem(st2), st3);
  // The highest group is stored counting from 0: a 1 gives two groups, and the untouched 0 of the
  // other controller gives one. The 2 stands for the children that are not groups.
  EXPECT_EQ(tree->Tree().GetChildCount(st3), 2u + 2);
  EXPECT_EQ(tree->Tree().GetChildCount(st2), 1u + 2);

  // Steps from the first group to its sibling, group 1, and takes the first part there.
  const TreeHandle part = tree->Tree().GetChildItem(tree->Tree().GetNextSiblingItem(tree->Tree().GetChildItem(st3)));
  unsigned p = 0, g = 0, b = 0;
  ASSERT_TRUE(tree->GetPartPosition(part, &p, &g, &b));
  // The part was placed with index 2 and is reported as 3, while group and block count from 0.
  EXPECT_EQ(std::tuple(p, g, b), std::tuple(3u, 1u, 0u));
  PartItem item;
  bool changed = true;
  ASSERT_TRUE(tree->GetPartItem(part, &item, nullptr, &changed));
  EXPECT_FALSE(changed);
  host.editorNode = part;
  host.editorRecord = std::array<std::uint8_t, 256>{};
  // The stored record has 1 in this byte, so the value read back tells which of the two records
  // was delivered.
  host.editorRecord[14] = 2;
  ASSERT_TRUE(tree->GetPartItem(part, &item, nullptr, &changed));
  EXPECT_TRUE(changed);
  EXPECT_EQ(item.Record()[14], 2);
  ASSERT_TRUE(tree->GetPartItem(part, &item, nullptr, &changed, true));
  EXPECT_EQ(item.Record()[14], 1) << "raw read skips the editor";
  std::array<std::uint8_t, DeviceSummary::kSize> summary;
  EXPECT_FALSE(tree->GetDeviceSummary(part, summary)) << "wrong record kind";

  // Replacing a port controller drops its subtree and leaves an empty, unknown controller.
  const TreeHandle fresh = tree->InsertPortDevice(port, st3, 7, 0);
  EXPECT_FALSE(tree->Tree().IsValid(st3));
  EXPECT_FALSE(tree->Tree().IsValid(part));
  EXPECT_EQ(tree->Label(fresh), QStringLiteral("unknown"));
  EXPECT_EQ(tree->Tree().GetItemFlags(fresh), 0x0200400Eu);
}

TEST_F(TreeItems, GasListAndPartPool) {
  tree->BuildGasList();
  const TreeHandle gases = tree->FindTopNode(kKindGases);
  EXPECT_EQ(tree->Tree().GetChildCount(gases), 9u);
  const std::uint8_t alias[9] = {'M', 'y', 'A', 'r', ' ', ' ', ' ', ' ', 0};
  const TreeHandle a = tree->InsertGasEntry(std::span<const std::uint8_t, 9>(alias, 9), false);
  ASSERT_NE(a, TREE_NONE);
  EXPECT_EQ(tree->Tree().GetItemFlags(a), 0x38020003u);
  // The refused entry also must not reach the table: its size below allows for the nine built-in
  // gases and one alias only.
  EXPECT_EQ(tree->InsertGasEntry(std::span<const std::uint8_t, 9>(alias, 9), false), TREE_NONE) << "duplicate";
  const QByteArray table = tree->GetGasAliasTable();
  // A 4-byte length followed by records of 9 bytes, 8 of text and 1 more. Ten entries give 90, and
  // the length does not count its own 4 bytes.
  ASSERT_EQ(table.size(), 4 + 10 * 9);
  EXPECT_EQ(GetU32(table, 0), 90u);
  EXPECT_EQ(table.mid(4, 9), QByteArray("99.999Ar\0", 9));
  // The alias was added last but is the second record, so the table does not follow the order of
  // insertion.
  EXPECT_EQ(table.mid(13, 9), QByteArray("MyAr    \0", 9));

  std::array<std::uint8_t, 256> rec{};
  std::memcpy(rec.data() + 176, "Pooled part         ", 20);
  const TreeHandle pp = tree->AddPartToPool(rec);
  EXPECT_EQ(tree->Tree().GetItemFlags(pp), 0x3800100Au);
  EXPECT_EQ(tree->Label(pp), QStringLiteral("Pooled part"));
}

// A controller's groups sort by their number wherever its children are sorted (online and in
// the pool alike): Group2 before Group10, as the pool file keeps them.
TEST_F(TreeItems, GroupsSortByNumber) {
  tree->SetUseGroups(true);
  const Image img = MakeImage("K7X SORT", {{0, 0, 0, "First"}}, true);
  const TreeHandle dev = tree->InsertDeviceImage(View(img), tree->FindTopNode(kKindDevicePool), kKindDevicePool,
                                                 0x38000000, 0x38000000, 0, 0);
  ASSERT_NE(dev, TREE_NONE);
  // Sorts explicitly, because the order right after insertion could be correct without the sort
  // rule having been used.
  tree->SortChildren(dev);
  QStringList groups;
  for (TreeHandle c = tree->Tree().GetChildItem(dev); c != TREE_NONE; c = tree->Tree().GetNextSiblingItem(c))
    if (tree->Tree().GetItemFlags(c) & TreeFlag::kGroup) groups << tree->Label(c);
  QStringList want;
  // All 64 labels are compared in sequence, so a missing or doubled group fails as well. Sorting
  // by text would put Group10 before Group2.
  for (int g = 0; g < 64; ++g) want << QStringLiteral("Group%1").arg(g);
  EXPECT_EQ(groups, want);
}
