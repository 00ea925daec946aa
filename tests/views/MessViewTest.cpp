// The measured-value view: its value rules as tables, the clamped spline as a property, the
// measurement list walk and cuts, the view's layout, keys and mouse offscreen, its exports
// read back by Python (csv, html.parser) and rsvg-convert, and the device tree window showing
// the seams of a "Measuring values" item.
#include "ContainerRig.h"
#include "ViewFixtures.h"

#include "core/CK7ToolApp.h"
#include "views/CMeasureWnd.h"
#include "views/CMessView.h"
#include "views/MessValues.h"

#include <QComboBox>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QtEndian>

#include <random>

using namespace mess;

namespace {

// A part record for a seam: interval byte 160, motor 1 (byte 11), energy bit (175 bit 0).
std::array<std::uint8_t, 256> PartRecordFor(int interval, bool motor1, bool energy) {
  std::array<std::uint8_t, 256> r{};
  r[14] = 4;
  r[15] = 0;
  r[160] = std::uint8_t(interval);
  r[11] = motor1 ? 1 : 0;
  r[175] = energy ? 1 : 0;
  std::memcpy(r.data() + 176, "SEAM PART           ", 20);
  return r;
}

// A seam block with `n` samples from `sample(i)`.
QByteArray SeamBlock(int n, const std::array<std::uint8_t, 256>& rec, const std::function<Sample(int)>& sample,
                     std::uint64_t fileTime = 133000000000000000ull, std::uint8_t part = 3, std::uint8_t group = 1) {
  QByteArray b(int(kSeamHeader + 8 * std::max(n, 1)), '\0');
  auto* p = reinterpret_cast<std::uint8_t*>(b.data());
  qToLittleEndian<std::uint64_t>(fileTime, p);
  p[8] = part;
  p[9] = group;
  std::memcpy(p + kSeamPartAt, rec.data(), 256);
  qToLittleEndian<std::uint32_t>(std::uint32_t(n), p + kSeamCountAt);
  for (int i = 0; i < n; ++i) {
    const Sample s = sample(i);
    std::memcpy(p + kSeamHeader + 8 * i, s.data(), 8);
  }
  return b;
}

// Samples: voltage and current rising and falling, steps Start (0..9), P2 (10..), events.
Sample Wave(int i) {
  Sample s{};
  s[6] = std::uint8_t(100 + (i % 20));
  s[1] = std::uint8_t(80 + (i % 7) * 3);
  s[3] = 57;
  s[0] = 30;
  s[4] = std::uint8_t(i < 10 ? 1 : 2);
  s[7] = std::uint8_t((i % 5 == 0) ? 0x04 : 0);
  return s;
}

QByteArray MeasureList(const std::vector<QByteArray>& seams) {
  QByteArray list(34, '\0');
  std::memcpy(list.data(), "WELDER ONE", 10);
  qToLittleEndian<std::uint32_t>(std::uint32_t(seams.size()), list.data() + 30);
  for (const QByteArray& s : seams) list += s;
  return list;
}

SeamData Seam(const QByteArray& block) {
  SeamData s;
  EXPECT_TRUE(SeamFromBlock(reinterpret_cast<const std::uint8_t*>(block.constData()), std::size_t(block.size()), &s));
  return s;
}

QString Python(const QString& script, const QStringList& args, bool* ok) {
  QByteArray out, err;
  const int rc = k7test::RunTool("python3", QStringList{"-c", script} + args, &out, &err);
  *ok = rc == 0;
  if (rc != 0) ADD_FAILURE() << err.toStdString();
  return QString::fromUtf8(out).trimmed();
}

}  // namespace

