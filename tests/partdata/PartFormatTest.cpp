// Display texts: cell values of every type, part names, automatic names, packed dates,
// version texts and the firmware detection of older controllers.
#include "PartFixtures.h"
#include "partdata/PartFormat.h"
#include "partdata/SchweissDaten.h"

#include <QLocale>

#include <clocale>
#include <functional>

namespace {

// A model whose rows are `rows`, loaded read-only so that the record stays as given.
struct CFormatModel {
  // Must stay ahead of `model`: members are built in this order and destroyed in reverse, so the
  // environment exists for the model's whole life.
  CScopedPartEnv env;
  SchweissDaten model;
  CFormatModel(int kind, std::vector<ParamDesc> rows, const PartRecord& record) {
    // The rows are replaced before the record is loaded, so the model finds the test's rows when
    // it looks up its kind.
    env.m_rows[kind] = std::move(rows);
    PartRecord r = record;
    // Each record layout has its own loader, and the kind decides which one fits: 248 is device
    // data, 249 a material, and the others are parts.
    if (kind == kKindDeviceData) model.SetDeviceData(r.data(), true, true);
    else if (kind == kKindMaterial) model.SetMaterialData(r.data());
    else model.SetPart(r.data(), false, true, true);
  }
};

// One row, one record and the text expected in the cell. `edit` changes the fixture before
// loading, and `metric` selects the units in force while the text is formatted.
struct FormatCase {
  const char* name;
  int kind;
  ParamDesc row;
  std::function<void(PartRecord&)> edit;
  bool metric;
  const char* text;
};

// The edit step for cases that use the fixture as it is.
void No(PartRecord&) {}

}  // namespace

