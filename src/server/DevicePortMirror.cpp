/*
 * Keeps, for each port of a unit, the local subscribers, the queue of log records and a copy of
 * the unit's memory image. OnPush queues records and FlushPortLog delivers them; a record that
 * needs the image stays at the head of the queue while HandleImageBlock fetches the image, one
 * read per answer, and a later flush in state kComplete goes on. A finished image is cached on
 * disk, and changed marks are written back to the unit under a hold. Delivery can remove the last
 * subscriber and clear the port, so callers must check for that. The link's receive lock guards
 * all this state.
 */
#include "server/DevicePortMirror.h"

#include "core/ByteOrder.h"
#include "core/K7Utilities.h"
#include "devicecomm/ArchivePasswords.h"
#include "devicecomm/K7ZipArchive.h"
#include "devicecomm/ParamCache.h"
#include "devicecomm/ParamImage.h"
#include "platform/K7Paths.h"
#include "server/DeviceFrame.h"

#include <algorithm>
#include <cstring>

namespace {

// An image is laid out as banks of 4 pages, each with 32 blocks of 256 bytes. Block 0 of a page is
// its header, which tells the blocks in use.
constexpr size_t kBankBytes = 32768;
constexpr size_t kPageBytes = 8192;
constexpr size_t kBlockBytes = 256;
// Types 32 to 63 select blocks 0 to 31 of the page that the bank byte names.
constexpr uint8_t kTypeBlock0 = 32;
constexpr uint8_t kTypeStatus = 0x18;
constexpr uint8_t kTypeWriteBlock0 = 0xA0;
constexpr uint8_t kHeaderPageBankByte = 8;
constexpr size_t kChangeMarks = 159;  // 16 bytes in block 0 of page 0 of each bank
constexpr size_t kChangeMarkCount = 16;
constexpr size_t kChangeReportFlag = 128;  // bank 0 block 0: bit 1 switches the report on
constexpr size_t kInUseBase = 96;          // + block 1..31, bit 7 = in use
constexpr size_t kNameAt = 129;
constexpr size_t kNameLength = 30;

// Status codes of the image reader's "c" records.
constexpr int32_t kStatusEstablished = 5;
constexpr int32_t kStatusSyncStarted = 10;
constexpr int32_t kStatusSyncProgress = 11;
constexpr int32_t kStatusSyncFinished = 12;

QByteArray TrimmedName(const uint8_t* p, size_t n) {
  QByteArray name(reinterpret_cast<const char*>(p), qsizetype(n));
  const qsizetype zero = name.indexOf('\0');
  if (zero >= 0) name.truncate(zero);
  while (!name.isEmpty() && name.endsWith(' ')) name.chop(1);
  return name;
}

// Offset of a record's time stamp, -1 for kinds the mirror does not deliver.
int TimeOffset(const Pro2LogMessage& r) {
  if (r.isEmpty()) return -1;
  // The offset is given only for a record of exactly the expected length; FlushPortLog drops the
  // others, so it does not write a time stamp into a short record.
  switch (r[0]) {
    case 'a': return r.size() == kPro2AlarmLength ? 5 : -1;
    case 'l': return r.size() == kPro2SeamLength ? 5 : -1;
    case 'c': return r.size() == kPro2StatusLength ? 9 : -1;
    case 'm': return r.size() == kPro2MeasureLength ? 9 : -1;
    case 'n': return r.size() == kPro2DeviceInfoLength ? 38 : -1;
    case 't': return r.size() == kPro2ProgramLength ? 259 : -1;
    default: return -1;
  }
}

}  // namespace

// Returns null for indexes outside the 16 banks. Bank 1, page 2, block 3 lies at 32768 + 16384 +
// 768 = 49920.
uint8_t* ImageBlockPointer(DeviceMirrorImage& image, unsigned bank, unsigned page, unsigned block) {
  if (bank > 15 || page > 3 || block > 31) return nullptr;
  return image.data() + bank * kBankBytes + page * kPageBytes + block * kBlockBytes;
}

bool StoreImageBlock(DeviceMirrorImage& image, unsigned bank, unsigned page, unsigned block,
                     const uint8_t* data) {
  uint8_t* p = ImageBlockPointer(image, bank, page, block);
  if (!p) return false;
  std::memcpy(p, data, kBlockBytes);
  return true;
}

