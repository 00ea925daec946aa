// The device summary of a whole controller image and the header repair it runs on a copy of
// each program's group headers.
#include "core/K7Strings.h"
#include "devicecomm/DeviceImage.h"
#include "devicecomm/DeviceRepair.h"
#include "devicecomm/DeviceSummary.h"
#include "k7sim/CK7SimDevice.h"
#include "partdata/PartFormat.h"

#include <gtest/gtest.h>

#include <QByteArray>

#include <array>
#include <cstring>
#include <functional>
#include <vector>

namespace {

using Header = std::array<std::uint8_t, 256>;

void Put(std::uint8_t* p, const char* text) { std::memcpy(p, text, std::strlen(text)); }

QByteArray Bytes(const std::uint8_t* p, std::size_t n) {
  return QByteArray(reinterpret_cast<const char*>(p), qsizetype(n));
}

unsigned U16(const std::uint8_t* p) { return unsigned(p[0]) | unsigned(p[1]) << 8; }

// Headers as a current controller keeps them: header 0 with the gas table (and so the marker),
// the address 1/7/1 and the name; header 1 with its marker, texts and version texts; header 2
// with a network interface's MAC, address and port 5551. Nothing in them needs repairing.
struct CurrentHeaders {
  Header h[4];
  CurrentHeaders() {
    for (Header& x : h) {
      x.fill(0x20);
      x[1] = 1;
      std::fill(x.begin() + 97, x.begin() + 128, std::uint8_t(0));
    }
    Header& h0 = h[0];
    h0[0] = 3;
    h0[2] = 0x11;
    h0[3] = 2;
    h0[4] = 1;  // network
    h0[5] = 7;  // distributor
    h0[6] = 1;  // channel
    const auto gas = DefaultGasTable();
    std::copy(gas.begin(), gas.end(), h0.begin() + 8);
    std::fill(h0.begin() + 88, h0.begin() + 96, std::uint8_t(0x5A));
    h0[128] = 0x42;
    Put(&h0[129], "Line 4 robot & <cell>");
    for (int i = 159; i < 175; ++i) h0[size_t(i)] = std::uint8_t(i);
    h0[175] = 0x80;
    for (int i = 176; i < 256; ++i) h0[size_t(i)] = std::uint8_t('A' + i % 26);

    Header& h1 = h[1];
    Put(&h1[3], "first text head...");  // 18 bytes, up to the marker
    Put(&h1[21], "9Ar");
    Put(&h1[163], "..first tail");
    Put(&h1[33], "second text");
    Put(&h1[63], "third text");
    h1[93] = 0x78, h1[94] = 0x56, h1[95] = 0x34, h1[96] = 0x12;
    Put(&h1[129], "fourth text");
    h1[159] = 0xEF, h1[160] = 0xCD, h1[161] = 0xAB, h1[162] = 0x09;
    Put(&h1[176], "fifth text");
    Put(&h1[206], "sixth text");
    std::fill(h1.begin() + 236, h1.end(), std::uint8_t(0));
    Put(&h1[236], "1.3.1.0");
    Put(&h1[246], "2.0.4.2");

    Header& h2 = h[2];
    const std::uint8_t net[] = {0x00, 0x1B, 0x2C, 0x3D, 0x4E, 0x5F, 192, 168, 7, 9, 0x15, 0xB3};
    std::memcpy(&h2[3], net, sizeof net);
  }
};

std::vector<std::uint8_t> ImageWith(const CurrentHeaders& headers, unsigned program = 0) {
  std::vector<std::uint8_t> image(DeviceImage::kSize, 0);
  for (unsigned g = 0; g < 4; ++g)
    std::copy(headers.h[g].begin(), headers.h[g].end(), image.begin() + DeviceImage::BlockOffset(program, g, 0));
  return image;
}

std::array<std::uint8_t, DeviceSummary::kSize> Summary(const std::vector<std::uint8_t>& image) {
  std::array<std::uint8_t, DeviceSummary::kSize> s;
  s.fill(0xCC);
  MakeDeviceSummary(s, std::span<const std::uint8_t, DeviceImage::kSize>(image.data(), DeviceImage::kSize));
  return s;
}

// The simulated controller as the device view shows it: every field of its record reads as
// on a controller in use (a language by name, dates and times, program versions), taken from
// the header bytes where the record keeps them.
TEST(DeviceSummaryTest, SimulatedControllerReadsAsInUse) {
  const k7sim::CK7SimDevice dev(1);
  std::vector<std::uint8_t> image(DeviceImage::kSize, 0);
  for (unsigned g = 0; g < 4; ++g)
    for (unsigned p = 0; p < 32; ++p)
      if (const k7sim::Block* b = dev.Find(int(g), int(32 + p)))
        std::copy(b->begin(), b->end(), image.begin() + DeviceImage::BlockOffset(0, g, p));
  const k7sim::Block* status = dev.Find(0, 24);
  ASSERT_TRUE(status);
  std::copy(status->begin(), status->end(), image.begin() + DeviceImage::kStatusOffset);
  image[DeviceImage::kBank8FlagOffset] = 1;
  const k7sim::Block* ext = dev.Find(8, 32);
  ASSERT_TRUE(ext);
  std::copy(ext->begin(), ext->end(), image.begin() + DeviceImage::kBank8HeaderOffset);
  const auto s = Summary(image);
  auto u32 = [&](std::size_t at) { return std::uint32_t(U16(&s[at]) | U16(&s[at + 2]) << 16); };
  auto text = [&](std::size_t at) { return QByteArray(reinterpret_cast<const char*>(&s[at]), 30).trimmed(); };
  struct Field {
    const char* what;
    QString shown, expected;
  };
  // Summary offsets are the device view's record offsets plus 4.
  const Field fields[] = {
      {"language", LoadK7String(61213 + s[5]), QStringLiteral("English")},
      {"panel language", LoadK7String(61213 + s[230]), QStringLiteral("English")},
      {"created by", QString::fromLatin1(text(169)), QStringLiteral("service")},
      {"created date", FormatPackedDate(u32(11)), QStringLiteral("2019/03/14")},
      {"created time", FormatPackedTime(u32(11)), QStringLiteral("07:45")},
      {"created with", FormatVersionNumber(U16(&s[237])), QStringLiteral("K7Tool 2.0.4.1")},
      {"changed by", QString::fromLatin1(text(199)), QStringLiteral("jkovac")},
      {"changed date", FormatPackedDate(u32(15)), QStringLiteral("2026/02/11")},
      {"changed time", FormatPackedTime(u32(15)), QStringLiteral("09:30")},
      {"changed with", FormatVersionNumber(U16(&s[239])), QStringLiteral("K7Tool 2.0.6.0")},
      {"machine id", QString::fromLatin1(text(139)), QStringLiteral("ROBOT 12B / SN 48213")},
      {"LCD contrast", QString::number(s[229]), QStringLiteral("120")},
  };
  for (const Field& f : fields) EXPECT_EQ(f.shown, f.expected) << f.what;
}

// Firmware code and device type come from the status block alone; the network interface's
// fields are taken only for the device types that have one.
TEST(DeviceSummaryTest, FirmwareCodeAndDeviceType) {
  struct Case {
    const char* what;
    std::uint8_t firmware, groups, typeByte;
    unsigned code, type;
  };
  const Case cases[] = {
      {"byte 255", 255, 0, 57, 999, 65},
      {"byte 0, four groups", 0, 3, 57, 0, 53},
      {"byte 0, one group", 0, 0, 57, 0, 52},
      {"byte 124", 124, 3, 57, 624, 54},
      {"byte 130 takes the type byte", 130, 0, 57, 630, 57},
      {"byte 200, type without interface", 200, 0, 66, 700, 66},
  };
  const CurrentHeaders headers;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::uint8_t> image = ImageWith(headers);
    std::uint8_t* status = image.data() + DeviceImage::kStatusOffset;
    status[StatusField::kFirmwareCode] = c.firmware;
    status[StatusField::kHighestGroup] = c.groups;
    status[StatusField::kDeviceTypeCode] = c.typeByte;
    const auto s = Summary(image);
    EXPECT_EQ(U16(&s[241]), c.code);
    EXPECT_EQ(U16(&s[255]) | U16(&s[257]) << 16, c.type);
    if (c.type == 57) {
      EXPECT_EQ(Bytes(&s[243], 10), Bytes(&headers.h[2][3], 10));
      EXPECT_EQ(U16(&s[253]), 5555u);  // 0x15B3 in network order
    } else {
      EXPECT_EQ(Bytes(&s[243], 12), QByteArray(12, '\0'));
    }
  }
}

