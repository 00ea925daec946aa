#pragma once
// CPro2LogPollHandler: keeps selected live-log events of a channel as poll items until the
// remote port of a GUI process reads them (CRemoteComPort's state read and seam polling).
//
// Items (kind, sub-code, value), each stamped with the event's FILETIME:
//   statuses 6, 9 → 0; 5 → 1; 10, 12, 13, 14, 15 → 6, 8, 9, 10, 11 (7, 8 and 11 give none)
//   alarm (option 1) → 24, or 25 with option 4; value: message bytes 1-4
//   seam event (option 2, or one that becomes a record of type 7/8) → 0xC0 + part;
//     sub-code (event × 32 + ((program byte × 4 − 4) & 0x1F) + ((part byte >> 5) & 3)) mod 256;
//     value (program byte >> 4) × 256 + extra byte
//   seam data (option 4) → 26 (sub-code part × 4 + group, value the sample count), then 27
//     with the seam block
// An item is queued only when the base operation succeeded.
#include "logging/CPro2LogHandler.h"

#include <deque>

class CPro2LogPollHandler final : public CPro2LogHandler, public IPro2PollHandler {
 public:
  CPro2LogPollHandler() = default;
  ~CPro2LogPollHandler() override;

  int GetHandlerType() const override { return kLogHandlerPoll; }
  const char* GetHandlerName() const override { return "CPro2LogPollHandler"; }

  // IPro2PollHandler
  void Configure(uint32_t address, uint16_t port, uint32_t com, uint32_t options) override;
  void SetOptions(uint32_t options) override { m_options = options; }
  bool HasItems() const override;
  std::optional<Pro2PollItem> PeekHead() const override;
  void RemoveHead() override;
  std::array<char, 32> GetDeviceName() const override { return DeviceName(); }
  QByteArray BuildSeamBlock() const override { return SeamBlock(); }

  uint32_t Options() const { return m_options; }
  size_t ItemCount() const;

 protected:
  bool OnStatus(QByteArrayView m) override;
  bool OnSeamEvent(QByteArrayView m) override;
  bool OnAlarm(QByteArrayView m) override;
  bool WriteSeam(uint64_t fileTime, uint32_t count, const std::vector<K7Messwert>& samples) override;
  void Clear() override;

 private:
  void Queue(Pro2PollItem item);

  mutable std::mutex m_queueLock;
  std::deque<Pro2PollItem> m_queue;
  std::atomic<uint32_t> m_options{0};
};