// Compares inclusive byte ranges in block 0 of pages 0 and 1 of bank 0, so those two blocks must
// have been read first. The ranges cover the change marks (159 to 174) and the time stamp written
// at 8351, but leave out byte 128, so another change report flag alone does not make a cache
// stale.
bool CompareImageIdentity(const DeviceMirrorImage& image, const DeviceMirrorImage& cached) {
  static constexpr std::pair<size_t, size_t> kRanges[] = {
      {7, 7},       {96, 96},     {97, 127},    {129, 158},   {159, 174},
      {8195, 8212}, {8225, 8254}, {8255, 8284}, {8285, 8288}, {8289, 8319},
      {8321, 8350}, {8351, 8366}, {8368, 8397}, {8398, 8427}, {8428, 8447}};
  for (const auto& [from, to] : kRanges)
    if (std::memcmp(image.data() + from, cached.data() + from, to - from + 1) != 0) return false;
  return true;
}

bool WriteDeviceImageCache(const DeviceMirrorImage& image, const QString& path) {
  return WriteEncryptedZip(path, QLatin1String(kParamCacheEntryName), image, ParamCachePassword());
}

// A cache that is missing, unreadable or not exactly kDeviceImageSize long gives null, which the
// caller treats as having no cache.
std::unique_ptr<DeviceMirrorImage> ReadDeviceImageCacheFile(const QString& path) {
  const ZipEntryData entry = ReadEncryptedZipEntry(path, ParamCachePassword(), kDeviceImageSize);
  if (entry.status != ZipReadStatus::Ok || size_t(entry.data.size()) != kDeviceImageSize) return nullptr;
  auto image = std::make_unique<DeviceMirrorImage>();
  std::memcpy(image->data(), entry.data.constData(), kDeviceImageSize);
  return image;
}

// Port and COM number are padded with zeros: port 80 becomes 00080 and COM 3 becomes 003.
QString DeviceImageCachePath(uint32_t address, uint16_t port, int com) {
  return k7::DataFolder() + QStringLiteral("/Cache/K7@%1_%2_COM%3.dat")
                                .arg(IpAddressToText(address))
                                .arg(port, 5, 10, QLatin1Char('0'))
                                .arg(com, 3, 10, QLatin1Char('0'));
}

Pro2LogMessage MakeStatusRecord(int32_t code, int32_t value) {
  return MakePro2StatusRecord(code, value, FileTimeNow());
}

Pro2LogMessage MakeUnitInfoRecord(QByteArrayView name, uint16_t firmwareCode, uint32_t version) {
  Pro2LogMessage r(kPro2DeviceInfoLength, 0);
  auto* p = reinterpret_cast<uint8_t*>(r.data());
  p[0] = 'n';
  // At most 30 bytes of the name are copied, so byte 31 stays zero and ends even the longest name.
  std::memcpy(p + 1, name.data(), size_t(std::min<qsizetype>(name.size(), 30)));
  PutU16(p + 32, firmwareCode);
  PutU32(p + 34, version);
  PutU64(p + 38, FileTimeNow());
  return r;
}

// Answers to a read still under way are ignored afterwards, since HandleImageBlock does nothing in
// state kIdle. The subscriber list is left to the caller.
void CDevicePortMirror::ClearDevicePort(Port& p) {
  p.state = kIdle;
  p.pushSequence = 0;
  p.queue.clear();
  p.image.reset();
  p.writeBacks.clear();
}

// Byte 10 of the answer tells whether the unit added the subscription, and then its pushes count
// from 0 again. Where the port already has subscribers, the requester joins them whatever that
// byte says, but is listed only once.
bool CDevicePortMirror::OnSubscribed(int port, uint16_t requester, const uint8_t* answer) {
  Port& p = m_ports[size_t(port)];
  bool added = answer[10] != 0;
  if (added) p.pushSequence = 0;
  if (!p.subscribers.empty()) added = true;
  if (added && std::find(p.subscribers.begin(), p.subscribers.end(), requester) == p.subscribers.end())
    p.subscribers.push_back(requester);
  p.firmwareVersion = GetU32(answer + 6);
  // The info record is only queued here; the next flush sends it to all subscribers of the port,
  // including the earlier ones.
  if (!p.subscribers.empty()) {
    p.queue.push_back(MakeUnitInfoRecord(TrimmedName(answer + 12, kNameLength), GetU16(answer + 4),
                                         p.firmwareVersion));
  }
  return added;
}

