// Screenshot of the surveillance list (scripts/screenshots.sh): the surveillance item selected
// over a log that holds one record of each sort the list draws differently. The screenshot
// run has a data folder of its own, so the sample records go nowhere else.
#include "devicecomm/Pro2LogMessage.h"
#include "views/CK7Container.h"
#include "views/CWatchWnd.h"
#include "views/WatchFile.h"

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
}

}  // namespace

QWidget* ShowSurveillanceListShot(QWidget* frame, CK7Container* c) {
  if (CWatchWnd::CountRecords() == 0) AppendSamples();
  const TreeHandle top = c->Data().FindTopNode(kKindSurveillance);
  if (top == TREE_NONE) return nullptr;
  c->Tree()->SelectNode(top);
  c->Tree()->ReportSelection();
  return frame;
}
