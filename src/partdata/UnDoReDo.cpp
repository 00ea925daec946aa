/*
 * Compares the watched buffer with its snapshot byte by byte and turns the differences into steps.
 * The changes of all steps lie in one flat list, in which a step is a contiguous range, and
 * m_current is the index of the last applied step. Recording, undoing and redoing end by copying
 * the buffer to the snapshot, so the next comparison sees only later edits.
 */
#include "partdata/UnDoReDo.h"

#include <cstring>

void UnDoReDo::SetBuffer(uint8_t* buffer, int length) {
  if (length < 0) {
    m_buffer = buffer;
    return;
  }
  m_steps.clear();
  m_changes.clear();
  m_current = -1;
  m_buffer = buffer;
  m_length = buffer ? length : 0;
  m_snapshot.assign(m_buffer, m_buffer + m_length);
}

void UnDoReDo::Rebase() {
  if (m_buffer && m_length > 0) std::memcpy(m_snapshot.data(), m_buffer, size_t(m_length));
}

bool UnDoReDo::RecordChange() {
  if (!m_buffer || m_length < 1) return false;
  std::vector<Change> diff;
  for (int i = 0; i < m_length; ++i)
    if (m_buffer[i] != m_snapshot[size_t(i)])
      diff.push_back({i, uint8_t(m_buffer[i] - m_snapshot[size_t(i)])});
  if (diff.empty()) return false;
  // Drop the redo part: steps after the current one and their changes.
  m_steps.resize(size_t(m_current + 1));
  const int first = m_steps.empty() ? 0 : m_steps.back().first + m_steps.back().count;
  m_changes.resize(size_t(first));
  m_changes.insert(m_changes.end(), diff.begin(), diff.end());
  m_steps.push_back({first, int(diff.size())});
  m_current = int(m_steps.size()) - 1;
  std::memcpy(m_snapshot.data(), m_buffer, size_t(m_length));
  return true;
}

void UnDoReDo::Apply(const Step& step, int sign) {
  for (int i = step.first; i < step.first + step.count; ++i) {
    const Change& c = m_changes[size_t(i)];
    // The cast wraps modulo 256: a byte going from 250 to 4 is stored as 10, and undoing gives 4 -
    // 10 = -6, which becomes 250 again.
    if (c.offset < m_length) m_buffer[c.offset] = uint8_t(m_buffer[c.offset] + sign * c.difference);
  }
  std::memcpy(m_snapshot.data(), m_buffer, size_t(m_length));
}

bool UnDoReDo::Undo() {
  RecordChange();
  if (!m_buffer || !CanUndo()) return false;
  Apply(m_steps[size_t(m_current)], -1);
  --m_current;
  return true;
}

bool UnDoReDo::Redo() {
  // A pending edit recorded here cuts off the redo steps, so CanRedo() is then false and the edit
  // stays.
  RecordChange();
  if (!m_buffer || !CanRedo()) return false;
  ++m_current;
  Apply(m_steps[size_t(m_current)], +1);
  return true;
}
