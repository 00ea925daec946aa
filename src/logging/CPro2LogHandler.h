#pragma once
// CPro2LogHandler: the sink of the live-log messages of one channel (one COM port of one
// server). The channel's worker hands it every message, one at a time, on its delivery thread.
// The base class turns the messages into 16-byte log records and seams and decides when a log
// unit (one log file's worth of events) begins and ends; derived classes decide where the
// records go (a log file, a poll queue, the server log window, automation events).
//
// Messages are the Pro2LogMessage records of the port driver, first byte the kind:
//   'c' status   17: 1-4 i32 status, 5 percentage (status 11), 9-16 FILETIME
//   'l' seam     13: 1 part byte (bits 0-4 part, 5-7 group), 2 program byte (bits 0-2 program,
//                    4-7 block), 3 seam event 1..7, 4 extra byte, 5-12 FILETIME
//   'a' alarm    13: 1 part byte, 2 program byte, 3-4 u16 alarm flags, 5-12 FILETIME
//   'm' value    17: 1-8 one K7MESSWERT, 9-16 FILETIME
//   'n' device   46: 1-31 name, 32-33 u16 firmware, 34-37 u32 serial, 38-45 FILETIME
//   't' program 267: 1 group, 2 part, 3-258 the PartRecord, 259-266 FILETIME
// A message shorter than its kind's length is dropped.
//
// Threads: the message operations run on the worker's delivery thread; Close, Configure and
// the readers (device name, seam block) may come from others. m_lock orders them all.
#include "server/Pro2LogSeam.h"

#include <QByteArrayView>

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <span>
#include <vector>

using K7Messwert = std::array<uint8_t, 8>;

// The alarm number (string 44000 + n) of an alarm's flag word.
uint8_t AlarmNumberFromFlags(uint16_t flags);
// Which channels the samples of a seam carry, derived from its 256-byte PartRecord.
uint16_t GetMeasureLayout(std::span<const uint8_t, 256> partRecord);

class CPro2LogHandler : public virtual IPro2LogHandler {
 public:
  // Log header image (the long form with its 2048-byte part-number area) and its fields.
  static constexpr size_t kHeaderSize = 2126;
  static constexpr size_t kHeaderVersionAt = 8;
  static constexpr size_t kHeaderNameAt = 16;
  static constexpr size_t kHeaderComAt = 63;
  static constexpr size_t kHeaderSerialAt = 64;
  static constexpr size_t kHeaderFirmwareAt = 68;
  static constexpr size_t kHeaderTimeAt = 70;
  // Pro2LogSeamInfo: u32 count, u16 MeasureLayout, 10 zero bytes, the PartRecord at 16.
  static constexpr size_t kSeamInfoSize = 272;
  static constexpr size_t kSeamInfoPartRecordAt = 16;
  // Samples kept for one seam at most (8 MB); later ones are dropped.
  static constexpr size_t kMaxSeamSamples = 1u << 20;

  using Record = std::array<uint8_t, 16>;

  CPro2LogHandler();
  ~CPro2LogHandler() override;
  CPro2LogHandler(const CPro2LogHandler&) = delete;
  CPro2LogHandler& operator=(const CPro2LogHandler&) = delete;

  // IPro2LogHandler
  int GetHandlerType() const override { return kLogHandlerBase; }
  bool IsValid() const override;

  virtual const char* GetHandlerName() const { return "CPro2LogHandler"; }
  // Binds the handler to its channel and resets what it knows of it.
  virtual void Init(uint32_t address, uint16_t port, uint32_t com);
  // Reports status 7 (surveillance stopped), clears, and makes the handler invalid for good.
  // An open log unit is not ended.
  virtual void Close();

  // Hands one message to the operation of its kind, under the handler's lock. The result is
  // the operation's; unknown kinds and short messages give false.
  bool HandleMessage(QByteArrayView message);

  uint32_t ServerAddress() const { return m_address; }
  uint16_t ServerPort() const { return m_port; }
  uint16_t ComNumber() const;
  std::array<char, 32> DeviceName() const;
  QByteArray SeamBlock() const;
  // For tests and the derived classes' records.
  std::array<uint8_t, kHeaderSize> HeaderImage() const;
  bool UnitOpen() const;

 protected:
  // The message operations; m_lock is held.
  virtual bool OnStatus(QByteArrayView m);
  virtual bool OnSeamEvent(QByteArrayView m);
  virtual bool OnMeasureValue(QByteArrayView m);
  virtual bool OnAlarm(QByteArrayView m);
  virtual void OnDeviceInfo(QByteArrayView m);
  virtual void OnProgramInfo(QByteArrayView m);
  virtual bool BeginFile(uint64_t fileTime);
  virtual bool WriteRecord();
  virtual bool WriteSeam(uint64_t fileTime, uint32_t count, const std::vector<K7Messwert>& samples);
  virtual bool EndFile(uint64_t fileTime);
  virtual void Clear();

  bool Stopped() const { return m_stopped.load(); }
  const Record& CurrentRecord() const { return m_record; }
  // The record being built and the header image, for the derived writers (m_lock held).
  Record& RecordRef() { return m_record; }
  std::array<uint8_t, kHeaderSize>& HeaderRef() { return m_header; }
  const std::array<uint8_t, kSeamInfoSize>& SeamInfo() const { return m_seamInfo; }
  uint8_t Part() const { return m_part; }
  uint8_t Group() const { return m_group; }
  uint8_t Block() const { return m_block; }
  std::span<const uint8_t, 256> PartRecord() const;
  // A Pro2SeamBlock of the given samples (at least one sample's room).
  QByteArray MakeSeamBlock(uint64_t fileTime, const std::vector<K7Messwert>& samples) const;

  mutable std::recursive_mutex m_lock;

 private:
  bool FlushSeam(uint64_t fileTime);
  void ReportStatus(int32_t status, uint64_t fileTime);
  void BeginEventRecord(uint8_t partByte, uint8_t programByte, uint64_t fileTime);

  std::array<uint8_t, kHeaderSize> m_header{};
  Record m_record{};
  std::array<uint8_t, kSeamInfoSize> m_seamInfo{};
  bool m_unitClosed = true;
  int32_t m_lastStatus = -1;
  std::array<char, 15> m_signature{};
  bool m_endRequested = false;
  std::vector<K7Messwert> m_values;
  uint32_t m_address = 0;
  uint16_t m_port = 0;
  std::atomic<bool> m_stopped{false};
  uint8_t m_part = 255;
  uint8_t m_group = 255;
  uint8_t m_block = 0;
};