// Returns whether the port still has subscribers, and reports separately whether the client was
// one of them. When the last one leaves, queue, image and waiting writes go with it.
bool CDevicePortMirror::Unsubscribe(int port, uint16_t client, bool* found) {
  Port& p = m_ports[size_t(port)];
  const auto it = std::find(p.subscribers.begin(), p.subscribers.end(), client);
  *found = it != p.subscribers.end();
  if (!*found) return !p.subscribers.empty();
  p.subscribers.erase(it);
  if (p.subscribers.empty()) ClearDevicePort(p);
  return !p.subscribers.empty();
}

// Handles one log push. Pushes carry a sequence per port, separate from the link's own, and the
// returned frame acknowledges it in byte 1 under the same op. An empty result means that nothing
// is to be sent, as for a port without subscribers.
QByteArray CDevicePortMirror::OnPush(const QByteArray& frame, bool /*opener*/, int64_t now,
                                     bool* delivered) {
  *delivered = false;
  const auto* f = reinterpret_cast<const uint8_t*>(frame.constData());
  const int port = DevicePortOf(f[3]);
  Port& p = m_ports[size_t(port)];
  if (p.subscribers.empty() || f[0] > kDeviceSequenceMask) return {};
  QByteArray ack(kDevShortSize, 0);
  ack[1] = char(f[0]);
  ack[2] = char(kDeviceRequestBit);
  ack[3] = char(f[3]);
  SealDeviceFrame(ack);
  if (f[0] != p.pushSequence) {
    // A repeat (its acknowledgement was lost) is acknowledged again. A push ahead of the
    // expected one is not: acknowledging it would tell the unit that the missing one arrived.
    const int behind = (p.pushSequence - f[0]) & kDeviceSequenceMask;
    return behind >= 1 && behind <= 32 ? ack : QByteArray();
  }
  bool changed = false;
  for (Pro2LogMessage& r : ParseDeviceLogFrame(frame, FileTimeNow(), &changed)) {
    // When the queue is full the oldest record gives way, so a long image read costs old records
    // rather than new ones.
    if (p.queue.size() >= kMaxQueuedRecords) p.queue.pop_front();
    p.queue.push_back(std::move(r));
  }
  if (changed) {
    // The unit's memory no longer matches the copy. Leaving the reading state makes late block
    // answers count for nothing, and kChanged lets the next flush deliver the waiting records
    // without starting another read.
    p.image.reset();
    if (p.state != kIdle) p.state = kChanged;
  }
  // The sequence moves on before the flush, because a flush that loses the last subscriber clears
  // the port and sets the sequence back to 0.
  p.pushSequence = uint8_t((p.pushSequence + 1) & kDeviceSequenceMask);
  *delivered = true;
  FlushPortLog(port, now);
  return ack;
}

// A subscriber that cannot be reached is removed. False means that the last one is gone and the
// port was cleared, so the caller must not use its image or queue entries any more.
bool CDevicePortMirror::SendPortRecord(int port, const Pro2LogMessage& record) {
  Port& p = m_ports[size_t(port)];
  std::erase_if(p.subscribers, [&](uint16_t s) { return !m_host->SendRecordTo(s, port + 1, record); });
  if (p.subscribers.empty()) {
    ClearDevicePort(p);
    return false;
  }
  return true;
}

