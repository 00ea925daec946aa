/*
 * Lets the base handler process each log message first and then, if that succeeded and the options
 * ask for it, appends a small item to a queue for a polling reader. The reader copies the front
 * with PeekHead and drops it later with RemoveHead, so an item stays queued until it has been
 * dealt with. The lock covers single calls, not that pair, so two readers could not share one
 * queue.
 */
#include "logging/CPro2LogPollHandler.h"

#include "core/ByteOrder.h"

namespace {

uint8_t At(QByteArrayView m, qsizetype i) { return uint8_t(m[i]); }

// Item kind of a status; -1 none.
int StatusItem(int32_t s) {
  switch (s) {
    case 6:
    case 9: return 0;
    case 5: return 1;
    case 10: return 6;
    case 12: return 8;
    case 13: return 9;
    case 14: return 10;
    case 15: return 11;
    default: return -1;
  }
}

}  // namespace

CPro2LogPollHandler::~CPro2LogPollHandler() {
  Close();
  std::lock_guard l(m_queueLock);
  m_queue.clear();
}

void CPro2LogPollHandler::Configure(uint32_t address, uint16_t port, uint32_t com, uint32_t options) {
  Init(address, port, com);
  SetOptions(options);
}

bool CPro2LogPollHandler::HasItems() const {
  std::lock_guard l(m_queueLock);
  return !m_queue.empty();
}

size_t CPro2LogPollHandler::ItemCount() const {
  std::lock_guard l(m_queueLock);
  return m_queue.size();
}

std::optional<Pro2PollItem> CPro2LogPollHandler::PeekHead() const {
  std::lock_guard l(m_queueLock);
  if (m_queue.empty()) return std::nullopt;
  return m_queue.front();
}

void CPro2LogPollHandler::RemoveHead() {
  std::lock_guard l(m_queueLock);
  if (!m_queue.empty()) m_queue.pop_front();
}

void CPro2LogPollHandler::Queue(Pro2PollItem item) {
  std::lock_guard l(m_queueLock);
  m_queue.push_back(std::move(item));
}

bool CPro2LogPollHandler::OnStatus(QByteArrayView m) {
  if (!CPro2LogHandler::OnStatus(m)) return false;
  const int32_t s = int32_t(GetU32(m, 1));
  const int kind = StatusItem(s);
  if (kind >= 0) Queue({uint8_t(kind), 0, 0, GetU64(m, 9), {}});
  return true;
}

bool CPro2LogPollHandler::OnSeamEvent(QByteArrayView m) {
  if (!CPro2LogHandler::OnSeamEvent(m)) return false;
  const uint8_t type = CurrentRecord()[8];
  if (!(m_options & kPollAllSeamEvents) && type != 7 && type != 8) return true;
  const uint8_t part = At(m, 1), program = At(m, 2), event = At(m, 3), extra = At(m, 4);
  // For event 2, program 0x23 and part 0x45 this gives 64 + 8 + 2 = 74, in an item of kind 0xC5
  // whose value is 2 × 256 plus the extra byte.
  const uint8_t sub = uint8_t(event * 32 + ((program * 4 - 4) & 0x1F) + ((part >> 5) & 3));
  Queue({uint8_t(0xC0 + (part & 0x1F)), sub, uint32_t((program >> 4) * 256 + extra), GetU64(m, 5), {}});
  return true;
}

bool CPro2LogPollHandler::OnAlarm(QByteArrayView m) {
  if (!CPro2LogHandler::OnAlarm(m)) return false;
  // Read once, so that a change of options in between cannot split the two tests below.
  const uint32_t options = m_options;
  if (!(options & kPollAlarms)) return true;
  const uint32_t word = GetU32(m, 1);
  Queue({uint8_t((options & kPollSeamData) ? 25 : 24), 0, word, GetU64(m, 5), {}});
  return true;
}

bool CPro2LogPollHandler::WriteSeam(uint64_t t, uint32_t count, const std::vector<K7Messwert>& samples) {
  if (!CPro2LogHandler::WriteSeam(t, count, samples)) return false;
  if (!(m_options & kPollSeamData)) return true;
  // Both items go in under one lock, so nothing can come between the count and its block. Queue
  // takes the same lock and so cannot be called here.
  std::lock_guard l(m_queueLock);
  m_queue.push_back({kPollItemSeamData, uint8_t(Part() * 4 + (Group() & 3)), count, t, {}});
  m_queue.push_back({kPollItemSeamBlock, 0, 0, t, MakeSeamBlock(t, samples)});
  return true;
}

void CPro2LogPollHandler::Clear() {
  CPro2LogHandler::Clear();
  std::lock_guard l(m_queueLock);
  m_queue.clear();
}
