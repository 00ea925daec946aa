// Screenshot of the alarm list (scripts/screenshots.sh): the alarm item of the controller read
// from the simulator, with a day's alarms of a robot cell put into its list (the simulator's
// alarm memory is empty). The screenshot run has a data folder of its own.
#include "core/ByteOrder.h"
#include "devicecomm/Pro2LogMessage.h"
#include "views/CAlarmWnd.h"
#include "views/CK7Container.h"

#include <QByteArray>

#include <cstring>

QWidget* ShowAlarmListShot(QWidget* frame, CK7Container* c, TreeHandle device) {
  const TreeHandle alarms = c->Data().FindListNode(device, TreeFlag::kAlarmNode);
  if (alarms == TREE_NONE) return nullptr;
  struct Sample {
    int minutesAgo;
    std::uint8_t partByte, programByte;
    std::uint16_t flags;
  };
  const Sample samples[] = {
      {412, 0x24, 0x02, 0x0002}, {388, 0x24, 0x03, 0x0040}, {301, 0x67, 0x25, 0x0020}, {255, 0x67, 0x21, 0x0081},
      {210, 0x03, 0x01, 0x0400}, {174, 0x45, 0x14, 0x8000}, {133, 0x45, 0x14, 0x00A1}, {97, 0x12, 0x06, 0x0008},
      {61, 0x12, 0x06, 0x0010}, {24, 0x2E, 0x33, 0x0100}, {9, 0x2E, 0x33, 0x2000}, {2, 0x01, 0x00, 0x0004},
  };
  QByteArray list(34, '\0');
  std::memcpy(list.data(), "LINE 3 ROBOT WELDER", 19);
  PutU32(reinterpret_cast<std::uint8_t*>(list.data()) + 30, std::uint32_t(std::size(samples)));
  const std::uint64_t now = FileTimeNow();
  for (const Sample& s : samples) {
    QByteArray e(12, '\0');
    auto* p = reinterpret_cast<std::uint8_t*>(e.data());
    PutU64(p, now - std::uint64_t(s.minutesAgo) * 600000000ull);
    p[8] = s.partByte;
    p[9] = s.programByte;
    PutU16(p + 10, s.flags);
    list += e;
  }
  c->Data().ClearAlarmRecords(device);
  c->Data().AppendAlarmRecords(device, list);
  c->ChangeItemFlags(alarms, 0, TreeFlag::kIncomplete | TreeFlag::kBusy, true);
  c->Tree()->SelectNode(alarms);
  c->Tree()->ReportSelection();
  return c->AlarmView() ? frame : nullptr;
}