// Delivers the queue in order and returns false once no subscriber is left. True does not mean
// that the queue is empty: its head may be waiting for an image.
bool CDevicePortMirror::FlushPortLog(int port, int64_t now) {
  Port& p = m_ports[size_t(port)];
  if (p.subscribers.empty()) return false;
  bool renew = false, suppress = false;
  // After a finished read, the records that waited get the current time as they go out. After a
  // change, they go out once without asking for an image.
  if (p.state == kComplete) {
    p.state = kIdle;
    renew = true;
  } else if (p.state == kChanged) {
    p.state = kIdle;
    suppress = true;
  } else if (p.state != kIdle) {
    return true;  // an image read runs: the records wait
  }
  while (!p.queue.empty()) {
    const Pro2LogMessage& head = p.queue.front();
    const int at = TimeOffset(head);
    if (at < 0) {
      p.queue.pop_front();
      continue;
    }
    // Read through the const queue element only: nothing here may detach a copy of it, and
    // the fields that matter after pop_front are taken out first.
    const auto* b = reinterpret_cast<const uint8_t*>(head.constData());
    const char kind = char(b[0]);
    const bool seamStart = kind == 'l' && (b[3] == 1 || b[3] == 2);
    const bool needsImage = seamStart || kind == 'm' || (kind == 'c' && GetU32(b + 1) == uint32_t(kStatusEstablished));
    // The record stays in the queue when a read starts, so the records behind it cannot overtake
    // it.
    if (needsImage && !suppress && !RequestDeviceImage(port, now)) return true;
    const uint8_t where = b[1], bankByte = b[2];
    // The record is moved out before it is sent, because a failed delivery can clear the queue.
    Pro2LogMessage r = std::move(p.queue.front());
    p.queue.pop_front();
    const uint64_t stamp = FileTimeNow();
    if (renew) PutU64(reinterpret_cast<uint8_t*>(r.data()) + at, stamp);
    if (seamStart && p.image) {
      // With where 70 and bank byte 48 this gives bank 3, page 2, block 6, and the program record
      // below carries 3 * 4 + 2 = 14 and 6. It goes out ahead of the seam record it belongs to.
      const unsigned bank = bankByte / 16, page = where / 32, block = where % 32;
      if (const uint8_t* src = ImageBlockPointer(*p.image, bank, page, block)) {
        Pro2LogMessage t(kPro2ProgramLength, 0);
        auto* tp = reinterpret_cast<uint8_t*>(t.data());
        tp[0] = 't';
        tp[1] = uint8_t(bank * 4 + page);
        tp[2] = uint8_t(block);
        std::memcpy(tp + 3, src, kBlockBytes);
        PutU64(tp + 259, stamp);
        if (!SendPortRecord(port, t)) return false;
      }
    }
    if (!SendPortRecord(port, r)) return false;
  }
  return true;
}

// With sixteen banks, bank 3 page 2 is 64 + 12 + 2 = 78; with a single bank the byte is just the
// page. HandleImageBlock reverses this.
uint8_t CDevicePortMirror::BankByte(const Port& p, unsigned bank, unsigned page) const {
  return p.sixteenBanks ? uint8_t(64 + 4 * bank + page) : uint8_t(page);
}

bool CDevicePortMirror::ReadRaw(int port, uint8_t bankByte, uint8_t type, int64_t now) {
  QByteArray f = NewDeviceFrame(uint8_t(kDevReadBlock + port), kDevReadRequestSize, true);
  f[6] = char(bankByte);
  f[7] = char(type);
  // The time-out runs from the request, so a read that was never queued or never answered is found
  // by CheckTimeouts in the same way.
  m_ports[size_t(port)].lastImageAnswer = now;
  return m_host->QueueMirrorFrame(std::move(f));
}

bool CDevicePortMirror::ReadBlock(int port, unsigned bank, unsigned page, unsigned block, int64_t now) {
  return ReadRaw(port, BankByte(m_ports[size_t(port)], bank, page), uint8_t(kTypeBlock0 + block), now);
}

bool CDevicePortMirror::RequestDeviceImage(int port, int64_t now) {
  Port& p = m_ports[size_t(port)];
  if (p.image) return true;
  // The first read uses bank byte 0, because only the answer tells whether the unit has sixteen
  // banks.
  ReadRaw(port, 0, kTypeBlock0, now);
  p.state = kReading;
  return false;
}

void CDevicePortMirror::SendStatus(int port, int32_t code, int32_t value) {
  SendPortRecord(port, MakeStatusRecord(code, value));
}

