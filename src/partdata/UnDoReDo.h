#pragma once
// Byte-difference history of one watched buffer. It keeps a snapshot of the buffer and records
// each step as the list of bytes that changed with the difference of each (new - old, modulo
// 256), so that a step can be undone and redone without storing copies. The buffer is not
// owned and must outlive the watching. Offsets are kept as full integers, so buffers larger
// than 256 bytes (the device tree's 2580-byte summaries) are recorded without wrapping.
#include <cstdint>
#include <vector>

class UnDoReDo {
 public:
  UnDoReDo() = default;
  virtual ~UnDoReDo() = default;
  UnDoReDo(const UnDoReDo&) = delete;
  UnDoReDo& operator=(const UnDoReDo&) = delete;

  // length >= 0: clears the history, watches the buffer and takes a snapshot of it.
  // length < 0: only watches another buffer and keeps the history (the same record moved to
  // another object); the snapshot stays and pending differences show up at the next record.
  void SetBuffer(uint8_t* buffer, int length);

  // Records the differences between buffer and snapshot as a new step after the current one
  // (dropping the redo part). False when nothing is watched or nothing changed.
  bool RecordChange();
  // Takes the watched buffer as it is now for the snapshot, keeping the history and recording no
  // step: what differs is no change of the record (a view's own adjustments of a new load).
  void Rebase();

  bool CanUndo() const { return m_current >= 0; }
  bool CanRedo() const { return m_current + 1 < int(m_steps.size()); }

  // Both first record pending changes as a step of their own.
  bool Undo();
  bool Redo();

  int Length() const { return m_length; }
  int StepCount() const { return int(m_steps.size()); }
  int CurrentStep() const { return m_current; }

 private:
  struct Step {
    int first = 0;  // index of the first change
    int count = 0;
  };
  struct Change {
    int offset = 0;
    uint8_t difference = 0;
  };
  void Apply(const Step& step, int sign);

  uint8_t* m_buffer = nullptr;
  int m_length = 0;
  std::vector<uint8_t> m_snapshot;
  std::vector<Step> m_steps;
  std::vector<Change> m_changes;
  int m_current = -1;
};
