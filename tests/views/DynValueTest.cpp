// The in-place editor's value rules without a widget: a typed text becomes a raw value on the
// cell's grid (rounding, decimals, signs, limits, hexadecimal), stepping moves along the grid
// and stops at the limits, and the typing rules accept or refuse characters. Every case runs
// in the process locale and again under a German locale (decimal comma) with the same
// results; the shown texts are cross-checked against Python's "%.*f".
#include "support/TestSupport.h"

#include "views/CDynEdit.h"
#include "views/CDynSpin.h"

#include <QLocale>

#include <clocale>
#include <cmath>

namespace {

DynCtrlDesc Decimal(double origin, double step, int rawMin, int range, int decimals, bool sign = false) {
  DynCtrlDesc d;
  d.field12 = 0x77;
  d.editFlags = 0x100001 | kDynFlagDecimal | (sign ? kDynFlagSigned : 0u);
  d.shownMin = origin;
  d.shownStep = step;
  d.rawMin = rawMin;
  d.rawRange = range;
  d.decimals = decimals;
  return d;
}

DynCtrlDesc Unsigned(int origin, int step, int rawMin, int range) {
  DynCtrlDesc d = Decimal(origin, step, rawMin, range, 0);
  d.editFlags = 0x100001;
  return d;
}

DynCtrlDesc Signed(int origin, int step, int rawMin, int range) {
  DynCtrlDesc d = Decimal(origin, step, rawMin, range, 0);
  d.editFlags = 0x100001 | kDynFlagSigned;
  return d;
}

DynCtrlDesc Hex(int rawMin, int range) {
  DynCtrlDesc d = Decimal(2, 1, rawMin, range, 0);  // the origin is not used by hex cells
  d.editFlags = 0x20001;
  return d;
}

struct CParseCase {
  const char* name;
  DynCtrlDesc desc;
  const char* text;
  DynRound round;
  int raw;
  bool inexact;
};

std::vector<CParseCase> ParseCases() {
  const DynCtrlDesc fifth = Decimal(0, 0.2, 0, 250, 1);  // 0.0 .. 50.0 in steps of 0.2
  return {
      {"grid value", fifth, "3.4", DynRound::Nearest, 17, false},
      {"between grid values, nearest", fifth, "3.35", DynRound::Nearest, 17, true},
      {"between grid values, up", fifth, "3.35", DynRound::Up, 17, true},
      {"between grid values, down", fifth, "3.35", DynRound::Down, 17, true},
      {"below the grid rounds down", fifth, "3.29", DynRound::Nearest, 16, true},
      {"leading point", fifth, ".125", DynRound::Nearest, 1, true},
      {"above the range caps", fifth, "99", DynRound::Nearest, 250, true},
      {"negative gives the minimum", fifth, "-4", DynRound::Nearest, 0, true},
      {"empty text", fifth, "", DynRound::Nearest, -1, false},
      {"no digits", fifth, ".", DynRound::Nearest, -1, false},
      {"comma is no decimal point", fifth, "3,4", DynRound::Nearest, 15, false},
      {"raw minimum offsets", Decimal(0.2, 0.2, 1, 249, 1), "1.0", DynRound::Nearest, 5, false},
      {"signed decimal", Decimal(-25.0, 0.2, 0, 250, 1, true), "-0.4", DynRound::Nearest, 123, false},
      {"signed decimal below", Decimal(-25.0, 0.2, 0, 250, 1, true), "-30", DynRound::Nearest, 0, true},
      {"two decimals", Decimal(0.02, 0.02, 1, 249, 2), "0.13", DynRound::Nearest, 7, true},
      {"unsigned grid", Unsigned(0, 2, 0, 250), "8", DynRound::Nearest, 4, false},
      {"unsigned between, nearest", Unsigned(0, 2, 0, 250), "7", DynRound::Nearest, 4, true},
      {"unsigned between, up", Unsigned(0, 2, 0, 250), "7", DynRound::Up, 4, true},
      {"unsigned between, down", Unsigned(0, 2, 0, 250), "7", DynRound::Down, 3, true},
      {"unsigned below the origin", Unsigned(10, 1, 10, 90), "3", DynRound::Nearest, 10, true},
      {"unsigned reads integer part", Unsigned(0, 1, 0, 250), "12.9", DynRound::Nearest, 12, false},
      {"unsigned huge caps", Unsigned(0, 1, 0, 250), "99999999999999999999999", DynRound::Nearest, 250, true},
      {"signed integer", Signed(-250, 2, 0, 250), "-10", DynRound::Nearest, 120, false},
      {"signed below the minimum", Signed(-250, 2, 0, 250), "-400", DynRound::Nearest, 0, true},
      {"signed truncates to the grid", Signed(-250, 2, 0, 250), "-9", DynRound::Nearest, 120, true},
      {"hex is the raw value", Hex(0, 255), "7F", DynRound::Nearest, 0x7F, false},
      {"hex lower case", Hex(0, 255), "a0", DynRound::Nearest, 0xA0, false},
      {"hex with a raw minimum", Hex(16, 100), "20", DynRound::Nearest, 0x20, false},
      {"hex below the minimum", Hex(16, 100), "3", DynRound::Nearest, 16, true},
      {"hex above the range", Hex(0, 255), "1FF", DynRound::Nearest, 255, true},
  };
}

void RunParseTable() {
  for (const CParseCase& c : ParseCases()) {
    DynCtrlDesc d = c.desc;
    bool inexact = !c.inexact;
    EXPECT_EQ(CDynEdit::ParseValue(d, QString::fromLatin1(c.text), c.round, &inexact), c.raw) << c.name;
    if (c.raw != -1) {
      EXPECT_EQ(inexact, c.inexact) << c.name;
    }
  }
}

struct CStepCase {
  const char* name;
  DynCtrlDesc desc;
  int raw, delta;
  bool toLimit;
  bool changed;
  int after;
};

void RunStepTable() {
  const DynCtrlDesc d = Decimal(0, 0.2, 0, 250, 1);
  const DynCtrlDesc offset = Unsigned(10, 1, 10, 90);
  const std::vector<CStepCase> cases = {
      {"up one", d, 17, 1, false, true, 18},
      {"down one", d, 17, -1, false, true, 16},
      {"up at the maximum", d, 250, 1, false, false, 250},
      {"down at the minimum", d, 0, -1, false, false, 0},
      {"end", d, 17, 1, true, true, 250},
      {"home", d, 17, -1, true, true, 0},
      {"spinner twenty up", d, 240, 20, false, true, 250},
      {"spinner twenty down, cut at zero", d, 5, -20, false, true, 0},
      {"large step down from raw 0", d, 0, -20, false, false, 0},
      {"large step keeps the raw minimum", offset, 15, -20, false, true, 10},
      {"down one at a raw minimum", offset, 10, -1, false, false, 10},
  };
  for (const CStepCase& c : cases) {
    DynCtrlDesc x = c.desc;
    x.rawValue = c.raw;
    EXPECT_EQ(CDynEdit::StepValue(x, c.delta, c.toLimit), c.changed) << c.name;
    EXPECT_EQ(x.rawValue, c.after) << c.name;
  }
  DynCtrlDesc text;
  text.editFlags = 0;
  EXPECT_FALSE(CDynEdit::StepValue(text, 1, false)) << "text cells do not step";
}

void RunShownTable() {
  EXPECT_EQ(CDynEdit::ShownValue(Decimal(0, 0.2, 0, 250, 1), 17), "3.4");
  EXPECT_EQ(CDynEdit::ShownValue(Decimal(-25.0, 0.2, 0, 250, 1, true), 125), "0.0") << "no negative zero";
  EXPECT_EQ(CDynEdit::ShownValue(Decimal(-4.9, 0.1, 76, 98, 1, true), 76), "-4.9");
  EXPECT_EQ(CDynEdit::ShownValue(Signed(-250, 2, 0, 250), 120), "-10");
  EXPECT_EQ(CDynEdit::ShownValue(Unsigned(0, 4, 0, 250), 250), "1000");
  EXPECT_EQ(CDynEdit::ShownValue(Hex(0, 255), 0xAB), "AB");
}

void RunTypingTable() {
  const DynCtrlDesc d = Decimal(0, 0.01, 0, 1000, 2);
  QChar insert;
  EXPECT_TRUE(CDynEdit::AcceptsChar(d, QLatin1Char(','), &insert));
  EXPECT_EQ(insert, QLatin1Char('.')) << "a comma is typed as a point";
  EXPECT_FALSE(CDynEdit::AcceptsChar(d, QLatin1Char('-'), nullptr)) << "no sign without the flag";
  EXPECT_FALSE(CDynEdit::AcceptsChar(d, QLatin1Char('a'), nullptr));
  EXPECT_TRUE(CDynEdit::AcceptsChar(Hex(0, 255), QLatin1Char('f'), nullptr));
  EXPECT_FALSE(CDynEdit::AcceptsChar(Unsigned(0, 1, 0, 9), QLatin1Char('.'), nullptr));
  EXPECT_TRUE(CDynEdit::IsTextValid(d, "1.25"));
  EXPECT_FALSE(CDynEdit::IsTextValid(d, "1.255")) << "a third decimal";
  EXPECT_TRUE(CDynEdit::IsTextValid(d, ".125")) << "a point in first place is not limited";
  EXPECT_FALSE(CDynEdit::IsTextValid(d, "1.2.")) << "two points";
  const DynCtrlDesc s = Decimal(-25, 0.2, 0, 250, 1, true);
  EXPECT_TRUE(CDynEdit::IsTextValid(s, "-3"));
  EXPECT_TRUE(CDynEdit::IsTextValid(s, " -3"));
  EXPECT_TRUE(CDynEdit::IsTextValid(s, "3-")) << "a sign may stand at index 1";
  EXPECT_FALSE(CDynEdit::IsTextValid(s, "12-")) << "but not further on";
  EXPECT_FALSE(CDynEdit::IsTextValid(s, "+-3"));
  EXPECT_FALSE(CDynEdit::IsTextValid(s, "--3"));
  EXPECT_FALSE(CDynEdit::IsTextValid(d, ""));
}

// Runs a block under a German C and Qt locale (decimal comma) and restores both.
template <typename F>
void UnderGermanLocale(F body) {
  const std::string saved = std::setlocale(LC_ALL, nullptr);
  const QLocale savedQt;
  if (!std::setlocale(LC_ALL, "de_DE.UTF-8")) {
    ADD_FAILURE() << "the de_DE.UTF-8 locale is not installed (locales-all)";
    return;
  }
  QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
  body();
  std::setlocale(LC_ALL, saved.c_str());
  QLocale::setDefault(savedQt);
}

}  // namespace