TEST(MessValues, ValueTextsByLayoutAndUnits) {
  constexpr std::uint16_t feed = kMotor1, motor2 = kMotor1 | kMotor2, orient = kOrientation, energy = kEnergy | kMotor1;
  struct Case {
    std::uint16_t layout;
    int channel, raw;
    bool metric;
    const char* text;
    const char* unit;
  } cases[] = {
      {feed, 0, 100, true, "20.0", "V"},
      {feed, 1, 50, true, "100", "A"},        // current x 2 without motor 2
      {motor2, 1, 50, true, "200", "A"},      // x 4 with it
      {feed, 3, 57, true, "5.7", "m/min"},    // wire feed metric
      {feed, 3, 57, false, "228", "inch/min"},
      {orient, 4, 100, true, "0.0", "mm"},    // torch orientation around raw 100
      {orient, 4, 85, true, "-1.5", "mm"},
      {energy, 5, 50, true, "1.00", "m/min"}, // robot speed
      {kAngle, 5, 45, true, "90", "\u00B0"},
      {energy, 6, 250, true, "1000", "J/mm"},
      {0x0002, 2, 10, true, "", ""},          // absent channel: no text
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormatValue(c.layout, c.channel, c.raw, c.metric), QString::fromUtf8(c.text)) << c.channel << " " << c.raw;
    EXPECT_EQ(ChannelUnit(c.layout, c.channel, c.metric), QString::fromUtf8(c.unit)) << c.channel;
  }
  EXPECT_EQ(ChannelCaption(feed, 0, true), QStringLiteral("Voltage[V]"));
  EXPECT_EQ(TimeCaption(), QStringLiteral("Time[s]"));
  EXPECT_EQ(ChannelTitle(0x0002, 2), QStringLiteral("unused"));
  EXPECT_EQ(ChannelTitle(energy, 3), QStringLiteral("Wire feed"));
  EXPECT_EQ(ChannelTitle(feed, 3), QStringLiteral("Wire feed 1"));
}

TEST(MessValues, EnergyRule) {
  struct Case { std::uint16_t layout; int b1, b2, b6, raw; } cases[] = {
      {kEnergy, 100, 0, 100, 250},  // no speed but power: the cap (1000 J/mm)
      {kEnergy, 0, 0, 0, 0},
      {0, 100, 10, 100, 0},         // no energy bit
      {kEnergy, 100, 100, 100, 30},  // a = 50 x 100, d = 100 + 66 + 0 = 166
      {kEnergy | kMotor2, 255, 1, 255, 250},
  };
  for (const auto& c : cases)
    EXPECT_EQ(EnergyRaw(c.layout, std::uint8_t(c.b1), std::uint8_t(c.b2), std::uint8_t(c.b6)), c.raw) << c.b1 << "," << c.b2;
}

TEST(MessValues, TimesTrimsAndAxisSteps) {
  EXPECT_EQ(TimeText(1, 0, 5), QStringLiteral("0"));
  EXPECT_EQ(TimeText(1, 3, 5), QStringLiteral("0.06"));
  EXPECT_EQ(TimeText(5, 5, 5), QStringLiteral("0.50"));
  EXPECT_EQ(TimeText(1, 6, 5), QString());
  EXPECT_EQ(TimeText(0, 3, 5), QStringLiteral("0.06"));  // interval 0 read as 1
  struct Trim { int interval, k; } trims[] = {{1, 7}, {5, 2}, {7, 1}, {10, 1}, {0, 7}};
  for (const auto& t : trims) EXPECT_EQ(AverageTrim(t.interval), t.k) << t.interval;

  auto narrow = [](int) { return 1; };
  struct Axis { int xs, interval, major; } axes[] = {
      {1, 1, 10},  // 20 ms: 5 samples make a tenth, doubled
      {1, 2, 10},  // 40 ms: 5 samples (0.2 s)
      {1, 5, 8},   // 100 ms: 2 pixels, doubled until 5-pixel labels fit
      {3, 5, 6},
      {2, 3, 20},  // 60 ms: 5 samples
      {1, 0, 10},  // interval 0 behaves as 20 ms
  };
  for (const auto& a : axes) EXPECT_EQ(TimeAxisMajor(a.xs, a.interval, 1000, narrow), a.major) << a.interval;
  // Labels 30 pixels wide push the spacing to the first doubling that holds them.
  EXPECT_EQ(TimeAxisMajor(1, 1, 1000, [](int) { return 30; }), 40);
}

