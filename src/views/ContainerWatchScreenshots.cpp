// Screenshot of the surveillance list (scripts/screenshots.sh): the surveillance item selected
// over a log that holds one record of each sort the list draws differently. The screenshot
// run has a data folder of its own, so the sample records go nowhere else.
#include "devicecomm/Pro2LogMessage.h"
#include "views/CK7Container.h"
#include "views/CMeasureWnd.h"
#include "views/CWatchWnd.h"
#include "views/WatchFile.h"

#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>

#include <cmath>
#include <cstring>
#include <vector>

namespace {

void AppendSamples() {
  const std::uint64_t now = FileTimeNow();
  const std::uint64_t second = 10000000ull;
  std::uint8_t part[256] = {};
  std::uint8_t values[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  struct Sample {
    std::uint8_t kind;
    std::uint32_t message;
    std::uint8_t a1, a2;
    std::uint16_t detail;
  };
  const Sample samples[] = {
      {0x08, 61613, 3, 1, 0},           {0x02, 61605, 1, 4, (0 << 3) | 2},
      {0x02, 61606, 1, 4, (0 << 3) | 2}, {0x06, 61608, 1, 4, (0 << 3) | 2},
      {0x0C, 61618, 1, 4, 0},           {0x05, 61308, 1, 4, 0x0002},
      {0x01, 61307, 2, 7, 512},         {0x02, 61603, 2, 7, (32 << 3) | 1},
      {0x08, 61612, 3, 1, 8},           {0x08, 61614, 3, 1, 0},
  };
  int i = 0;
  for (const Sample& s : samples) {
    WatchRecord r;
    r.SetName(QStringLiteral("LINE 3 ROBOT WELDER"));
    r.kind = s.kind;
    r.time = now - (20 - 2 * i++) * second;
    r.messageId = s.message;
    r.arg1 = s.a1;
    r.arg2 = s.a2;
    r.detail = s.detail;
    AppendWatchRecord(r, part, 2, values);
  }
  // The end of a seam read with its part and values, as "read part and measured values at the
  // end of a welding seam" records it: the row that opens in a measurement window.
  std::uint8_t seamPart[256] = {};
  seamPart[0] = 1;
  seamPart[14] = 1;
  seamPart[160] = 10;  // a sample every 0.2 s
  std::memcpy(seamPart + 176, "FLANGE SEAM 4", 13);
  constexpr int kSamples = 240;
  std::vector<std::uint8_t> seam(std::size_t(kSamples) * 8);
  for (int k = 0; k < kSamples; ++k) {
    std::uint8_t* v = seam.data() + 8 * k;
    const double ramp = std::min(1.0, k / 20.0) * std::min(1.0, (kSamples - k) / 15.0);
    v[1] = std::uint8_t(ramp * (90 + 6 * std::sin(k / 7.0)));        // current
    v[6] = std::uint8_t(ramp * (110 + 4 * std::cos(k / 11.0)));       // voltage
    v[3] = std::uint8_t(ramp * (75 + 3 * std::sin(k / 5.0)));         // wire feed
    v[4] = std::uint8_t((std::min(6, 1 + k / 40) & 7) | (4 << 3));   // program step, part 4
    v[7] = std::uint8_t(0xC0 | (k > 10 && k < kSamples - 8 ? 0x18 : 0x08) | 1);
  }
  WatchRecord r;
  r.SetName(QStringLiteral("LINE 3 ROBOT WELDER"));
  r.kind = WatchRecord::kSeamEvent | WatchRecord::kSeamData;
  r.time = now;
  r.messageId = 61608;
  r.arg1 = 1;
  r.arg2 = 4;
  r.detail = 2;
  AppendWatchRecord(r, seamPart, kSamples, seam.data());
}

}  // namespace

QWidget* ShowSurveillanceListShot(QWidget* frame, CK7Container* c);

// The seam of the last sample record, opened as a click on its row opens it.
QWidget* ShowSurveillanceSeamShot(QWidget* frame, CK7Container* c) {
  if (!ShowSurveillanceListShot(frame, c)) return nullptr;
  CWatchWnd* list = c->WatchView();
  if (!list) return nullptr;
  const std::size_t before = CMeasureWnd::OpenWindows().size();
  list->OpenLine(CWatchWnd::CountRecords() - 1);
  QElapsedTimer clock;
  clock.start();
  while (clock.elapsed() < 60000 && CMeasureWnd::OpenWindows().size() == before) {
    QEventLoop loop;
    QTimer::singleShot(50, &loop, &QEventLoop::quit);
    loop.exec();
  }
  if (CMeasureWnd::OpenWindows().size() == before) return nullptr;
  CMeasureWnd* w = CMeasureWnd::OpenWindows().back();
  w->resize(1200, 800);
  return w;
}

QWidget* ShowSurveillanceListShot(QWidget* frame, CK7Container* c) {
  if (CWatchWnd::CountRecords() == 0) AppendSamples();
  const TreeHandle top = c->Data().FindTopNode(kKindSurveillance);
  if (top == TREE_NONE) return nullptr;
  c->Tree()->SelectNode(top);
  c->Tree()->ReportSelection();
  return frame;
}