TEST(PartFormat, CellTextsByType) {
  // A few scales worked out: a correction of 124 reads (124 - 125) / 5 = -0.2, while the signed
  // tenths turn 120 into (120 - 125) / 10 = -0.5. The program duration holds raw 20 in both cases;
  // bit 0x02 of byte 123 makes it 20 / 50 = 0.40, otherwise it is 20 / 10 = 2.0. Codes past the
  // end of a list differ by type: language 12 gives "?", whereas user mode 3 gives an empty text.
  const FormatCase cases[] = {
      {"plain count", 0, MakeRow(1, 163, 0), No, true, "10"},
      {"steps of two", 0, MakeRow(2, 47, 0), No, true, "10"},
      {"steps of two show CV in CV mode", 0, MakeRow(2, 47, 0x80), [](PartRecord& r) { r[15] = 1; }, true, "CV"},
      {"voltage", 0, MakeRow(4, 4, 0), No, true, "26.0"},
      {"signed correction", 0, MakeRow(8, 24, 0), [](PartRecord& r) { r[24] = 124; }, true, "-0.2"},
      {"correction in CV mode", 0, MakeRow(8, 24, 0x81), [](PartRecord& r) { r[15] = 1; }, true, "CV"},
      {"fiftieths", 0, MakeRow(6, 120, 0), No, true, "0.50"},
      {"percent", 0, MakeRow(9, 9, 0), No, true, "40.0"},
      {"user mode above the list", 0, MakeRow(11, 12, 0), [](PartRecord& r) { r[12] = 3; }, true, ""},
      {"operation mode", 0, MakeRow(12, 15, 0), [](PartRecord& r) { r[15] = 1; }, true, "CV"},
      {"next program End", 0, MakeRow(13, 46, 0), No, true, "End"},
      {"next program P3", 0, MakeRow(13, 41, 0), No, true, "P3"},
      {"name", 0, MakeRow(15, 176, 0, 0, 20), No, true, "Fixture kind 0"},
      {"blank name", 0, MakeRow(15, 176, 0, 0, 20), [](PartRecord& r) { r.Fill(176, 20, ' '); }, true, ""},
      {"masked text", 0, MakeRow(15, 196, 0, 4, 20), No, true, "********"},
      {"empty caption", 0, MakeRow(21, 255, 0, 292), No, true, ""},
      {"imperial wire speed caption", 0, MakeRow(21, 255, kPfImperialInch, 67), No, false, "inch/min"},
      {"imperial gas caption", 0, MakeRow(21, 255, kPfImperialCfh, 89), No, false, "cfh"},
      {"start sequence caption", 0, MakeRow(21, 255, 0, 17), [](PartRecord& r) { r[175] |= 0x04; }, true, "Start-Seq."},
      {"language above the list", 248, MakeRow(22, 226, 0), [](PartRecord& r) { r[226] = 12; }, true, "?"},
      {"language", 248, MakeRow(22, 226, 0), No, true, "German"},
      {"second language", 248, MakeRow(22, 226, 0), [](PartRecord& r) { r[226] = 1; }, true, "English"},
      {"last language", 248, MakeRow(22, 226, 0), [](PartRecord& r) { r[226] = 11; }, true, "Hungarian"},
      {"gas name", 0, MakeRow(24, 128, 0, 0, 8), No, true, "Ar+O"},
      {"date", 248, MakeRow(25, 7, 0), No, true, "2021/06/15"},
      {"time", 248, MakeRow(26, 7, 0), No, true, "14:30"},
      {"date zero", 248, MakeRow(25, 7, 0), [](PartRecord& r) { r.SetU32(7, 0); }, true, "??????"},
      {"program version", 248, MakeRow(27, 233, 0), No, true, "K7Tool 1.2.7.3"},
      {"controller version", 248, MakeRow(27, 233, 0), [](PartRecord& r) { r.SetU16(233, 999); }, true, "K7g 9.99"},
      {"no version", 248, MakeRow(27, 233, 0), [](PartRecord& r) { r.SetU16(233, 0); }, true, "unknown"},
      {"TIG process", 6, MakeRow(28, 255, 0), No, true, "TIG-Puls"},
      {"no wire", 0, MakeRow(30, 255, 0), [](PartRecord& r) { r[11] = 0; }, true, "no wire"},
      {"torch position as voltage", 3, MakeRow(31, 137, 0), [](PartRecord& r) { r[137] = 60; r[151] = 0x02; }, true, "12.0"},
      {"torch position in mm", 3, MakeRow(31, 137, 0), [](PartRecord& r) { r[137] = 60; }, true, "-4.0"},
      {"wire speed metric", 0, MakeRow(33, 16, 0), No, true, "5.0"},
      {"wire speed imperial", 0, MakeRow(33, 16, 0), No, false, "200"},
      {"gas quantity imperial", 0, MakeRow(34, 79, 0), [](PartRecord& r) { r[79] = 100; }, false, "42.3"},
      {"gas quantity metric", 0, MakeRow(34, 79, 0), [](PartRecord& r) { r[79] = 100; }, true, "20.0"},
      {"window in double wire", 0, MakeRow(35, 65, 0), [](PartRecord& r) { r[175] |= 0x02; }, true, "20"},
      {"process", 4, MakeRow(37, 255, 0), No, true, "U-Puls"},
      {"characteristic mode", 0, MakeRow(38, 255, 0), [](PartRecord& r) { r[175] |= 0x08; }, true, "Char. (Auto)"},
      {"controller type and version", 248, MakeRow(39, 0, 0), No, true, "K7p 6.18"},
      {"unknown model, old version", 248, MakeRow(39, 0, 0), [](PartRecord& r) { r.SetU32(251, 99); r.SetU16(237, 500); }, true, ""},
      {"diameter code all", 249, MakeRow(42, 31, 0), [](PartRecord& r) { r[31] = 0x10; }, true, "all"},
      {"diameter code", 249, MakeRow(42, 31, 0), No, true, "1.0"},
      {"16-bit", 248, MakeRow(43, 249, 0), No, true, "5551"},
      {"signed steps", 0, MakeRow(44, 88, 0), [](PartRecord& r) { r[88] = 0; }, true, "-250"},
      {"signed tenths", 0, MakeRow(45, 168, 0), [](PartRecord& r) { r[168] = 120; }, true, "-0.5"},
      {"hex byte", 248, MakeRow(46, 240, 0), No, true, "10"},
      {"hex byte letters", 248, MakeRow(46, 243, 0), No, true, "40"},
      {"two-scale time", 0, MakeRow(48, 7, 0), [](PartRecord& r) { r[175] |= 0x04; }, true, "24.0"},
      {"frequency", 0, MakeRow(49, 255, 2), No, true, "64.5"},
      {"reverse with pulse", 0, MakeRow(59, 114, 2, 7, 14), [](PartRecord& r) { r[114] = 10; }, true, "4"},
      {"reverse of RPV-Z", 9, MakeRow(59, 114, 2, 7, 14), [](PartRecord& r) { r[145] = 7; }, true, "1.4"},
      {"current 1 of RPV-Z", 9, MakeRow(60, 81, 2), No, true, "240"},
      {"pulse time", 0, MakeRow(61, 255, 2), No, true, "3.0"},
      {"pulse current", 0, MakeRow(62, 255, 2), No, true, "240"},
      {"program duration in fiftieths", 0, MakeRow(64, 33, 0), [](PartRecord& r) { r[123] |= 0x02; }, true, "0.40"},
      {"program duration in tenths", 0, MakeRow(64, 33, 0), No, true, "2.0"},
      {"percent of 255", 0, MakeRow(86, 9, 0), [](PartRecord& r) { r[9] = 255; }, true, "100.0"},
      {"code above the vocabulary", 0, MakeRow(90, 9, 0), No, true, ""},
  };
  for (const FormatCase& c : cases) {
    PartRecord r = FixtureRecord(c.kind);
    c.edit(r);
    CFormatModel m(c.kind, {c.row}, r);
    // Has to follow the construction of the model, because the scoped environment inside it
    // switches back to metric units.
    CPartEnvironment::Get().SetMetricUnits(c.metric);
    // The model has a single row, so the cell under test is at index 0.
    EXPECT_EQ(m.model.FormatValue(0), QString::fromUtf8(c.text)) << c.name;
  }
}