TEST(MessValues, StepAverageLeavesOutRunEnds) {
  const auto rec = PartRecordFor(1, true, false);
  // 30 samples of step Start, voltage = i.
  const QByteArray block = SeamBlock(30, rec, [](int i) { Sample s{}; s[6] = std::uint8_t(i); s[4] = 1; return s; });
  const SeamData s = Seam(block);
  // k = 7: samples 7 .. 22 -> mean 14.
  EXPECT_EQ(StepAverage(s, 0, 3), 14);
  EXPECT_EQ(StepAverage(s, 5, 3), 0);  // absent channel
  // A run too short for the trim has no average.
  const SeamData shortRun = Seam(SeamBlock(12, rec, [](int i) { Sample x{}; x[6] = std::uint8_t(i); x[4] = 1; return x; }));
  EXPECT_EQ(StepAverage(shortRun, 0, 3), 0);
  // Interval byte 0: no division by zero, read as 20 ms.
  const SeamData zero = Seam(SeamBlock(30, PartRecordFor(0, true, false), [](int i) { Sample x{}; x[6] = std::uint8_t(i); x[4] = 1; return x; }));
  EXPECT_EQ(zero.Interval(), 1);
  EXPECT_EQ(StepAverage(zero, 0, 3), 14);
}

TEST(MessValues, InvalidPartGetsVoltageAndCurrentOnly) {
  auto rec = PartRecordFor(2, true, true);
  rec[0] = 251;
  const SeamData s = Seam(SeamBlock(4, rec, Wave));
  EXPECT_EQ(s.layout, 0x0002);
  EXPECT_EQ(s.Interval(), 2);
  for (int c = 0; c < kChannels; ++c) EXPECT_EQ(ChannelPresent(s.layout, c), c < 2) << c;
}

// The smoothed curve never leaves the range of the two samples it joins.
TEST(MessValues, ClampedSplineStaysBetweenNeighbours) {
  std::mt19937 rng(31);
  std::uniform_int_distribution<int> raw(0, 255);
  std::uniform_real_distribution<double> t(0.0, 1.0);
  for (int k = 0; k < 20000; ++k) {
    const double v0 = raw(rng), v1 = raw(rng), v2 = raw(rng), v3 = raw(rng), u = t(rng);
    const double v = ClampedSpline(v0, v1, v2, v3, u);
    ASSERT_GE(v, std::min(v1, v2)) << v0 << " " << v1 << " " << v2 << " " << v3 << " " << u;
    ASSERT_LE(v, std::max(v1, v2)) << v0 << " " << v1 << " " << v2 << " " << v3 << " " << u;
  }
  EXPECT_DOUBLE_EQ(ClampedSpline(0, 10, 20, 0, 0.0), 10.0);
  EXPECT_DOUBLE_EQ(ClampedSpline(0, 10, 20, 0, 1.0), 20.0);
}

TEST(MessValues, ListWalkTrustsOnlyWhatFits) {
  const auto rec = PartRecordFor(1, true, false);
  const QByteArray a = SeamBlock(20, rec, Wave), b = SeamBlock(5, rec, Wave);
  QByteArray list = MeasureList({a, b});
  EXPECT_EQ(SeamCountInList(list), 2);
  // A head that claims more seams than the list holds, or a seam whose count overruns it.
  QByteArray lying = list;
  qToLittleEndian<std::uint32_t>(1000000, lying.data() + 30);
  EXPECT_EQ(SeamCountInList(lying), 2);
  QByteArray overrun = list;
  qToLittleEndian<std::uint32_t>(0x40000000, overrun.data() + 34 + kSeamCountAt);
  EXPECT_EQ(SeamCountInList(overrun), 0);
  EXPECT_EQ(SeamOffset(list, 2), -1);
  SeamData s;
  EXPECT_FALSE(SeamFromBlock(reinterpret_cast<const std::uint8_t*>(overrun.constData()) + 34, std::size_t(overrun.size() - 34), &s));
}