// Takes one block answer and asks for the next block. The order is block 0 of every page, then the
// blocks in use, the header page and the status block, which completes the image. Answers outside
// a read are ignored.
void CDevicePortMirror::HandleImageBlock(const uint8_t* a, int64_t now) {
  const int port = DevicePortOf(a[3]);
  Port& p = m_ports[size_t(port)];
  if (p.state != kReading && p.state != kReadingOther) return;
  if (p.state == kReadingOther && !p.image) {
    p.state = kIdle;
    return;
  }
  if (a[264] != 0) return;  // the unit could not read the block: the time-out starts anew
  p.lastImageAnswer = now;
  p.sixteenBanks = (a[265] & 1) != 0;
  const uint8_t b = a[6], type = a[7];
  const uint8_t* data = a + 8;
  // Must be asked after sending a status and before using the image: the send may have removed the
  // last subscriber, and the image with it.
  auto alive = [&] { return !p.subscribers.empty(); };

  if (type == kTypeStatus) {
    SendStatus(port, kStatusSyncFinished, 0);
    if (!alive()) return;
    if (!p.image) p.image = std::make_unique<DeviceMirrorImage>();
    DeviceMirrorImage& img = *p.image;
    std::memcpy(img.data() + kDeviceImageStatus, data, kBlockBytes);
    const uint8_t* bank0 = img.data();
    if (!SendPortRecord(port, MakeUnitInfoRecord(TrimmedName(bank0 + kNameAt, kNameLength),
                                                 uint16_t(img[kDeviceImageStatus + StatusField::kFirmwareCode] + 500),
                                                 p.firmwareVersion)))
      return;
    const unsigned banks = p.sixteenBanks ? 16 : 1;
    for (unsigned bank = 0; bank < banks; ++bank) {
      uint8_t* h = ImageBlockPointer(img, bank, 0, 0);
      // Marks that are not all zero are cleared in the copy and in the unit, and the time goes
      // into page 1 of bank 0. CompareImageIdentity checks both places, so a later match needs the
      // unit to have taken these writes. It is done before FinishImage so that the cache holds the
      // same bytes.
      if (std::all_of(h + kChangeMarks, h + kChangeMarks + kChangeMarkCount, [](uint8_t v) { return v == 0; }))
        continue;
      std::memset(h + kChangeMarks, 0, kChangeMarkCount);
      QueueWriteBack(port, p.sixteenBanks ? uint8_t(64 + 4 * bank) : 0, h, now);
      uint8_t* synced = ImageBlockPointer(img, 0, 1, 0);
      PutU32(synced + kChangeMarks, GetPackedDateTime());
      QueueWriteBack(port, p.sixteenBanks ? 65 : 1, synced, now);
    }
    FinishImage(port);
    return;
  }
  if (type < kTypeBlock0 || type > kTypeBlock0 + 31) return;
  const unsigned block = type - kTypeBlock0;
  unsigned bank = 0, page = b;
  // Bank byte 78 gives bank 78 / 4 - 16 = 3 and page 78 % 4 = 2. Lower values are plain page
  // numbers.
  if (b >= 64) {
    bank = unsigned((b / 4) - 16) & 63;
    page = b % 4;
  }
  // This test has to come before the range check, which would reject the header page as page 8.
  if (type == kTypeBlock0 && b == kHeaderPageBankByte) {
    SendStatus(port, kStatusSyncProgress, 100);
    if (!alive()) return;
    if (!p.image) p.image = std::make_unique<DeviceMirrorImage>();
    std::memcpy(p.image->data() + kDeviceImageHeaderPage, data, kBlockBytes);
    PutU32(p.image->data() + kDeviceImageHeaderFlag, 1);
    ReadRaw(port, 0, kTypeStatus, now);
    return;
  }
  if (page > 3 || bank > 15) return;  // outside the image: the unit's indexes are not trusted
  // The comparison must come before StoreImageBlock overwrites the cached block. For bank 3, page
  // 2, block 6 the event word has 70 in its low byte, 48 in the next and 7 in the third.
  if (block != 0 && p.state == kReadingOther && p.image &&
      ((*p.image)[kChangeReportFlag] & 0x02) != 0) {
    const uint8_t* old = ImageBlockPointer(*p.image, bank, page, block);
    if (IsPartBlockChanged(std::span<const uint8_t, 256>(data, 256), std::span<const uint8_t, 256>(old, 256))) {
      const uint32_t word = uint32_t(page * 32 + block) | (uint32_t(bank * 16) << 8) | (7u << 16);
      if (!SendPortRecord(port, MakePro2EventRecord('l', word, FileTimeNow()))) return;
    }
  }
  if (!p.image) p.image = std::make_unique<DeviceMirrorImage>();
  StoreImageBlock(*p.image, bank, page, block, data);
  if (block != 0) {
    NextUsedBlock(port, bank, page, block, false, now);
    return;
  }
  // All page headers are read before any other block, since NextUsedBlock looks for the blocks in
  // use there.
  switch (page) {
    case 0:
      if (bank == 0) SendStatus(port, kStatusSyncStarted, 0);
      if (alive()) ReadBlock(port, bank, 1, 0, now);
      return;
    case 1: {
      SendStatus(port, kStatusSyncProgress, 1);
      if (!alive()) return;
      if (bank == 0) {
        // Pages 0 and 1 are now there, which is all the comparison needs. An identical cache ends
        // the read here; a different one supplies old blocks to compare the unit's blocks with.
        const int r = ReadDeviceImageCache(port);
        if (r == 2) {
          SendStatus(port, kStatusSyncFinished, 0);
          p.state = kComplete;
          SendStatus(port, kStatusEstablished, 0);
          return;
        }
        if (r == 1) p.state = kReadingOther;
      }
      SendStatus(port, kStatusSyncProgress, 2);
      if (alive()) ReadBlock(port, bank, 2, 0, now);
      return;
    }
    case 2:
      SendStatus(port, kStatusSyncProgress, 3);
      if (alive()) ReadBlock(port, bank, 3, 0, now);
      return;
    default:
      if (p.sixteenBanks && bank < 15) {
        SendStatus(port, kStatusSyncProgress, 1);
        if (alive()) ReadBlock(port, bank + 1, 0, 0, now);
        return;
      }
      NextUsedBlock(port, bank, page, block, true, now);
      return;
  }
}

