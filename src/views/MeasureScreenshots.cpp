// Screenshots of the measurement window (scripts/screenshots.sh): a seam of 12 s at 20 ms
// with the curves an engineer sees after a typical MIG seam, in each drawing mode, and the
// child form with its seam combo. The windows are 1280 x 800.
#include "core/K7Format.h"
#include "core/K7ScreenshotWindows.h"
#include "core/K7Strings.h"
#include "views/CMeasureWnd.h"
#include "views/CMessView.h"
#include "views/MeasureSamples.h"
#include "views/MessValues.h"

#include <QtEndian>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

QWidget* MakeMeasureWindow(QWidget*, int mode, bool child) {
  auto* w = new CMeasureWnd(child ? CMeasureWnd::Form::Child : CMeasureWnd::Form::TopLevel);
  w->setAttribute(Qt::WA_DeleteOnClose);
  // The title a seam row of a log file gives its window: part, time and seam.
  w->setWindowTitle(child ? QStringLiteral("K7Tool")
                          : QStringLiteral("ALU 1.2 PULSE ROOT - 2025/08/12 10:41:07 - ") + K7Format(LoadK7String(62036), 1, 4));
  w->resize(1280, 800);
  CMessView::SetDrawMode(mode);
  w->SetMeasureList(child ? SampleMeasureList({300, 450, 600}) : SampleMeasureList({600}));
  w->ValueView()->MoveCursorToSample(200);
  return w;
}

}  // namespace

QByteArray SampleSeamBlock(int samples, std::uint64_t fileTime, int part) {
  QByteArray b(int(mess::kSeamHeader + 8 * std::max(samples, 1)), '\0');
  auto* p = reinterpret_cast<std::uint8_t*>(b.data());
  qToLittleEndian<std::uint64_t>(fileTime, p);
  p[8] = std::uint8_t(part);
  p[9] = 1;
  std::uint8_t* rec = p + mess::kSeamPartAt;
  rec[14] = 4;     // pulsed MIG
  rec[11] = 1;     // motor 1
  rec[175] = 1;    // energy and robot speed
  rec[160] = 1;    // 20 ms
  std::memcpy(rec + 176, "ALU 1.2 PULSE ROOT  ", 20);
  qToLittleEndian<std::uint32_t>(std::uint32_t(samples), p + mess::kSeamCountAt);
  for (int i = 0; i < samples; ++i) {
    std::uint8_t* s = p + mess::kSeamHeader + 8 * i;
    const double t = i / double(samples);
    const int step = i < samples / 12 ? 1 : i < samples * 10 / 12 ? 2 : i < samples * 11 / 12 ? 3 : 8;
    const double ripple = std::sin(i * 0.35) * 3 + std::sin(i * 0.05) * 4;
    s[6] = std::uint8_t(step == 1 ? 95 + 20 * t * 12 : step == 8 ? 80 : 112 + ripple);  // voltage / 5
    s[1] = std::uint8_t(step == 1 ? 60 + 300 * t : step == 8 ? 40 : 92 + ripple * 1.5);  // current / 2
    s[0] = std::uint8_t(28 + ripple);                                                     // motor 1 x 10
    s[3] = std::uint8_t(step == 1 ? 60 : 85 + ripple / 2);                               // wire feed x 10
    s[2] = 25;                                                                            // robot speed x 50
    s[4] = std::uint8_t(step);
    s[7] = std::uint8_t(0x08 | 0x80 | ((i % 97) < 3 ? 0x10 : 0) | ((i > samples * 6 / 10 && i < samples * 6 / 10 + 8) ? 0x04 : 0));
  }
  return b;
}

QByteArray SampleMeasureList(const std::vector<int>& sampleCounts) {
  QByteArray list(34, '\0');
  std::memcpy(list.data(), "LINE 3 ROBOT WELDER", 19);
  qToLittleEndian<std::uint32_t>(std::uint32_t(sampleCounts.size()), list.data() + 30);
  const std::uint64_t base = 134000000000000000ull;
  for (std::size_t k = 0; k < sampleCounts.size(); ++k)
    list += SampleSeamBlock(sampleCounts[k], base + 600000000ull * k, 4 + int(k));
  return list;
}

void RegisterMeasureScreenshots() {
  RegisterScreenshotWindow(QStringLiteral("measure-steps"), [](QWidget* f) { return MakeMeasureWindow(f, 0, false); });
  RegisterScreenshotWindow(QStringLiteral("measure-polyline"), [](QWidget* f) { return MakeMeasureWindow(f, 1, false); });
  RegisterScreenshotWindow(QStringLiteral("measure-spline"), [](QWidget* f) { return MakeMeasureWindow(f, 2, false); });
  RegisterScreenshotWindow(QStringLiteral("measure-child"), [](QWidget* f) { return MakeMeasureWindow(f, 2, true); });
}
