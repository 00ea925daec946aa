/*
 * Packs log events into ring entries and passes them to the m_ring callback. The unit and seam
 * overrides let the base class act first and add an entry only if it succeeds, while WriteRecord()
 * just checks Stopped() before using the current record.
 */
#include "logging/CPro2WndLogHandler.h"

#include "core/ByteOrder.h"
#include "logging/CPro2LogFileHandler.h"

// Close() has to run here: virtual calls it makes still reach this class's overrides and m_ring
// still exists, neither of which holds in the base destructor.
CPro2WndLogHandler::~CPro2WndLogHandler() { Close(); }

void CPro2WndLogHandler::AddRingEntry(const Record& record, const uint8_t* partName, uint32_t count, uint32_t last) {
  if (m_ring) m_ring(MakeWndLogEntry(ComNumber(), ServerPort(), ServerAddress(), record, partName, count, last));
}

void CPro2WndLogHandler::AddUnitEntry(uint8_t type, uint64_t t) {
  Record r{};
  PutU64(r.data(), t);
  r[8] = type;
  r[15] = uint8_t(ComNumber());
  AddRingEntry(r);
}

bool CPro2WndLogHandler::BeginFile(uint64_t t) {
  if (!CPro2LogHandler::BeginFile(t)) return false;
  AddUnitEntry(kUnitBegun, t);
  return true;
}

bool CPro2WndLogHandler::EndFile(uint64_t t) {
  if (!CPro2LogHandler::EndFile(t)) return false;
  AddUnitEntry(kUnitEnded, t);
  return true;
}

bool CPro2WndLogHandler::WriteRecord() {
  if (Stopped()) return false;
  const Record& r = CurrentRecord();
  if (!(r[8] == 8 && r[12] == 204)) AddRingEntry(r);
  return true;
}

bool CPro2WndLogHandler::WriteSeam(uint64_t t, uint32_t count, const std::vector<K7Messwert>& samples) {
  if (!CPro2LogHandler::WriteSeam(t, count, samples)) return false;
  const auto& info = SeamInfo();
  // Part name: PartRecord offset 176; sample interval: the low byte of the layout.
  AddRingEntry(CurrentRecord(), info.data() + kSeamInfoPartRecordAt + 176, count, info[4]);
  return true;
}