// Reads the first block in use behind the given one, counting 31 blocks per page and 124 per bank:
// bank 0, page 1, block 5 is number 36. It needs an image with all page headers loaded.
void CDevicePortMirror::NextUsedBlock(int port, unsigned bank, unsigned page, unsigned block,
                                      bool fromStart, int64_t now) {
  Port& p = m_ports[size_t(port)];
  const unsigned banks = p.sixteenBanks ? 16 : 1;
  const unsigned start = fromStart ? 0 : bank * 124 + page * 31 + block;
  unsigned counter = 0, at = 0;
  bool found = false;
  unsigned fb = 0, fp = 0, fk = 0;
  for (unsigned bk = 0; bk < banks; ++bk) {
    for (unsigned pg = 0; pg < 4; ++pg) {
      const uint8_t* head = ImageBlockPointer(*p.image, bk, pg, 0);
      for (unsigned bl = 1; bl < 32; ++bl) {
        // Every block counts once and a used one twice. The loops go on after the hit because the
        // progress needs the total: 124 blocks with 20 in use make 144, and a hit at 2 shows 4 +
        // 190 / 144 = 5 percent.
        ++counter;
        if (!(head[kInUseBase + bl] & 0x80)) continue;
        ++counter;
        if (!found && bk * 124 + pg * 31 + bl > start) {
          found = true;
          at = counter;
          fb = bk;
          fp = pg;
          fk = bl;
        }
      }
    }
  }
  if (!found) {
    ReadRaw(port, kHeaderPageBankByte, kTypeBlock0, now);
    return;
  }
  SendStatus(port, kStatusSyncProgress, int32_t(4 + 95 * at / counter));
  if (!p.subscribers.empty()) ReadBlock(port, fb, fp, fk, now);
}

void CDevicePortMirror::FinishImage(int port) {
  Port& p = m_ports[size_t(port)];
  WriteDeviceImageCache(*p.image, m_host->CachePath(port + 1));  // a cache that fails is no loss
  // Set before the status goes out, because sending it may clear the port to kIdle, and that must
  // not be overwritten.
  p.state = kComplete;
  SendStatus(port, kStatusEstablished, 0);
}

