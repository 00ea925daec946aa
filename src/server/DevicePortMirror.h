#pragma once
// The mirror of a network unit's 16 ports: who subscribed to each port's live log, the records
// waiting for them, and a copy of the port controller's parameter memory (a device image of
// 524,804 bytes) read block by block over the link and kept in a per-unit cache archive. The
// mirror adds program information to seam events and reports changed parts, as the parameter
// cache does for this PC's own ports.
//
// Image layout: bank 0..15 x 32,768 + page 0..3 x 8,192 + block 0..31 x 256; then the header
// page (bank byte 8) at 524,288, a u32 = 1 at 524,544 once it was read, and the status block
// at 524,548.
//
// Threads: one object per link, used only on the link's own thread.
#include "devicecomm/Pro2LogMessage.h"

#include <QByteArray>
#include <QString>

#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

constexpr size_t kDeviceImageSize = 524804;
constexpr size_t kDeviceImageHeaderPage = 524288;
constexpr size_t kDeviceImageHeaderFlag = 524544;
constexpr size_t kDeviceImageStatus = 524548;
using DeviceMirrorImage = std::array<uint8_t, kDeviceImageSize>;

// What the mirror needs of its link.
class IDeviceMirrorHost {
 public:
  virtual ~IDeviceMirrorHost() = default;
  // Queues a request of the mirror itself (its answer comes back to the mirror).
  virtual bool QueueMirrorFrame(QByteArray frame) = 0;
  // Delivers a record to one subscriber; false when that process is gone.
  virtual bool SendRecordTo(uint16_t client, int com, const Pro2LogMessage& record) = 0;
  // The cache file of port COM of this unit.
  virtual QString CachePath(int com) const = 0;
  // This PC's name, for the hold the mirror takes before it writes to a unit.
  virtual QByteArray HolderName() const = 0;
};

// The block of an image, or null when bank > 15, page > 3 or block > 31.
uint8_t* ImageBlockPointer(DeviceMirrorImage& image, unsigned bank, unsigned page, unsigned block);
bool StoreImageBlock(DeviceMirrorImage& image, unsigned bank, unsigned page, unsigned block,
                     const uint8_t* data);
// The identity test of the parameter cache over the head of bank 0.
bool CompareImageIdentity(const DeviceMirrorImage& image, const DeviceMirrorImage& cached);
// Cache archive: one encrypted entry "K7p.dat" with the whole image, written through a
// temporary file and renamed.
bool WriteDeviceImageCache(const DeviceMirrorImage& image, const QString& path);
std::unique_ptr<DeviceMirrorImage> ReadDeviceImageCacheFile(const QString& path);
// <data folder>/Cache/K7@<address>_<port, 5 digits>_COM<COM, 3 digits>.dat
QString DeviceImageCachePath(uint32_t address, uint16_t port, int com);

Pro2LogMessage MakeStatusRecord(int32_t code, int32_t value);
Pro2LogMessage MakeUnitInfoRecord(QByteArrayView name, uint16_t firmwareCode, uint32_t version);

class CDevicePortMirror {
 public:
  enum State : uint8_t {
    kIdle = 0,
    kReading = 1,
    kReadingOther = 2,  // against the cache of another controller
    kChanged = 254,     // the parameters changed; the image was dropped
    kComplete = 255,
  };
  // Records a port keeps for its subscribers while the image is read.
  static constexpr size_t kMaxQueuedRecords = 4096;

  struct Port {
    uint8_t state = kIdle;
    std::deque<Pro2LogMessage> queue;
    std::vector<uint16_t> subscribers;
    uint8_t pushSequence = 0;
    std::unique_ptr<DeviceMirrorImage> image;
    uint32_t firmwareVersion = 0;
    bool sixteenBanks = false;
    int64_t lastImageAnswer = 0;
    // Block writes waiting for the unit's hold: at most one per bank byte (a newer write of
    // the same block replaces the older), so at most 17 per port however often it is read.
    std::vector<QByteArray> writeBacks;
  };

  explicit CDevicePortMirror(IDeviceMirrorHost* host, int64_t imageTimeoutMs = 10000)
      : m_host(host), m_imageTimeoutMs(imageTimeoutMs) {}

  const Port& PortRecord(int port) const { return m_ports[size_t(port)]; }
  bool HasSubscribers(int port) const { return !m_ports[size_t(port)].subscribers.empty(); }
  // The unit's ADDPRO2LOG answer (43 bytes) for `requester`; true when it counts as added.
  bool OnSubscribed(int port, uint16_t requester, const uint8_t* answer);
  // Ends a subscription. *found: the client was a subscriber; returns true when others remain.
  bool Unsubscribe(int port, uint16_t client, bool* found);
  // A live-log push (checked). Returns the acknowledgement to send, empty when the port has no
  // subscribers (a push nobody asked for is not acknowledged).
  QByteArray OnPush(const QByteArray& frame, bool opener, int64_t now, bool* delivered);
  bool FlushPortLog(int port, int64_t now);
  bool SendPortRecord(int port, const Pro2LogMessage& record);
  bool RequestDeviceImage(int port, int64_t now);
  // A block-read answer (267 bytes) of a mirror request.
  void HandleImageBlock(const uint8_t* answer, int64_t now);
  // The unit's answer to the mirror's hold (granted or not): the waiting writes go out.
  void OnHoldAnswer(bool granted);
  // Image reads that got no answer for the time-out start again; a hold that got no answer
  // for the time-out counts as refused (its waiting writes are dropped; the next image read
  // queues them again and asks anew).
  void CheckTimeouts(int64_t now);
  static void ClearDevicePort(Port& p);

 private:
  void SendStatus(int port, int32_t code, int32_t value);
  bool ReadBlock(int port, unsigned bank, unsigned page, unsigned block, int64_t now);
  bool ReadRaw(int port, uint8_t bankByte, uint8_t type, int64_t now);
  uint8_t BankByte(const Port& p, unsigned bank, unsigned page) const;
  void NextUsedBlock(int port, unsigned bank, unsigned page, unsigned block, bool fromStart,
                     int64_t now);
  void FinishImage(int port);
  int ReadDeviceImageCache(int port);
  void QueueWriteBack(int port, uint8_t bankByte, const uint8_t* block, int64_t now);

  IDeviceMirrorHost* m_host;
  int64_t m_imageTimeoutMs;
  std::array<Port, 16> m_ports;
  bool m_holdAsked = false;
  int64_t m_holdAskedAt = 0;
};