TEST(DynValue, ParseTableInAnyLocale) {
  RunParseTable();
  UnderGermanLocale(RunParseTable);
}

TEST(DynValue, StepTableInAnyLocale) {
  RunStepTable();
  UnderGermanLocale(RunStepTable);
}

TEST(DynValue, ShownValuesAndTypingInAnyLocale) {
  RunShownTable();
  RunTypingTable();
  UnderGermanLocale([] {
    RunShownTable();
    RunTypingTable();
  });
}

TEST(DynValue, TextModeKeepsTheTextCutToItsLength) {
  DynCtrlDesc d;
  d.editFlags = 0;
  d.maxLength = 5;
  EXPECT_EQ(CDynEdit::ParseValue(d, QStringLiteral("Weld seam"), DynRound::Nearest), 5);
  EXPECT_EQ(d.text, QStringLiteral("Weld "));
}

// The spinner wraps at its ends; a move of more than 20 positions counts one unit in the
// direction of travel.
TEST(DynValue, SpinnerPositionsToUnits) {
  EXPECT_EQ(CDynSpin::SpinnerUnits(50, 51), 1);
  EXPECT_EQ(CDynSpin::SpinnerUnits(50, 70), 20);
  EXPECT_EQ(CDynSpin::SpinnerUnits(50, 45), -5);
  EXPECT_EQ(CDynSpin::SpinnerUnits(100, 0), 1) << "wrapped past the top";
  EXPECT_EQ(CDynSpin::SpinnerUnits(0, 100), -1) << "wrapped past the bottom";
  EXPECT_EQ(CDynSpin::SpinnerUnits(30, 30), 0);
}