// Returns 0 without a usable cache, 2 when the cache was taken as the image and 1 when only its
// blocks were taken for comparison.
int CDevicePortMirror::ReadDeviceImageCache(int port) {
  Port& p = m_ports[size_t(port)];
  std::unique_ptr<DeviceMirrorImage> cached = ReadDeviceImageCacheFile(m_host->CachePath(port + 1));
  if (!cached) return 0;
  // The marks count as zero in the cache, so a unit with marks set in bank 0 does not match and is
  // read in full.
  for (unsigned bank = 0; bank < 16; ++bank)
    std::memset(ImageBlockPointer(*cached, bank, 0, 0) + kChangeMarks, 0, kChangeMarkCount);
  if (!p.image || CompareImageIdentity(*p.image, *cached)) {
    p.image = std::move(cached);
    return 2;
  }
  // Blocks 1 to 31 of each page come from the cache, while block 0 stays as the unit sent it,
  // because it decides which blocks are read next.
  for (unsigned bank = 0; bank < 16; ++bank)
    for (unsigned page = 0; page < 4; ++page)
      std::memcpy(ImageBlockPointer(*p.image, bank, page, 1), ImageBlockPointer(*cached, bank, page, 1),
                  31 * kBlockBytes);
  return 1;
}

// Keeps the block until the unit grants the hold. One frame waits per bank byte, so a later
// version of the same block replaces the earlier one.
void CDevicePortMirror::QueueWriteBack(int port, uint8_t bankByte, const uint8_t* block, int64_t now) {
  QByteArray f = NewDeviceFrame(uint8_t(kDevWriteBlock + port), kDevWriteRequestSize, true);
  f[4] = char(123);
  f[5] = 0;
  f[6] = char(bankByte);
  f[7] = char(kTypeWriteBlock0);
  std::memcpy(f.data() + 8, block, kBlockBytes);
  std::vector<QByteArray>& waiting = m_ports[size_t(port)].writeBacks;
  const auto same = std::find_if(waiting.begin(), waiting.end(), [&](const QByteArray& w) { return w[6] == f[6]; });
  if (same != waiting.end())
    *same = std::move(f);
  else
    waiting.push_back(std::move(f));
  // One hold request serves the writes of all ports. If it could not be queued, m_holdAsked stays
  // false and the next write-back asks again.
  if (m_holdAsked) return;
  // The unit takes writes only from its holder: the mirror holds it for its writes.
  QByteArray hold = NewDeviceFrame(kDevHold, kDevHoldRequestSize, true);
  hold[4] = 2;
  const QByteArray name = m_host->HolderName().left(63);
  std::memcpy(hold.data() + 6, name.constData(), size_t(name.size()));
  m_holdAsked = m_host->QueueMirrorFrame(std::move(hold));
  m_holdAskedAt = now;
}

void CDevicePortMirror::OnHoldAnswer(bool granted) {
  if (!m_holdAsked) {
    // A grant that comes after its time-out: the unit is not left held by this PC.
    if (granted) m_host->QueueMirrorFrame(NewDeviceFrame(kDevRelease, kDevShortSize, true));
    return;
  }
  // A grant sends the waiting writes of all ports and then the release, in that order. A refusal
  // discards them, and the marks stay set in the unit.
  m_holdAsked = false;
  for (Port& p : m_ports) {
    if (granted)
      for (QByteArray& f : p.writeBacks) m_host->QueueMirrorFrame(std::move(f));
    p.writeBacks.clear();
  }
  if (granted) m_host->QueueMirrorFrame(NewDeviceFrame(kDevRelease, kDevShortSize, true));
}

void CDevicePortMirror::CheckTimeouts(int64_t now) {
  if (m_holdAsked && now - m_holdAskedAt > m_imageTimeoutMs) {
    // The hold request or its answer was lost (the link gives a frame up after its resends).
    OnHoldAnswer(false);
  }
  for (size_t i = 0; i < m_ports.size(); ++i) {
    Port& p = m_ports[i];
    if ((p.state != kReading && p.state != kReadingOther) || now - p.lastImageAnswer <= m_imageTimeoutMs)
      continue;
    // The read was lost (dropped after its resends): start it again with the next record.
    p.image.reset();
    // The state has to be idle before the flush, which would otherwise return at once as if the
    // read were still running.
    p.state = kIdle;
    FlushPortLog(int(i), now);
  }
}