TEST(MessValues, CutsKeepTheWalkAligned) {
  const auto rec = PartRecordFor(1, true, false);
  const QByteArray a = SeamBlock(20, rec, Wave), b = SeamBlock(5, rec, [](int i) { Sample s = Wave(i); s[6] = 7; return s; });
  QByteArray list = MeasureList({a, b});
  const qsizetype size = list.size();
  // Ctrl+Left on sample 10: samples 0..9 go.
  ASSERT_TRUE(CutSeamValues(list, 0, 0, 10));
  EXPECT_EQ(list.size(), size);
  SeamData first = Seam(list.mid(SeamOffset(list, 0)));
  ASSERT_EQ(first.Count(), 10);
  EXPECT_EQ(first.samples[0], Wave(10));
  // Ctrl+Right on the first sample: every value goes, and the next seam is still found whole.
  ASSERT_TRUE(CutSeamValues(list, 0, 0, 10));
  EXPECT_EQ(qFromLittleEndian<std::uint32_t>(list.constData() + 34 + kSeamCountAt), 0u);
  ASSERT_EQ(SeamCountInList(list), 2);
  const SeamData second = Seam(list.mid(SeamOffset(list, 1)));
  ASSERT_EQ(second.Count(), 5);
  EXPECT_EQ(second.samples[4][6], 7);
  EXPECT_FALSE(CutSeamValues(list, 1, 3, 9));  // past the end
  EXPECT_FALSE(CutSeamValues(list, 1, 3, 3));
}

TEST(MessValues, SeamEntriesAndOldTimes) {
  auto rec = PartRecordFor(1, false, false);
  // Block 1, group 2, part 5 through the part record.
  rec[123] = 0x20;
  rec[161] = std::uint8_t((2 << 5) | 5);
  rec[162] = 1;
  const QByteArray block = SeamBlock(1, rec, Wave);
  const auto* p = reinterpret_cast<const std::uint8_t*>(block.constData());
  EXPECT_TRUE(CMeasureWnd::SeamEntryText(p, true).endsWith(QStringLiteral("| Group:06 Teil:05")));
  EXPECT_TRUE(CMeasureWnd::SeamEntryText(p, false).endsWith(QStringLiteral("| Group:00 Teil:191")));
  EXPECT_EQ(CMeasureWnd::SeamEntryText(p, true).indexOf(QLatin1Char('|')), 41);
  // 1960-06-01 12:00 UTC and a FILETIME of 0 (1601) both format; 1601 shows as the time 0.
  const std::uint64_t y1960 = 116444736000000000ull - 302443200ull * 10000000ull;
  EXPECT_TRUE(FileTimeText(y1960).startsWith(QStringLiteral("1960/")));
  EXPECT_TRUE(FileTimeText(0).startsWith(QStringLiteral("19")));
  EXPECT_FALSE(FileTimeText(~0ull).isEmpty());
}

// ---- the view --------------------------------------------------------------------------------

class MessViewTest : public ::testing::Test {
 protected:
  void SetUp() override {
    K7App()->SetMetricUnits(true);
    wnd = std::make_unique<CMeasureWnd>(CMeasureWnd::Form::Child);
    wnd->resize(1100, 700);
    wnd->show();
    Pump();
  }
  void Load(std::vector<QByteArray> seams) {
    ASSERT_TRUE(wnd->SetMeasureList(MeasureList(seams)));
    Pump();
  }
  CMessView* view() { return wnd->ValueView(); }
  QPoint AtContent(QPoint p) { return p + view()->ContentOffset(); }

  std::unique_ptr<CMeasureWnd> wnd;
};