TEST(PartFormat, NumbersDoNotFollowTheProcessLocale) {
  // Scenario: Qt sets the C library locale from the environment; under a German locale every
  // cell must still read as it does under "C" (a decimal point, no thousands separators).
  const char* previous = std::setlocale(LC_ALL, nullptr);
  // Copied at once, since the returned pointer refers to storage that a later setlocale call may
  // overwrite.
  const std::string saved = previous ? previous : "C";
  // Serves as a probe too: a failed call leaves the locale alone, so the test can be skipped
  // without restoring anything.
  if (!std::setlocale(LC_ALL, "de_DE.UTF-8")) GTEST_SKIP() << "locale de_DE.UTF-8 not installed";
  std::setlocale(LC_ALL, "C");

  std::vector<ParamDesc> rows;
  // One row for each type code from 0 to 90, whether or not the type is in use, reading at offset
  // 100. Each belongs to step 2, and the types divisible by seven also get flag 0x80 so that its
  // special texts are covered.
  for (uint16_t type = 0; type <= 90; ++type)
    rows.push_back(MakeRow(type, 100, uint32_t(type % 7 == 0 ? 0x80 : 0) | 2, 3, 250));
  // Builds a fresh model for each run and appends the texts in a fixed order, first by byte value
  // and then by row. Two runs can therefore be compared index by index.
  auto collect = [&](int kind, bool metric) {
    QStringList texts;
    PartRecord r = FixtureRecord(kind);
    CFormatModel m(kind, rows, r);
    CPartEnvironment::Get().SetMetricUnits(metric);
    // Goes through the full range of byte 100 and puts the complement in byte 101, so types that
    // read 16 bits see both halves change. The bytes are written straight into the record, past
    // the read-only state of the model.
    for (int v = 0; v < 256; ++v) {
      m.model.MutableRecord()[100] = uint8_t(v);
      m.model.MutableRecord()[101] = uint8_t(255 - v);
      for (int i = 0; i < m.model.RowCount(); ++i) texts << m.model.FormatValue(i);
    }
    return texts;
  };
  for (int kind : {0, 8, 9, 248, 249}) {
    for (bool metric : {true, false}) {
      const QStringList inC = collect(kind, metric);
      std::setlocale(LC_ALL, "de_DE.UTF-8");
      // Qt's default locale is separate from that of the C library, so both are switched;
      // formatting through either one would show up.
      QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
      const QStringList inGerman = collect(kind, metric);
      // Both locales go back to "C" before the assertions, because a failing ASSERT returns from
      // the test at once.
      std::setlocale(LC_ALL, "C");
      QLocale::setDefault(QLocale::c());
      // Checked first, as the loop below indexes both lists with the same counter.
      ASSERT_EQ(inC.size(), inGerman.size());
      for (int i = 0; i < inC.size(); ++i) {
        ASSERT_EQ(inC[i], inGerman[i]) << "kind " << kind << " cell " << i;
        // Recovers the type from the position in the list, which relies on the model presenting
        // the 91 rows in table order.
        const int type = rows[size_t(i) % rows.size()].type;
        // Text cells show the record's own characters, and byte 100 also takes the value of a
        // comma, so a comma there says nothing about number formatting.
        if (type != kPtText && type != kPtMaterialName && type != kPtGasName) {
          ASSERT_FALSE(inC[i].contains(QLatin1Char(','))) << inC[i].toStdString();
        }
      }
    }
  }
  std::setlocale(LC_ALL, saved.c_str());
}