// Every field of the record comes from its own header bytes; the presence bytes of every
// program and group land where a listing looks for them; the image itself is not repaired.
TEST(DeviceSummaryTest, HeaderFieldsAndPresenceAreCarried) {
  CurrentHeaders headers;
  headers.h[0][97 + 0] = 0x83;   // group 0, part 1
  headers.h[1][97 + 4] = 0x80;   // group 1, part 5
  headers.h[3][97 + 30] = 0x85;  // group 3, part 31
  std::vector<std::uint8_t> image = ImageWith(headers);
  CurrentHeaders second;
  second.h[2][97 + 1] = 0x81;    // program 15, group 2, part 2
  for (unsigned g = 0; g < 4; ++g)
    std::copy(second.h[g].begin(), second.h[g].end(), image.begin() + DeviceImage::BlockOffset(15, g, 0));
  std::uint8_t* status = image.data() + DeviceImage::kStatusOffset;
  status[StatusField::kFirmwareCode] = 150;
  status[StatusField::kDeviceTypeCode] = 121;
  image[DeviceImage::kBank8FlagOffset] = 1;
  for (int i = 0; i < 11; ++i) image[DeviceImage::kBank8HeaderOffset + size_t(i)] = std::uint8_t(0xE0 + i);
  const std::vector<std::uint8_t> before = image;

  const auto s = Summary(image);
  EXPECT_EQ(image, before);
  const Header& h0 = headers.h[0];
  EXPECT_EQ(Bytes(&s[0], 4), QByteArray(4, '\0'));
  EXPECT_EQ(s[4], h0[0]);
  EXPECT_EQ(Bytes(&s[5], 5), Bytes(&h0[2], 5));
  EXPECT_EQ(s[10], 0x42);
  EXPECT_EQ(Bytes(&s[DeviceSummary::kNameOffset], 30), Bytes(&h0[129], 30));
  EXPECT_EQ(s[259], h0[1]);
  EXPECT_EQ(Bytes(&s[260], 16), Bytes(&h0[159], 16));
  EXPECT_EQ(Bytes(&s[2500], 80), Bytes(&h0[176], 80));

  EXPECT_EQ(Bytes(&s[11], 8), QByteArray("\x78\x56\x34\x12\xEF\xCD\xAB\x09", 8));
  EXPECT_EQ(Bytes(&s[49], 30), QByteArray("first text head.....first tail"));
  EXPECT_EQ(Bytes(&s[79], 11), QByteArray("second text"));
  EXPECT_EQ(Bytes(&s[109], 10), QByteArray("third text"));
  EXPECT_EQ(Bytes(&s[139], 11), QByteArray("fourth text"));
  EXPECT_EQ(Bytes(&s[169], 10), QByteArray("fifth text"));
  EXPECT_EQ(Bytes(&s[199], 10), QByteArray("sixth text"));
  EXPECT_EQ(U16(&s[237]), 1310u);
  EXPECT_EQ(U16(&s[239]), 2042u);
  EXPECT_EQ(Bytes(&s[229], 6), QByteArray("\xE0\xE5\xE6\xE7\xE8\xEA", 6));
  EXPECT_EQ(Bytes(&s[243], 6), Bytes(&headers.h[2][3], 6));

  std::vector<std::size_t> inUse;
  for (unsigned e = 0; e < 16; ++e)
    for (unsigned g = 0; g < 4; ++g)
      for (unsigned p = 1; p < 32; ++p)
        if (s[DeviceSummary::PresenceOffset(e, g, p)] & DeviceSummary::kPartInUse)
          inUse.push_back(e * 1000 + g * 100 + p);
  EXPECT_EQ(inUse, (std::vector<std::size_t>{1, 105, 331, 15202}));
}