TEST_F(MessViewTest, LoadShowsLastSeamStretchedWithReadOnlyPart) {
  const auto rec = PartRecordFor(1, true, true);
  Load({SeamBlock(40, rec, Wave), SeamBlock(60, rec, Wave)});
  EXPECT_EQ(wnd->SeamCombo()->count(), 2);
  EXPECT_EQ(wnd->SeamCombo()->currentIndex(), 1);
  EXPECT_EQ(view()->Seam().Count(), 60);
  EXPECT_GT(view()->StepX(), 1);
  EXPECT_LE(view()->ContentSize().height(), view()->height());
  // A taller window stretches the values too.
  const int ys = view()->StepY();
  wnd->resize(1100, 1100);
  Pump();
  EXPECT_GT(view()->StepY(), ys);
  EXPECT_LE(view()->ContentSize().width(), view()->width());
  EXPECT_EQ(wnd->Tabs()->tabText(0), QStringLiteral("Diagram"));
  EXPECT_EQ(wnd->Tabs()->tabText(1), QStringLiteral("Part"));
  QString name;
  ASSERT_TRUE(wnd->GetPartName(&name));
  EXPECT_EQ(name.trimmed(), QStringLiteral("SEAM PART"));
  EXPECT_EQ(view()->ExportTitle(), QStringLiteral("SEAM PART"));
}