TEST(PartFormat, EditorNumbersParseWithADecimalPointInEveryLocale) {
  const char* previous = std::setlocale(LC_ALL, nullptr);
  const std::string saved = previous ? previous : "C";
  // Unlike the test above, this one still runs when the German locale is not installed; the cases
  // then go through the current locale, and the failure message tells the two situations apart.
  const bool german = std::setlocale(LC_ALL, "de_DE.UTF-8") != nullptr;
  struct {
    const char* text;
    bool ok;
    double value;
  } cases[] = {{"0.8", true, 0.8}, {" -4.9 ", true, -4.9}, {"+12", true, 12}, {"250", true, 250},
               {"0,8", false, 0}, {"", false, 0}, {"1e3", false, 0}, {"12x", false, 0}, {"-", false, 0}};
  for (const auto& c : cases) {
    double v = -1;
    EXPECT_EQ(ParseNumber(QString::fromLatin1(c.text), &v), c.ok) << c.text << (german ? " (de_DE)" : "");
    // The output value is compared only after a successful parse; for refused texts the return
    // value alone matters.
    if (c.ok) {
      EXPECT_DOUBLE_EQ(v, c.value) << c.text;
    }
  }
  std::setlocale(LC_ALL, saved.c_str());
}

TEST(PartFormat, PartNames) {
  CScopedPartEnv env;
  CRecordingHost host;
  SchweissDaten m(&host);
  PartRecord r = FixtureRecord(0);
  // Twenty blanks are how an unnamed part is stored, and GetPartName has to report them as an
  // empty name.
  r.Fill(176, 20, ' ');
  m.SetPart(r.data());
  m.AttachUndo();
  // Starts with some content, so the check for an empty result proves that the call wrote to it.
  QByteArray name = "x";
  EXPECT_TRUE(m.GetPartName(&name));
  EXPECT_EQ(name, QByteArray());
  EXPECT_TRUE(m.SetPartName("Weld 7"));
  // The field is 20 bytes wide and filled up with blanks, without a terminating zero.
  EXPECT_EQ(m.Record().Bytes(176, 20), QByteArray("Weld 7              "));
  EXPECT_TRUE(m.CanUndo()) << "a rename is one undo step";
  EXPECT_FALSE(host.calls.contains(QStringLiteral("rename Weld 7"))) << "the container is not told";
  EXPECT_TRUE(m.SetPartName("A name far longer than twenty"));
  // The cut falls after exactly 20 characters, in the middle of "than".
  EXPECT_EQ(m.Record().Bytes(176, 20), QByteArray("A name far longer th"));
  EXPECT_EQ(m.Record()[196], 'l') << "the next field is untouched";

  m.SetReadOnly(true);
  // The read-only state blocks the rename through the return value, so a caller has to look at it.
  EXPECT_FALSE(m.SetPartName("B"));
  // With no record loaded there is no name to give, and the call reports that instead of returning
  // an empty one.
  SchweissDaten empty;
  EXPECT_FALSE(empty.GetPartName(&name));
}