// Every decimal text the editor shows is what C's "%.*f" makes of the same value (Python's
// % operator is the oracle), including the ties that round to even.
TEST(DynValue, ShownDecimalsMatchPrintf) {
  K7_REQUIRE_TOOL("python3");
  struct CRow { double origin, step; int raw, decimals; };
  std::vector<CRow> rows;
  for (int raw = 0; raw <= 250; raw += 7) {
    rows.push_back({0, 0.2, raw, 1});
    rows.push_back({0.02, 0.02, raw, 2});
    rows.push_back({-4.9, 0.1, raw, 1});
    rows.push_back({0, 542.0 / 1280.0, raw, 1});
    rows.push_back({0, 0.125, raw, 2});
  }
  QByteArray input;
  QStringList ours;
  for (const CRow& r : rows) {
    DynCtrlDesc d = Decimal(r.origin, r.step, 0, 250, r.decimals, true);
    ours << CDynEdit::ShownValue(d, r.raw);
    double v = r.origin + r.raw * r.step;
    if (std::abs(v) < r.step / 2) v = 0;
    input += QByteArray::number(r.decimals) + ' ' + QByteArray::number(v, 'g', 17) + '\n';
  }
  QByteArray out;
  ASSERT_EQ(k7test::RunTool("python3",
                            {"-c", "import sys\nfor l in sys.stdin:\n d,v=l.split()\n print('%.*f' % (int(d), float(v)))"},
                            &out, nullptr, 60000, input),
            0);
  const QStringList theirs = QString::fromLatin1(out).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
  ASSERT_EQ(theirs.size(), ours.size());
  for (int i = 0; i < ours.size(); ++i) EXPECT_EQ(ours[i], theirs[i]) << "row " << i;
}