// A long seam in a small window: no stretch, scroll bars, and a back buffer of the viewport's
// size rather than of the whole diagram.
TEST_F(MessViewTest, LongSeamKeepsBufferToViewport) {
  Load({SeamBlock(30000, PartRecordFor(1, true, false), Wave)});
  EXPECT_EQ(view()->StepX(), 1);
  EXPECT_GT(view()->ContentSize().width(), 30000);
  EXPECT_EQ(view()->BufferSize(), view()->viewport()->size());
  EXPECT_EQ(view()->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
}

TEST_F(MessViewTest, KeysAndClicksDriveCurvesModesAndCuts) {
  const auto rec = PartRecordFor(1, true, false);
  Load({SeamBlock(40, rec, Wave), SeamBlock(30, rec, Wave)});
  view()->setFocus();
  Pump();
  ASSERT_EQ(view()->FocusedBox(), 0);
  // Tab walks the boxes of the present channels (0-3 here) and then leaves the view.
  for (int b = 1; b <= 3; ++b) {
    SendKey(view(), Qt::Key_Tab);
    ASSERT_EQ(view()->FocusedBox(), b);
  }
  SendKey(view(), Qt::Key_Tab);
  EXPECT_FALSE(view()->hasFocus());
  view()->setFocus(Qt::TabFocusReason);
  Pump();
  ASSERT_EQ(view()->FocusedBox(), 0);
  // Space toggles the focused curve; Down and Enter highlight channel 1.
  SendKey(view(), Qt::Key_Space, QStringLiteral(" "));
  EXPECT_FALSE(view()->CurveOn(0));
  SendKey(view(), Qt::Key_Space, QStringLiteral(" "));
  EXPECT_TRUE(view()->CurveOn(0));
  SendKey(view(), Qt::Key_Down);
  SendKey(view(), Qt::Key_Return);
  EXPECT_EQ(view()->Highlighted(), 1);
  // A click on a box's colour square switches its curve.
  const QRect box = view()->BoxRect(1);
  ClickAt(view()->viewport(), AtContent(QPoint(box.left() + 5, box.center().y())));
  EXPECT_FALSE(view()->CurveOn(1));
  // Three clicks in the chart come back to the first mode.
  const int mode = CMessView::DrawMode();
  const QPoint chart = AtContent(view()->PlotRect().center());
  for (int k = 0; k < 3; ++k) {
    ClickAt(view()->viewport(), chart);
    EXPECT_EQ(CMessView::DrawMode(), (mode + k + 1) % 3);
  }
  // The mouse over sample 10, then Ctrl+Left: samples 0..9 go from the window's copy.
  const QRect plot = view()->PlotRect();
  QMouseEvent move(QEvent::MouseMove, QPointF(AtContent(QPoint(plot.left() + 10 * view()->StepX() + 1, plot.top() + 5))),
                   QPointF(), Qt::NoButton, Qt::NoButton, Qt::NoModifier);
  QCoreApplication::sendEvent(view()->viewport(), &move);
  ASSERT_EQ(view()->CursorSample(), 10);
  SendKey(view(), Qt::Key_Left, QString(), Qt::ControlModifier);
  Pump();
  EXPECT_EQ(view()->Seam().Count(), 20);
  EXPECT_EQ(view()->Seam().samples[0], Wave(10));
  // Ctrl+Right on the first sample empties the seam; the list walk still finds seam 0.
  view()->MoveCursorToSample(0);
  SendKey(view(), Qt::Key_Right, QString(), Qt::ControlModifier);
  Pump();
  EXPECT_FALSE(view()->HasData());
  EXPECT_EQ(SeamCountInList(wnd->ListCopy()), 2);
  wnd->SeamCombo()->setCurrentIndex(0);
  Q_EMIT wnd->SeamCombo()->activated(0);
  EXPECT_EQ(view()->Seam().Count(), 40);
}

TEST_F(MessViewTest, ExportsReadBackByOutsideTools) {
  K7_REQUIRE_TOOL("python3");
  const auto rec = PartRecordFor(1, true, false);
  Load({SeamBlock(12, rec, Wave)});
  QTemporaryDir dir;
  bool ok = false;
  const QString csv = dir.filePath(QStringLiteral("v.csv"));
  ASSERT_TRUE(view()->ExportToFile(csv, 3, QStringLiteral("x")));
  const QString parsed = Python(QStringLiteral(
      "import csv,sys\nraw=open(sys.argv[1],'rb').read()\nassert raw[:2]==b'\\xff\\xfe'\n"
      "rows=list(csv.reader(raw.decode('utf-16').splitlines()))\n"
      "assert all(r[-1]=='' for r in rows)\nprint(len(rows)); print('|'.join(rows[0][:-1])); print('|'.join(rows[12][:-1]))"),
                              {csv}, &ok);
  ASSERT_TRUE(ok);
  const QStringList lines = parsed.split(QLatin1Char('\n'));
  ASSERT_EQ(lines.size(), 3);
  EXPECT_EQ(lines[0], QStringLiteral("13"));
  EXPECT_EQ(lines[1], QStringLiteral("Time[s]|Voltage[V]|Welding current[A]|Motor1 current[A]|Wire feed 1[m/min]|"
                                     "Start|P2|Alarm|Release|Motor|Wire|Water|Gas"));
  // Sample 11: 0.22 s, 22.2 V, 92 x 2 A, 3.0 A, 5.7 m/min, step P2, no events.
  EXPECT_EQ(lines[2], QStringLiteral("0.22|22.2|184|3.0|5.7||1||||||"));

  const QString htm = dir.filePath(QStringLiteral("v.htm"));
  ASSERT_TRUE(view()->ExportToFile(htm, 1, QStringLiteral("Tom & <Jerry>")));
  const QString html = Python(QStringLiteral(
      "import sys\nfrom html.parser import HTMLParser\ntext=open(sys.argv[1],'rb').read().decode('utf-16')\n"
      "class P(HTMLParser):\n def __init__(s):\n  super().__init__(); s.t=None; s.title=''; s.rows=0\n"
      " def handle_starttag(s,tag,a):\n  s.t=tag\n  if tag=='tr': s.rows+=1\n"
      " def handle_data(s,d):\n  if s.t=='title': s.title+=d\n"
      " def handle_endtag(s,tag):\n  s.t=None\n"
      "p=P(); p.feed(text); print(p.title); print(p.rows)"), {htm}, &ok);
  ASSERT_TRUE(ok);
  EXPECT_EQ(html, QStringLiteral("Tom & <Jerry>\n13"));

  const QString txt = dir.filePath(QStringLiteral("v.txt"));
  ASSERT_TRUE(view()->ExportToFile(txt, 2, QString()));
  QFile f(txt);
  ASSERT_TRUE(f.open(QIODevice::ReadOnly));
  const QStringList text = QString::fromUtf16(reinterpret_cast<const char16_t*>(f.readAll().constData() + 2)).split(QStringLiteral("\r\n"));
  ASSERT_GE(text.size(), 16);
  EXPECT_TRUE(text[1].startsWith(QStringLiteral("|Time[s]|Voltage[V]|"))) << text[1].toStdString();
  EXPECT_TRUE(text[1].endsWith(QStringLiteral("|Start|P2|Alarm|Release|Motor|Wire|Water|Gas|"))) << text[1].toStdString();
  EXPECT_TRUE(text[3].startsWith(QStringLiteral("|      0|"))) << text[3].toStdString();
  EXPECT_EQ(text[0].size(), text[3].size());

  // A file that cannot be opened is a failure, with the reason.
  QString error;
  EXPECT_FALSE(view()->ExportToFile(dir.filePath(QStringLiteral("no/such/dir/v.csv")), 3, QString(), &error));
  EXPECT_FALSE(error.isEmpty());
}

TEST_F(MessViewTest, ImagesAndSvg) {
  Load({SeamBlock(10, PartRecordFor(1, true, false), Wave)});
  const QSize before = view()->ContentSize();
  const QImage image = view()->CreateBitmap(0);
  EXPECT_GE(image.width(), 1024);
  EXPECT_GE(image.height(), 768);
  EXPECT_EQ(view()->ContentSize(), before);  // the screen layout is back
  QTemporaryDir dir;
  const QString svg = dir.filePath(QStringLiteral("v.svg"));
  ASSERT_TRUE(view()->ExportToFile(svg, 5, QString()));
  const QString bmp = dir.filePath(QStringLiteral("v.bmp"));
  ASSERT_TRUE(view()->ExportToFile(bmp, 4, QString()));
  EXPECT_GE(QImage(bmp).width(), 1024);
  K7_REQUIRE_TOOL("rsvg-convert");
  const QString png = dir.filePath(QStringLiteral("v.png"));
  QByteArray out, err;
  ASSERT_EQ(k7test::RunTool("rsvg-convert", {QStringLiteral("-o"), png, svg}, &out, &err), 0) << err.toStdString();
  EXPECT_GT(QImage(png).width(), 500);
}

// CloseAll ends every top-level measurement window and leaves the container's child form.
TEST_F(MessViewTest, CloseAllLeavesTheChildForm) {
  for (int k = 0; k < 3; ++k) (new CMeasureWnd(CMeasureWnd::Form::TopLevel))->show();
  EXPECT_EQ(CMeasureWnd::OpenWindows().size(), 4u);
  CMeasureWnd::CloseAll();
  ASSERT_EQ(CMeasureWnd::OpenWindows().size(), 1u);
  EXPECT_EQ(CMeasureWnd::OpenWindows()[0], wnd.get());
}

// ---- the device tree window ------------------------------------------------------------------

int AnswerOk(const QString&, unsigned) { return kIdOk; }

class MeasureContainerTest : public k7test::ContainerRig {
 protected:
  MeasureContainerTest() : ContainerRig(2, &AnswerOk) {}
};

TEST_F(MeasureContainerTest, MeasuringValuesItemShowsItsSeams) {
  const TreeHandle measures = c->Data().FindListNode(device, TreeFlag::kMeasureNode);
  ASSERT_NE(measures, TREE_NONE);
  // Without seams the item stays a folder.
  Select(measures);
  EXPECT_EQ(c->CurrentViewKind(), CK7Container::ViewKind::Folder);
  const auto rec = PartRecordFor(1, true, false);
  ASSERT_TRUE(c->OnMeasuredSeam(measures, SeamBlock(25, rec, Wave)));
  ASSERT_TRUE(c->OnMeasuredSeam(measures, SeamBlock(35, rec, Wave)));
  Select(measures);
  ASSERT_EQ(c->CurrentViewKind(), CK7Container::ViewKind::Measure);
  CMeasureWnd* wnd = c->MeasureView();
  ASSERT_NE(wnd, nullptr);
  EXPECT_EQ(wnd->SeamCombo()->count(), 2);
  EXPECT_EQ(wnd->SeamCombo()->currentIndex(), 1);
  EXPECT_EQ(wnd->ValueView()->Seam().Count(), 35);
  // A seam that arrives while the list is shown joins it.
  ASSERT_TRUE(c->OnMeasuredSeam(measures, SeamBlock(5, rec, Wave)));
  EXPECT_EQ(c->MeasureView()->SeamCombo()->count(), 3);
  // Back to the controller: the editor again.
  Select(device);
  EXPECT_EQ(c->CurrentViewKind(), CK7Container::ViewKind::Editor);
}