TEST(PartFormat, AutomaticNames) {
  CScopedPartEnv env;
  PartRecord r = FixtureRecord(0);
  ASSERT_TRUE(AutoNamePart(r, 0, 2, 5, false));
  // The automatic name fills three lines of 20 bytes at 196, 216 and 236, and each line consists
  // of two columns of ten characters padded with blanks.
  EXPECT_EQ(r.Bytes(196, 20), QByteArray("I-Puls    Timer     "));
  EXPECT_EQ(r.Bytes(216, 20), QByteArray("AlMg5     1.0 mm    "));
  EXPECT_EQ(r.Bytes(236, 20), QByteArray("Ar+O      N:067     "));
  // With the last argument true, the right column of the third line is built from the numbers
  // passed in. A second argument of 3 gives "B 03 G 02"; with 0 the B part is dropped, which
  // leaves room for "T 05".
  ASSERT_TRUE(AutoNamePart(r, 3, 2, 5, true));
  EXPECT_EQ(r.Bytes(236, 20), QByteArray("Ar+O      B 03 G 02 "));
  ASSERT_TRUE(AutoNamePart(r, 0, 2, 5, true));
  EXPECT_EQ(r.Bytes(236, 20), QByteArray("Ar+O      G 02  T 05"));

  PartRecord tig = FixtureRecord(7);
  // Without a wire there is no diameter to show, so the second line is expected to hold the
  // material and blanks.
  tig[11] = 0;
  tig[123] |= 0x40;  // laser powers live in the last line
  // Saved beforehand because the third line must come through unchanged while the laser flag is
  // set; writing a gas name there would overwrite the powers.
  const QByteArray last = tig.Bytes(236, 20);
  ASSERT_TRUE(AutoNamePart(tig, 0, 0, 1, false));
  EXPECT_EQ(tig.Bytes(196, 20), QByteArray("TIG-AC    Timer     "));
  EXPECT_EQ(tig.Bytes(216, 20), QByteArray("CrNi                "));
  EXPECT_EQ(tig.Bytes(236, 20), last);

  PartRecord dev = FixtureRecord(248);
  EXPECT_FALSE(AutoNamePart(dev, 0, 0, 1, false));
}

TEST(PartFormat, VersionTexts) {
  CScopedPartEnv env;
  struct {
    const char* text;
    int number;
  } parse[] = {{"1.2.7", 1270}, {"1.2", 0}, {"1.2.7.3--", 1273}, {"0.9.9.9", 999},
               {"1.2.7x3", 1270}, {"a.2.7.3", 0}, {"", 0}};
  for (const auto& p : parse) EXPECT_EQ(ParseVersionText(p.text), p.number) << p.text;
  // 61273 keeps its last four digits, 1273, which are then written out with dots between them.
  EXPECT_EQ(FormatVersionDigits(61273), QByteArray("1.2.7.3")) << "last four digits";
  // After the cut to 16 bits only the last four decimal digits remain, hence 7920.
  EXPECT_EQ(NormalizeVersionNumber(123456), 7920) << "123456 & 0xFFFF = 57920";
  // The number decides the product name: 999 is shown as a K7g version with two decimals, whereas
  // 1273 below belongs to K7Tool and keeps its text, suffix included.
  EXPECT_EQ(FormatVersionText("0.9.9.9"), QStringLiteral("K7g 9.99"));
  EXPECT_EQ(FormatVersionText("1.2.7.3--"), QStringLiteral("K7Tool 1.2.7.3--"));
  EXPECT_EQ(FormatVersionText("0.1.0.5"), QStringLiteral("K7g 1.05"));
  EXPECT_EQ(FormatVersionText("junk"), QStringLiteral("unknown"));
  // Packs a date into 32 bits: year from bit 20, month from bit 16, day from bit 11, hour from bit
  // 6 and minutes in the low six bits. This value is 2 January 2024, 08:05.
  const uint32_t when = (2024u << 20) | (1u << 16) | (2u << 11) | (8u << 6) | 5u;
  // Trailing blanks of the name are dropped before the date and the version are appended.
  EXPECT_EQ(FormatDeviceTitle("Line 3 robot                  ", when, "1.2.7.3--"),
            QStringLiteral("Line 3 robot; 2024/01/02, 08:05; K7Tool 1.2.7.3--"));
  // Version number 0 leaves the last part of the title out, while a zero date still prints its two
  // placeholders, as the next check shows.
  EXPECT_EQ(FormatDeviceTitleByNumber("R", when, 0), QStringLiteral("R; 2024/01/02, 08:05"));
  EXPECT_EQ(FormatDeviceTitleByNumber("R", 0, 999), QStringLiteral("R; ??????, ??????; K7g 9.99"));
  // 2023 is not a leap year, so day 31 runs three days past 28 February and lands on 3 March.
  const uint32_t feb31 = (2023u << 20) | (2u << 16) | (31u << 11);
  EXPECT_EQ(FormatPackedDate(feb31), QStringLiteral("2023/03/03")) << "rolls over like a calendar";
  // Only the day rolls over. A year before 1970 or, as the next check shows, a month of 13 gives
  // the placeholder.
  EXPECT_EQ(FormatPackedDate((1969u << 20) | (1u << 16) | (1u << 11)), QStringLiteral("??????"));
  EXPECT_EQ(FormatPackedDate((2000u << 20) | (13u << 16) | (1u << 11)), QStringLiteral("??????"));
}

