#pragma once
// CPro2WndLogHandler: the handler every log worker embeds. It turns the channel's events into
// 52-byte WndLogEntry records for the worker's ring, which feeds the server log window: every
// record except synchronisation progress (code 204), unit begin (240) and end (241), and the
// seam records with the part name, sample count and sample interval.
#include "logging/CPro2LogHandler.h"

#include <functional>

class CPro2WndLogHandler final : public CPro2LogHandler {
 public:
  static constexpr uint8_t kUnitBegun = 240;
  static constexpr uint8_t kUnitEnded = 241;
  static constexpr uint8_t kOverload = 242;

  // The ring's writer; called on the worker's delivery thread.
  explicit CPro2WndLogHandler(std::function<void(const QByteArray& entry)> ring) : m_ring(std::move(ring)) {}
  ~CPro2WndLogHandler() override;

  int GetHandlerType() const override { return kLogHandlerWindow; }
  const char* GetHandlerName() const override { return "CPro2WndLogHandler"; }

 protected:
  bool BeginFile(uint64_t fileTime) override;
  bool WriteRecord() override;
  bool WriteSeam(uint64_t fileTime, uint32_t count, const std::vector<K7Messwert>& samples) override;
  bool EndFile(uint64_t fileTime) override;

 private:
  void AddRingEntry(const Record& record, const uint8_t* partName = nullptr, uint32_t count = 0, uint32_t last = 0);
  void AddUnitEntry(uint8_t type, uint64_t fileTime);

  std::function<void(const QByteArray&)> m_ring;
};