// A header 1 the firmware detection cannot read (blank) leaves the texts unknown: six fields
// that start with "unknown", blank padded to 30, and no date, u32 or versions.
TEST(DeviceSummaryTest, UnreadableHeader1GivesUnknownTexts) {
  CurrentHeaders headers;
  headers.h[1].fill(0);
  const auto s = Summary(ImageWith(headers));
  for (std::size_t at : DeviceSummary::kTextOffsets)
    EXPECT_EQ(Bytes(&s[at], 30), QByteArray("unknown").leftJustified(30, ' ')) << at;
  EXPECT_EQ(Bytes(&s[11], 8), QByteArray(8, '\0'));
  EXPECT_EQ(Bytes(&s[237], 4), QByteArray(4, '\0'));
  EXPECT_EQ(Bytes(&s[DeviceSummary::kNameOffset], 30), Bytes(&headers.h[0][129], 30));
}

TEST(DeviceRepairTest, RepairsByHeaderState) {
  struct Case {
    const char* what;
    std::function<void(CurrentHeaders&)> setup;
    int result;
    std::function<void(const CurrentHeaders& before, const CurrentHeaders& after)> check;
  };
  auto bytes = [](const Header& h, std::size_t at, std::size_t n) { return Bytes(&h[at], n); };
  const Case cases[] = {
      {"current headers stay as they are", [](CurrentHeaders&) {}, 0,
       [](const CurrentHeaders& b, const CurrentHeaders& a) {
         for (int g = 0; g < 4; ++g) EXPECT_EQ(a.h[g], b.h[g]) << g;
       }},
      {"a range byte of 40", [](CurrentHeaders& x) { x.h[2][1] = 40; }, kRepairRange,
       [](const CurrentHeaders&, const CurrentHeaders& a) {
         EXPECT_EQ(a.h[2][1], 1);
         EXPECT_EQ(a.h[0][1], 1);
       }},
      {"a range byte of 0", [](CurrentHeaders& x) { x.h[3][1] = 0; }, kRepairRange,
       [](const CurrentHeaders&, const CurrentHeaders& a) { EXPECT_EQ(a.h[3][1], 1); }},
      {"old controller without gas table",
       [](CurrentHeaders& x) {
         std::memset(&x.h[0][8], 0x33, 80);
         std::memset(&x.h[1][8], 0x44, 30);
         for (int g : {2, 3}) std::memset(&x.h[g][21], 0x55, 3);
         x.h[0][3] = 0;
         x.h[1][175] = 0;
       },
       // Firmware 0.1.0.0 from an unmarked header 0: the reserved bytes go as well.
       kRepairGasTable | kRepairReserved,
       [&](const CurrentHeaders& b, const CurrentHeaders& a) {
         const auto gas = DefaultGasTable();
         EXPECT_EQ(bytes(a.h[0], 8, 80), Bytes(gas.data(), 80));
         for (int g = 1; g < 4; ++g) EXPECT_EQ(bytes(a.h[g], 21, 3), "9Ar") << g;
         for (int g = 0; g < 4; ++g) EXPECT_EQ(a.h[g][175], 0x80) << g;
         EXPECT_EQ(bytes(a.h[0], 159, 16), QByteArray(16, '\0'));
         EXPECT_EQ(bytes(a.h[0], 88, 8), QByteArray(8, '\0'));
         EXPECT_EQ(a.h[0][3], 1);
         EXPECT_EQ(bytes(a.h[1], 163, 12), bytes(b.h[1], 163, 12));
       }},
      {"header 1 without marker",
       [](CurrentHeaders& x) { Put(&x.h[1][21], "TAIL OF TEXT"); },
       // An unmarked header 1 counts as firmware 1.2.7.1.
       kRepairHeader1Marker | kRepairReserved,
       [&](const CurrentHeaders&, const CurrentHeaders& a) {
         EXPECT_EQ(bytes(a.h[1], 163, 12), "TAIL OF TEXT");
         EXPECT_EQ(bytes(a.h[1], 21, 3), "9Ar");
       }},
      {"header 1 holding a copy of header 0",
       [](CurrentHeaders& x) { std::copy(x.h[0].begin(), x.h[0].begin() + 88, x.h[1].begin()); },
       // Firmware 1.2.5.0 wrote that copy.
       kRepairHeader1Cleared | kRepairReserved,
       [&](const CurrentHeaders& b, const CurrentHeaders& a) {
         EXPECT_EQ(bytes(a.h[1], 3, 18), QByteArray(18, '\0'));
         EXPECT_EQ(bytes(a.h[1], 21, 3), "9Ar");
         EXPECT_EQ(bytes(a.h[1], 33, 64), QByteArray(64, '\0'));
         EXPECT_EQ(bytes(a.h[1], 97, 31), bytes(b.h[1], 97, 31));
         EXPECT_EQ(bytes(a.h[1], 129, 46), QByteArray(46, '\0'));
         EXPECT_EQ(bytes(a.h[1], 176, 60), QByteArray(60, '\0'));
       }},
      {"blank header 1: firmware unknown, nothing changed",
       [](CurrentHeaders& x) {
         x.h[1].fill(0xFF);
         x.h[2][1] = 40;
       },
       -1,
       [](const CurrentHeaders& b, const CurrentHeaders& a) {
         for (int g = 0; g < 4; ++g) EXPECT_EQ(a.h[g], b.h[g]) << g;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CurrentHeaders before;
    c.setup(before);
    CurrentHeaders after = before;
    EXPECT_EQ(RepairDeviceBlocks(after.h[0], after.h[1], after.h[2], after.h[3], 1, 7, 1), c.result);
    c.check(before, after);
  }
}

// The address in header 0 follows the one given; a controller outside a network has none.
TEST(DeviceRepairTest, AddressFollowsTheNetwork) {
  CurrentHeaders x;
  RepairDeviceBlocks(x.h[0], x.h[1], x.h[2], x.h[3], 2, 9, 0);
  EXPECT_EQ(Bytes(&x.h[0][4], 3), QByteArray("\x02\x09\x00", 3));
  RepairDeviceBlocks(x.h[0], x.h[1], x.h[2], x.h[3], 0, 9, 1);
  EXPECT_EQ(Bytes(&x.h[0][4], 3), QByteArray(3, '\0'));
}

}  // namespace