TEST(PartFormat, FirmwareDetectionOfOlderControllers) {
  // Makes a block of 256 filler bytes that resemble no version text, optionally with the marker at
  // offset 16 that the detection looks for. Each call returns a new block, which matters because
  // the detection writes into the second one.
  auto block = [](bool marker) {
    std::vector<uint8_t> b(256, 'x');
    if (marker) std::memcpy(b.data() + 16, "99.999Ar", 8);
    return b;
  };
  // Reads ten bytes, the width of each of the two version fields at 236 and 246.
  auto text = [](const std::vector<uint8_t>& b, int o) {
    return QByteArray(reinterpret_cast<const char*>(b.data()) + o, 10);
  };
  {
    auto b1 = block(false), b2 = block(false);
    // Without the marker, a version printed at offset 170 of the first block decides: "2.15"
    // becomes 215.
    std::memcpy(b1.data() + 170, "2.15", 4);
    EXPECT_EQ(DetectFirmwareVersion(b1.data(), b2.data()), 215);
    // The detected version is also written into the second block as dotted text, and the same ten
    // bytes go into both fields.
    EXPECT_EQ(text(b2, 236).left(7), QByteArray("0.2.1.5"));
    EXPECT_EQ(text(b2, 246), text(b2, 236));
  }
  {
    auto b1 = block(false), b2 = block(false);
    // With neither marker nor version text the detection falls back to 100.
    EXPECT_EQ(DetectFirmwareVersion(b1.data(), b2.data()), 100);
  }
  {
    auto b1 = block(true), b2 = block(false);
    // The marker is in the first block only, but the second holds the gas codes at 8 and the nine
    // names from 16 to 87. That table is what tells 1250 from the 1271 expected further down.
    std::memcpy(b2.data() + 8, kGasCodes, 8);
    for (int i = 0; i < 9; ++i) std::memcpy(b2.data() + 16 + 8 * i, kGasNames[i], 8);
    EXPECT_EQ(DetectFirmwareVersion(b1.data(), b2.data()), 1250);
    EXPECT_EQ(text(b2, 236), QByteArray("1.2.5.0--\0", 10));
    EXPECT_EQ(text(b2, 246), text(b2, 236));
  }
  {
    auto b1 = block(true), b2 = block(true);
    // The digits are readable, so 1280 is returned, but the text does not end in the expected "--"
    // and both results are therefore checked separately.
    std::memcpy(b2.data() + 246, "1.2.8.0.", 8);
    EXPECT_EQ(DetectFirmwareVersion(b1.data(), b2.data()), 1280);
    EXPECT_EQ(text(b2, 236), QByteArray("1.2.7.3--\0", 10)) << "malformed text replaced";
  }
  {
    auto b1 = block(true), b2 = block(true);
    // With the marker in both blocks and no version text at all, the result is 1273.
    EXPECT_EQ(DetectFirmwareVersion(b1.data(), b2.data()), 1273);
  }
  {
    auto b1 = block(true), b2 = block(false);
    // The marker in the first block alone, without the gas table in the second, gives 1271.
    EXPECT_EQ(DetectFirmwareVersion(b1.data(), b2.data()), 1271);
  }
  {
    auto b1 = block(true), b2 = block(true);
    // Eight bytes of 0xFF at the start of the second block override the markers, which are present
    // in both, and the version is reported as 0.
    std::memset(b2.data(), 0xFF, 8);
    EXPECT_EQ(DetectFirmwareVersion(b1.data(), b2.data()), 0);
  }
}
