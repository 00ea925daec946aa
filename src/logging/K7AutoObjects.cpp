#include "logging/K7AutoObjects.h"

#include "core/CMd5.h"
#include "core/K7Draw.h"
#include "partdata/PartTable.h"
#include "partdata/SchweissDaten.h"

#include <QDBusUnixFileDescriptor>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMutex>

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <mutex>

// Live objects (K7AutoLive.cpp).
std::unique_ptr<CAutoObject> CreateLiveLogObject();
std::unique_ptr<CAutoObject> CreateSvrInfoObject();
std::unique_ptr<CAutoObject> CreateSvrListObject();

namespace {

uint16_t Le16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
uint32_t Le32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }
uint64_t Le64(const uint8_t* p) { return uint64_t(Le32(p)) | uint64_t(Le32(p + 4)) << 32; }

constexpr size_t kRec = pro2log::kRecordSize;
constexpr size_t kInfo = pro2log::kSeamInfoSize;
constexpr size_t kSample = pro2log::kSampleSize;
constexpr size_t kPartRecordAt = 32;  // in a message: record, then the seam info's PartRecord at 16

// Length of a message whose data starts with `record` (16, or 16 + 272 + 8n for seam data);
// 0 when `available` bytes cannot hold it. 64-bit, so no count can wrap the sum.
uint64_t MessageLength(const uint8_t* data, uint64_t available) {
  if (available < kRec) return 0;
  if (data[8] != pro2log::kRecSeamData) return kRec;
  if (available < kRec + kInfo) return 0;
  const uint64_t need = kRec + kInfo + uint64_t(Le32(data + kRec)) * kSample;
  return need <= available ? need : 0;
}

QVariant I2(int v) { return QVariant::fromValue(qint16(v)); }
QVariant I4(int v) { return QVariant::fromValue(qint32(v)); }
QVariant R4(double v) { return QVariant::fromValue(double(float(v))); }

AutoReply False() { return AutoReply::Err(AutoHr::kFalse); }

QDBusObjectPath AdoptOrNull(IAutoContext& ctx, std::unique_ptr<CAutoObject> o, AutoReply* err) {
  QDBusObjectPath p = ctx.Adopt(std::move(o));
  if (p.path().isEmpty()) *err = AutoReply::Err(AutoHr::kLimit, QStringLiteral("too many objects"));
  return p;
}

// The measured-value painter of the views, and the largest picture it may make for a caller.
constexpr uint64_t kMaxValuesBitmapBytes = 256ull << 20;
QMutex g_painterLock;
ValuesBitmapPainter& ValuesPainterSlot() {
  static ValuesBitmapPainter painter;
  return painter;
}
ValuesBitmapPainter ValuesPainter() {
  QMutexLocker l(&g_painterLock);
  return ValuesPainterSlot();
}

// Writes a picture as a .bmp file to a descriptor the caller opened.
bool WriteBmp(const QImage& image, int fd) {
  QByteArray info, pixels;
  if (image.isNull() || !BitmapToDib(image, &info, &pixels)) return false;
  QByteArray header(14, char(0));
  header[0] = 'B';
  header[1] = 'M';
  const uint32_t size = uint32_t(14 + info.size() + pixels.size());
  const uint32_t offset = uint32_t(14 + info.size());
  for (int i = 0; i < 4; ++i) {
    header[2 + i] = char(size >> (8 * i));
    header[10 + i] = char(offset >> (8 * i));
  }
  const int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (own < 0) return false;
  QFile file;
  if (!file.open(own, QIODevice::WriteOnly, QFileDevice::AutoCloseHandle)) {
    ::close(own);
    return false;
  }
  const bool ok = file.write(header) == header.size() && file.write(info) == info.size() &&
                  file.write(pixels) == pixels.size() && file.flush();
  file.close();
  return ok;
}

// ---- K7LogValue --------------------------------------------------------------------------

class CK7LogValue : public CAutoObject {
 public:
  CK7LogValue() = default;
  CK7LogValue(uint16_t layout, const uint8_t* v, QString from) : m_layout(layout), m_from(std::move(from)) {
    std::memcpy(m_v.data(), v, 8);
  }
  const char* Interface() const override { return "IK7LogValue"; }
  AutoReply Call(const QString& m, const QVariantList&, IAutoContext&) override {
    const uint16_t L = m_layout;
    auto bit = [L](int n) { return (L >> n) & 1; };
    const auto& b = m_v;
    auto flag = [&b](int n) { return I4((b[7] >> n) & 1); };
    QVariant v;
    if (m == u"AlarmShown") v = flag(2);
    else if (m == u"RoraZaze") v = R4(bit(10) ? b[5] / 5.0 : 0);
    else if (m == u"CoolingWaterOk") v = flag(6);
    else if (m == u"Energy") v = R4(k7auto::Energy(L, m_v));
    else if (m == u"From") v = m_from;
    else if (m == u"Group") v = I2(b[7] & 3);
    else if (m == u"HasAngleInterface") v = I4(bit(11));
    else if (m == u"HasRoraZaze") v = I4(bit(10));
    else if (m == u"HasEnergy") v = I4(bit(13));
    else if (m == u"HasZoduDaz") v = I4(bit(12));
    else if (m == u"HasMotor1") v = I4(bit(8));
    else if (m == u"HasMotor2") v = I4(bit(9));
    else if (m == u"HasRobotSpeed") v = I4(bit(13));
    else if (m == u"Motor1Current") v = R4(bit(8) ? b[0] / 10.0 : 0);
    else if (m == u"Motor2Current") v = R4(bit(9) ? b[5] / 10.0 : 0);
    else if (m == u"PartNumber") v = I2(b[4] >> 3);
    else if (m == u"Program") v = I2(b[4] & 7);
    else if (m == u"ReadyToGo") v = flag(3);
    else if (m == u"RobotSpeed") v = R4(bit(13) ? b[2] / 50.0 : 0);
    else if (m == u"RotationAngle") v = I4(bit(11) ? b[2] * 2 : 0);
    else if (m == u"SafetyGasOk") v = flag(7);
    else if (m == u"SampleInterval") v = R4((L & 0xFF) / 50.0);
    else if (m == u"WeldingCurrent") v = I4(bit(9) ? b[1] * 4 : b[1] * 2);
    else if (m == u"WeldingVoltage") v = R4(b[6] / 5.0);
    else if (m == u"WIGBurnerDistance") v = R4(bit(12) ? (int(b[5]) - 100) / 10.0 : 0);
    else if (m == u"WireFeed1") v = R4(bit(8) ? b[3] / 10.0 : 0);
    else if (m == u"WireFeed2") v = R4(bit(9) ? (bit(13) ? b[3] : b[2]) / 10.0 : 0);
    else if (m == u"WireFeedRunning") v = flag(4);
    else if (m == u"WireOk") v = flag(5);
    else if (m == u"SeamNumber") v = I2((b[7] & 3) * 31 + (b[4] >> 3));
    else return AutoReply::Err(AutoHr::kNotImplemented);
    return AutoReply::Ok({v});
  }

 private:
  uint16_t m_layout = 0;
  std::array<uint8_t, 8> m_v{};
  QString m_from;
};

// ---- K7LogValues -------------------------------------------------------------------------

class CK7LogValues : public CAutoObject {
 public:
  CK7LogValues() = default;
  // `block`: the seam info and its n samples, whole (checked by the maker).
  CK7LogValues(QByteArray block, QString from) : m_block(std::move(block)), m_from(std::move(from)) {}
  const char* Interface() const override { return "IK7LogValues"; }
  AutoReply Call(const QString& m, const QVariantList& args, IAutoContext& ctx) override {
    if (m_block.isEmpty()) return False();
    const auto* p = reinterpret_cast<const uint8_t*>(m_block.constData());
    const uint32_t n = Le32(p);
    const uint16_t L = Le16(p + 4);
    auto bit = [L](int k) { return I4((L >> k) & 1); };
    if (m == u"Count") return AutoReply::Ok({I4(int(n))});
    if (m == u"From") return AutoReply::Ok({m_from});
    if (m == u"HasAngleInterface") return AutoReply::Ok({bit(11)});
    if (m == u"HasRoraZaze") return AutoReply::Ok({bit(10)});
    if (m == u"HasEnergy") return AutoReply::Ok({bit(13)});
    if (m == u"HasZoduDaz") return AutoReply::Ok({bit(12)});
    if (m == u"HasMotor1") return AutoReply::Ok({bit(8)});
    if (m == u"HasMotor2") return AutoReply::Ok({bit(9)});
    if (m == u"HasRobotSpeed") return AutoReply::Ok({bit(13)});
    if (m == u"SampleInterval") return AutoReply::Ok({R4((L & 0xFF) / 50.0)});
    if (m == u"LogValue") {
      const int i = args.value(0).toInt();
      if (i < 0 || uint32_t(i) >= n) return AutoReply::Err(AutoHr::kInvalidArg);
      AutoReply err;
      auto path = AdoptOrNull(ctx, std::make_unique<CK7LogValue>(L, p + kInfo + size_t(i) * kSample, m_from), &err);
      return path.path().isEmpty() ? err : AutoReply::Ok({QVariant::fromValue(path)});
    }
    return AutoReply::Err(AutoHr::kNotImplemented);
  }
  // Counts the copied samples against the caller's memory.
  bool Charge(uid_t uid) { return m_charge.Take(uid, size_t(m_block.size())); }

 private:
  QByteArray m_block;
  QString m_from;
  k7auto::CMemoryCharge m_charge;
};

// ---- K7LogMsg ----------------------------------------------------------------------------

class CK7LogMsg : public CAutoObject {
 public:
  CK7LogMsg() = default;
  const char* Interface() const override { return "IK7LogMsg"; }

  // Takes the message data; false (and nothing changed) when the bytes do not hold the whole
  // message their record announces. Extra bytes after it are dropped.
  bool SetData(const QByteArray& bytes, QString from) {
    const uint64_t len = MessageLength(reinterpret_cast<const uint8_t*>(bytes.constData()), uint64_t(bytes.size()));
    if (len == 0) return false;
    m_data = bytes.left(qsizetype(len));
    m_from = std::move(from);
    return true;
  }

  AutoReply Call(const QString& m, const QVariantList& args, IAutoContext& ctx) override {
    if (m == u"From") return AutoReply::Ok({m_from});
    if (m == u"SetData") return PutData(args.value(0).toString());
    if (!m_data) return False();
    const auto* r = reinterpret_cast<const uint8_t*>(m_data->constData());
    const bool seam = r[8] == pro2log::kRecSeamData;
    if (m == u"Alarm") return AutoReply::Ok({I2(r[12])});
    if (m == u"ComPort") return AutoReply::Ok({I2(r[15])});
    if (m == u"Group") return AutoReply::Ok({I2(r[9])});
    if (m == u"Info") return AutoReply::Ok({I2(r[13])});
    if (m == u"Part") return AutoReply::Ok({I2(r[10])});
    if (m == u"Program") return AutoReply::Ok({I2(r[11])});
    if (m == u"Type") return AutoReply::Ok({I2(r[8])});
    if (m == u"Seam") return AutoReply::Ok({I2(r[9] * 31 + r[10])});
    if (m == u"Date") {
      auto d = k7auto::FileTimeToDate(Le64(r));
      return d ? AutoReply::Ok({*d}) : False();
    }
    if (m == u"Data") {
      QByteArray block(reinterpret_cast<const char*>(m_from.utf16()), (m_from.size() + 1) * 2);
      block.append(*m_data);
      return AutoReply::Ok({k7auto::EncodeBlock(block)});
    }
    if (!seam) return False();
    if (m == u"Values") {
      AutoReply err;
      auto values = std::make_unique<CK7LogValues>(m_data->mid(kRec), m_from);
      if (!values->Charge(ctx.CallerUid()))
        return AutoReply::Err(AutoHr::kLimit, QStringLiteral("too much memory in log messages"));
      auto path = AdoptOrNull(ctx, std::move(values), &err);
      return path.path().isEmpty() ? err : AutoReply::Ok({QVariant::fromValue(path)});
    }
    if (m == u"K7PartData") return AutoReply::Ok({k7auto::EncodeBlock(m_data->mid(kPartRecordAt, 256))});
    if (m == u"K7PartAsHTMLTable") {
      PartModel pm(*m_data);
      pm.table.GetBitmapSize();
      return AutoReply::Ok({pm.table.ExportHtml()});
    }
    if (m == u"SaveK7PartBitmap") {
      PartModel pm(*m_data);
      const int fd = args.value(0).value<QDBusUnixFileDescriptor>().fileDescriptor();
      return WriteBmp(pm.table.CreateBitmap(120), fd) ? AutoReply::Ok() : False();
    }
    if (m == u"SaveValuesBitmap") {
      const uint32_t n = Le32(r + kRec);
      if (n == 0) return False();
      ValuesBitmapPainter paint = ValuesPainter();
      if (!paint) return AutoReply::Err(AutoHr::kNotImplemented, QStringLiteral("no value diagrams in this build"));
      // The picture is at least 3 pixels per sample wide: a seam long enough to make it
      // larger than the bound is refused rather than allowed to take the server's memory.
      if (uint64_t(n) * 3 * 1024 * 4 > kMaxValuesBitmapBytes)
        return AutoReply::Err(AutoHr::kFalse, QStringLiteral("seam too long for a picture"));
      // The seam block: the record's time, part and group, then the seam info's part record,
      // count and values.
      QByteArray block;
      try {
        block.resize(qsizetype(270 + size_t(n) * kSample));
      } catch (const std::bad_alloc&) {
        return AutoReply::Err(AutoHr::kFail);
      }
      auto* b = reinterpret_cast<uint8_t*>(block.data());
      std::memcpy(b, r, 8);
      b[8] = r[10];
      b[9] = r[9];
      std::memcpy(b + 10, r + kPartRecordAt, 256);
      std::memcpy(b + 266, r + kRec, 4);
      std::memcpy(b + 270, r + kRec + kInfo, size_t(n) * kSample);
      int own = -1;
      const int fd = args.value(0).value<QDBusUnixFileDescriptor>().fileDescriptor();
      if (fd < 0 || (own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0)) < 0) return False();
      // Drawing a long seam takes a while: it runs on the module's pool.
      return AutoReply::Later([paint, block, own](const std::atomic<bool>&) -> AutoFinish {
        const QImage image = paint(reinterpret_cast<const uint8_t*>(block.constData()), size_t(block.size()), 120);
        const bool ok = WriteBmp(image, own);
        ::close(own);
        return [ok](CAutoObject&, IAutoContext&) { return ok ? AutoReply::Ok() : False(); };
      });
    }
    return AutoReply::Err(AutoHr::kNotImplemented);
  }

 private:
  struct PartModel {
    explicit PartModel(const QByteArray& msg) : table(&model) {
      std::array<uint8_t, 256> rec{};
      std::memcpy(rec.data(), msg.constData() + kPartRecordAt, rec.size());
      model.SetPart(rec.data());
    }
    SchweissDaten model;
    CPartTable table;
  };

  AutoReply PutData(const QString& text) {
    auto block = k7auto::DecodeBlock(text);
    if (!block) return AutoReply::Err(AutoHr::kInvalidArg);
    // The origin text: UTF-16 up to its zero unit.
    qsizetype end = -1;
    for (qsizetype i = 0; i + 1 < block->size(); i += 2) {
      if ((*block)[i] == 0 && (*block)[i + 1] == 0) {
        end = i;
        break;
      }
    }
    if (end < 0) return AutoReply::Err(AutoHr::kInvalidArg);
    const QString from = QString::fromUtf16(reinterpret_cast<const char16_t*>(block->constData()), end / 2);
    if (!SetData(block->mid(end + 2), from)) return AutoReply::Err(AutoHr::kInvalidArg);
    return AutoReply::Ok();
  }

  std::optional<QByteArray> m_data;
  QString m_from;
  k7auto::CMemoryCharge m_charge;

 public:
  // Counts the message's bytes against the caller's memory (messages read from files).
  bool Charge(uid_t uid) { return m_charge.Take(uid, m_data ? size_t(m_data->size()) : 0); }
};

// ---- K7Log -------------------------------------------------------------------------------

// The index of a log file: the offset of every kStride-th message, so that its memory is at
// most 4 bytes per kStride x 16 bytes of file (1/1024 of the file; 4 MiB for the largest file
// that u32 offsets reach), and a message is found by walking at most kStride - 1 others.
struct LogIndex {
  static constexpr size_t kStride = 256;
  pro2log::Header header{};
  std::vector<uint32_t> checkpoints;
  uint64_t count = 0;
  size_t Bytes() const { return checkpoints.capacity() * sizeof(uint32_t); }
};

// Reads the record (and seam info) at `offset`; the offset after the message, 0 when the file
// does not hold it whole.
uint64_t NextMessage(QFile& f, uint64_t offset, uint64_t size) {
  uint8_t rec[kRec + kInfo];
  if (!f.seek(qint64(offset)) || f.read(reinterpret_cast<char*>(rec), kRec) != qint64(kRec)) return 0;
  if (rec[8] != pro2log::kRecSeamData) return offset + kRec;
  if (f.read(reinterpret_cast<char*>(rec + kRec), kInfo) != qint64(kInfo)) return 0;
  const uint64_t next = offset + kRec + kInfo + uint64_t(Le32(rec + kRec)) * kSample;
  return next <= size ? next : 0;
}

// Builds the index; nullopt when the file is no log file or a message is cut off. Reads the
// records in large blocks: a 4 GiB file (a sparse one costs nothing to make) takes seconds,
// which is why this runs off the module's thread.
std::optional<LogIndex> BuildLogIndex(QFile& f, const std::atomic<bool>& cancel) {
  if (!f.seek(0)) return std::nullopt;
  size_t headerSize = 0;
  auto header = pro2log::ReadHeader(f, &headerSize);
  if (!header) return std::nullopt;
  LogIndex index;
  index.header = *header;
  const uint64_t size = uint64_t(f.size());
  uint64_t offset = headerSize;
  QByteArray block;
  uint64_t blockAt = 0;
  auto bytesAt = [&](uint64_t at, size_t n) -> const uint8_t* {
    if (at < blockAt || at + n > blockAt + uint64_t(block.size())) {
      if (!f.seek(qint64(at))) return nullptr;
      block = f.read(qint64(1) << 20);
      blockAt = at;
      if (uint64_t(block.size()) < n) return nullptr;
    }
    return reinterpret_cast<const uint8_t*>(block.constData()) + (at - blockAt);
  };
  while (offset + kRec <= size) {
    if (offset > UINT32_MAX) return std::nullopt;  // offsets are kept as u32
    if ((index.count & 0xFFFF) == 0 && cancel.load()) return std::nullopt;
    const uint8_t* rec = bytesAt(offset, kRec);
    if (!rec) break;
    if (index.count % LogIndex::kStride == 0) index.checkpoints.push_back(uint32_t(offset));
    ++index.count;
    if (rec[8] != pro2log::kRecSeamData) {
      offset += kRec;
      continue;
    }
    const uint8_t* info = bytesAt(offset + kRec, kInfo);
    if (!info) return std::nullopt;
    const uint64_t next = offset + kRec + kInfo + uint64_t(Le32(info)) * kSample;
    if (next > size) return std::nullopt;  // the samples are cut off: ends inside the seam
    offset = next;
  }
  index.checkpoints.shrink_to_fit();
  return index;
}

class CK7Log : public CAutoObject {
 public:
  // A message larger than this is not handed out (a seam of two million samples).
  static constexpr uint64_t kMaxMessageBytes = uint64_t(16) << 20;

  const char* Interface() const override { return "IK7Log"; }

  // Checks the caller's access; the index is built by the returned work, off the module's
  // thread, and taken over by its finish (which charges its memory to the caller).
  AutoReply SetFileName(const QString& name, uid_t caller) {
    m_name = name;
    m_index = LogIndex{};
    m_file.reset();
    m_charge.Release();
    m_opened = false;
    const uint64_t generation = ++m_generation;
    // Opened once and checked on the descriptor: that descriptor serves the index and every
    // later read, never the name again (a link swapped in afterwards changes nothing).
    const int fd = k7auto::CUserAccess(caller).OpenFile(name);
    if (fd < 0) return AutoReply::Err(AutoHr::kAccessDenied);
    auto file = std::make_shared<QFile>();
    if (!file->open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
      ::close(fd);
      return AutoReply::Err(AutoHr::kFalse);
    }
    return AutoReply::Later([file, caller, generation](const std::atomic<bool>& cancel) -> AutoFinish {
      auto built = std::make_shared<std::optional<LogIndex>>(BuildLogIndex(*file, cancel));
      return [built, file, caller, generation](CAutoObject& o, IAutoContext&) {
        auto& self = static_cast<CK7Log&>(o);
        if (self.m_generation != generation) return AutoReply::Err(AutoHr::kFalse);  // a newer name came
        if (!*built) return AutoReply::Err(AutoHr::kFalse);
        k7auto::CMemoryCharge charge;
        if (!charge.Take(caller, (*built)->Bytes()))
          return AutoReply::Err(AutoHr::kLimit, QStringLiteral("too much memory in log indexes"));
        self.m_index = std::move(**built);
        self.m_file = file;
        self.m_charge = std::move(charge);
        self.m_opened = true;
        return AutoReply::Ok();
      };
    });
  }

  // A log handed out by IK7Logs: its index is built at its first call.
  void SetPendingName(const QString& name) {
    m_name = name;
    m_pending = name;
  }

  AutoReply Call(const QString& m, const QVariantList& args, IAutoContext& ctx) override {
    if (m == u"SetFileName") {
      m_pending.clear();
      return SetFileName(args.value(0).toString(), ctx.CallerUid());
    }
    if (!m_opened && !m_pending.isEmpty()) {
      AutoReply r = SetFileName(std::exchange(m_pending, QString()), ctx.CallerUid());
      if (!r.later) return AutoReply::Err(AutoHr::kFail);
      return AutoReply::Later([work = std::move(r.later), m, args](const std::atomic<bool>& cancel) -> AutoFinish {
        AutoFinish opened = work(cancel);
        return [opened, m, args](CAutoObject& o, IAutoContext& c) {
          opened(o, c);  // a file that went away or changed leaves the object unopened
          return static_cast<CK7Log&>(o).Call(m, args, c);
        };
      });
    }
    if (!m_opened) return AutoReply::Err(AutoHr::kFail);
    const uint8_t* h = m_index.header.data();
    if (m == u"Count") return AutoReply::Ok({I4(int(std::min<uint64_t>(m_index.count, INT32_MAX)))});
    if (m == u"FileName") return AutoReply::Ok({m_name});
    if (m == u"Date") {
      auto d = k7auto::FileTimeToDate(Le64(h + pro2log::kTimeAt));
      return d ? AutoReply::Ok({*d}) : False();
    }
    if (m == u"InventoryNum") return AutoReply::Ok({Text8(h + pro2log::kDeviceNameAt, 32)});
    if (m == u"Version") return AutoReply::Ok({Text8(h + pro2log::kVersionAt, 8)});
    if (m == u"K7pComPort") return AutoReply::Ok({I2(h[pro2log::kComAt])});
    if (m == u"K7pSerialNum") return AutoReply::Ok({I4(int32_t(Le32(h + pro2log::kSerialAt)))});
    if (m == u"K7pFirmwareVersion")
      return AutoReply::Ok({QString::asprintf("%.2f", Le16(h + pro2log::kFirmwareAt) / 100.0)});
    if (m == u"PartSerialNum") {
      const uint8_t* area = h + pro2log::kPartNumberAt;
      size_t n = pro2log::kShortPartNumberSize;
      if (std::memcmp(h, "PRO2LOG3", 8) == 0) {
        n = pro2log::kPartNumberSize;
        while (n > 0 && area[n - 1] == 0) --n;
      }
      return AutoReply::Ok({QString::fromLatin1(QByteArray(reinterpret_cast<const char*>(area), qsizetype(n)).toHex().toUpper())});
    }
    if (m == u"LogMsg") return LogMsg(args.value(0).toInt(), ctx);
    return AutoReply::Err(AutoHr::kNotImplemented);
  }

 private:
  static QString Text8(const uint8_t* p, size_t max) {
    const size_t n = strnlen(reinterpret_cast<const char*>(p), max);
    return QString::fromLocal8Bit(reinterpret_cast<const char*>(p), qsizetype(n));
  }

  AutoReply LogMsg(int i, IAutoContext& ctx) {
    if (i < 0 || uint64_t(i) >= m_index.count || !m_file) return AutoReply::Err(AutoHr::kInvalidArg);
    // The file checked and opened by SetFileName, never the name again.
    QFile& f = *m_file;
    const uint64_t size = uint64_t(f.size());
    // From the checkpoint before it, message by message.
    uint64_t at = m_index.checkpoints[size_t(i) / LogIndex::kStride];
    for (size_t k = size_t(i) % LogIndex::kStride; k > 0 && at != 0; --k) at = NextMessage(f, at, size);
    const uint64_t end = at == 0 ? 0 : NextMessage(f, at, size);
    // A file changed since it was indexed may no longer hold the whole message.
    if (end <= at || end - at > kMaxMessageBytes || !f.seek(qint64(at))) return False();
    const QByteArray bytes = f.read(qint64(end - at));
    auto msg = std::make_unique<CK7LogMsg>();
    if (uint64_t(bytes.size()) != end - at || !msg->SetData(bytes, m_name)) return False();
    if (!msg->Charge(ctx.CallerUid())) return AutoReply::Err(AutoHr::kLimit, QStringLiteral("too much memory in log messages"));
    AutoReply err;
    auto path = AdoptOrNull(ctx, std::move(msg), &err);
    return path.path().isEmpty() ? err : AutoReply::Ok({QVariant::fromValue(path)});
  }

  QString m_name;
  std::shared_ptr<QFile> m_file;  // the descriptor the caller's access was checked on
  QString m_pending;  // a name whose index is still to be built
  LogIndex m_index;
  k7auto::CMemoryCharge m_charge;
  uint64_t m_generation = 0;
  bool m_opened = false;
};

// ---- K7Logs ------------------------------------------------------------------------------

class CK7Logs : public CAutoObject {
 public:
  // A scan stops after this many folder entries, so a folder such as "/" cannot keep the
  // automation server busy for long; nor does it go deeper than kMaxDepth.
  static constexpr int kMaxEntries = 200000;
  static constexpr int kMaxDepth = 64;

  const char* Interface() const override { return "IK7Logs"; }
  AutoReply Call(const QString& m, const QVariantList& args, IAutoContext& ctx) override {
    if (m == u"Folder") return AutoReply::Ok({m_folder});
    if (m == u"Count") return AutoReply::Ok({I4(int(m_list.size()))});
    if (m == u"SetFolder") {
      m_folder = args.value(0).toString();
      m_list.clear();
      const k7auto::CUserAccess access(ctx.CallerUid());
      int budget = kMaxEntries;
      const int fd = access.OpenFolder(m_folder);
      if (fd >= 0) ScanFolder(fd, QFile::encodeName(m_folder), access, 0, &budget);
      return AutoReply::Ok();
    }
    if (m == u"Log") {
      const int i = args.value(0).toInt();
      if (i < 0 || i >= int(m_list.size())) return AutoReply::Err(AutoHr::kInvalidArg);
      auto log = std::make_unique<CK7Log>();
      // A file that went away or changed still gives its object; its getters then fail.
      log->SetPendingName(m_list[size_t(i)]);
      AutoReply err;
      auto path = AdoptOrNull(ctx, std::move(log), &err);
      return path.path().isEmpty() ? err : AutoReply::Ok({QVariant::fromValue(path)});
    }
    return AutoReply::Err(AutoHr::kNotImplemented);
  }

 private:
  // Walks the folder open on `dirFd` (taken over and closed): every entry is examined and
  // opened relative to its folder's descriptor without following links, and the caller's
  // rights are checked on what was opened.
  void ScanFolder(int dirFd, const QByteArray& folder, const k7auto::CUserAccess& access, int depth, int* budget) {
    DIR* dir = ::fdopendir(dirFd);
    if (!dir) {
      ::close(dirFd);
      return;
    }
    while (dirent* e = ::readdir(dir)) {
      if (--*budget < 0) break;
      const QByteArray name(e->d_name);
      if (name == "." || name == "..") continue;
      // Names that do not survive the round trip through text cannot be handed to a client.
      if (QFile::encodeName(QFile::decodeName(name)) != name) continue;
      const QByteArray path = folder.endsWith('/') ? folder + name : folder + '/' + name;
      struct stat st {};
      if (::fstatat(dirFd, name.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;  // links are not followed
      if (S_ISDIR(st.st_mode)) {
        if (depth + 1 >= kMaxDepth) continue;
        const int sub = ::openat(dirFd, name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (sub < 0) continue;
        struct stat sst {};
        if (::fstat(sub, &sst) == 0 && access.Allows(sst.st_uid, sst.st_gid, sst.st_mode, 5))
          ScanFolder(sub, path, access, depth + 1, budget);
        else
          ::close(sub);
      } else if (S_ISREG(st.st_mode)) {
        AddIfLogFile(dirFd, name, QFile::decodeName(path), access);
      }
    }
    ::closedir(dir);
  }

  void AddIfLogFile(int dirFd, const QByteArray& name, const QString& path, const k7auto::CUserAccess& access) {
    const int fd = ::openat(dirFd, name.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return;
    struct stat st {};
    uint8_t magic[8];
    const bool log = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && access.Allows(st.st_uid, st.st_gid, st.st_mode, 4) &&
                     ::pread(fd, magic, 8, 0) == 8 && pro2log::HeaderSizeOfMagic(magic) != 0;
    ::close(fd);
    if (log) m_list.push_back(path);
  }

  QString m_folder;
  std::vector<QString> m_list;
};

struct ClassRow {
  const char* coclass;
  const char* clsid;        // of the class object
  const char* scriptClsid;  // the one its ProgID names
  std::unique_ptr<CAutoObject> (*create)();
};

template <class T>
std::unique_ptr<CAutoObject> Make() { return std::make_unique<T>(); }

const ClassRow kClasses[] = {
    {"K7LiveLog", "F2DE45B8-A113-4331-AC4C-5626687A011A", "F2DE45B8-A113-4331-AC4C-5626687A011A", CreateLiveLogObject},
    {"K7Log", "11947A6C-8407-4131-9031-29F88F408721", "11947A6C-8407-4131-9031-29F88F408721", Make<CK7Log>},
    {"K7LogMsg", "92686736-E6C4-4271-A7F7-6511E4F689EC", "92686736-E6C4-4271-A7F7-6511E4F689EC", Make<CK7LogMsg>},
    {"K7LogValue", "AA88F972-90CF-4021-9BE8-4201EDD05819", "AA88F972-90CF-4021-9BE8-4201EDD05819", Make<CK7LogValue>},
    {"K7LogValues", "5BCA2004-96EC-4278-8C18-305A9BF2A83B", "5BCA2004-96EC-4278-8C18-305A9BF2A83B", Make<CK7LogValues>},
    {"K7Logs", "5D221EC3-C711-4BCF-91B2-16138FC79404", "5D221EC3-C711-4BCF-91B2-16138FC79404", Make<CK7Logs>},
    {"K7SvrInfo", "84F08513-4F74-4359-8726-64FB4DF8DD57", "59F36243-92FC-472A-B41A-60C3CEBDCDFC", CreateSvrInfoObject},
    {"K7SvrList", "56FB6F7C-E54A-43C7-A6DD-531A710B5ADE", "B72833A0-CF88-4437-808B-59D7DC079CB7", CreateSvrListObject},
};

}  // namespace

void SetValuesBitmapPainter(ValuesBitmapPainter painter) {
  QMutexLocker l(&g_painterLock);
  ValuesPainterSlot() = std::move(painter);
}

QString AutoErrorName(AutoHr hr) {
  const char* n = "Failed";
  switch (hr) {
    case AutoHr::kOk: n = "Ok"; break;
    case AutoHr::kFalse: n = "False"; break;
    case AutoHr::kFail: n = "Failed"; break;
    case AutoHr::kInvalidArg: n = "InvalidArg"; break;
    case AutoHr::kPointer: n = "Pointer"; break;
    case AutoHr::kOutOfMemory: n = "OutOfMemory"; break;
    case AutoHr::kAccessDenied: n = "AccessDenied"; break;
    case AutoHr::kLimit: n = "LimitsExceeded"; break;
    case AutoHr::kClassNotReg: n = "ClassNotRegistered"; break;
    case AutoHr::kNotImplemented: n = "NotImplemented"; break;
  }
  return QStringLiteral("org.k7tool.K7Tool.Error.") + QLatin1String(n);
}

std::unique_ptr<CAutoObject> CreateAutoObject(const QString& name, AutoHr* hr) {
  QString n = name.trimmed();
  const bool isClsid = n.startsWith(u'{') && n.endsWith(u'}');
  if (isClsid) n = n.mid(1, n.size() - 2);
  for (const ClassRow& c : kClasses) {
    const QString co = QLatin1String(c.coclass);
    bool match = false;
    if (isClsid || n.count(u'-') == 4) {
      match = n.compare(QLatin1String(c.clsid), Qt::CaseInsensitive) == 0;
    } else if (n == co || n == QStringLiteral("C") + co) {
      match = true;
    } else if (n.compare(QStringLiteral("K7Tool.") + co, Qt::CaseInsensitive) == 0 ||
               n.compare(QStringLiteral("K7Tool.") + co + QStringLiteral(".1"), Qt::CaseInsensitive) == 0) {
      // A ProgID leads to the CLSID its registration names, which for two classes is not the
      // one their class object is served under.
      match = std::strcmp(c.clsid, c.scriptClsid) == 0;
      if (!match) break;
    }
    if (match) {
      *hr = AutoHr::kOk;
      return c.create();
    }
  }
  *hr = AutoHr::kClassNotReg;
  return nullptr;
}

const std::vector<const char*>& AutoInterfaceNames() {
  static const std::vector<const char*> names = {"IK7LiveLog", "IK7Log", "IK7LogMsg", "IK7LogValue",
                                                 "IK7LogValues", "IK7Logs", "IK7SvrInfo", "IK7SvrList"};
  return names;
}

// Live objects build messages and values through these.
std::unique_ptr<CAutoObject> MakeLogMsgObject(const QByteArray& data, const QString& from) {
  auto msg = std::make_unique<CK7LogMsg>();
  if (!msg->SetData(data, from)) return nullptr;
  return msg;
}
std::unique_ptr<CAutoObject> MakeLogValueObject(uint16_t layout, const uint8_t* value8, const QString& from) {
  return std::make_unique<CK7LogValue>(layout, value8, from);
}

namespace k7auto {

float Energy(uint16_t L, const std::array<uint8_t, 8>& b) {
  if (!(L & (1u << 13))) return 0;
  const uint32_t d = ((L & (1u << 9)) ? b[1] : b[1] >> 1) * uint32_t(b[6]);
  const uint32_t c = b[2];
  if (c == 0) return d ? 1000.f : 0.f;
  const uint32_t e = ((170 * c) >> 8) + (((170 * c) >> 7) & 1);
  const uint32_t q = (d + ((c + e + 1) >> 1)) / (c + e);
  return float(std::min<uint32_t>(4 * q, 1000));
}

QString EncodeBlock(const QByteArray& bytes) {
  return QString::fromLatin1(bytes.toHex().toUpper()) + Md5DigestHex(bytes.constData(), uint32_t(bytes.size()));
}

std::optional<QByteArray> DecodeBlock(const QString& text) {
  if (text.size() <= 32) return std::nullopt;
  const qsizetype n = (text.size() - 32) / 2;
  const QByteArray hex = text.left(2 * n).toLatin1();
  for (char c : hex)
    if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
  const QByteArray bytes = QByteArray::fromHex(hex);
  if (bytes.size() != n) return std::nullopt;
  if (text.right(32) != Md5DigestHex(bytes.constData(), uint32_t(bytes.size()))) return std::nullopt;
  return bytes;
}

std::optional<double> FileTimeToDate(uint64_t ft) {
  if (ft >= 0x8000000000000000ull) return std::nullopt;
  const uint64_t secs = ft / 10000000u;  // the DATE keeps whole seconds
  const int64_t days = int64_t(secs / 86400) - 109205;  // 1601-01-01 to 1899-12-30
  const double frac = double(secs % 86400) / 86400.0;
  return days >= 0 ? double(days) + frac : double(days) - frac;
}

namespace {
std::mutex g_chargeLock;
std::map<uid_t, size_t> g_charged;
size_t g_chargedTotal = 0;
}  // namespace

CMemoryCharge& CMemoryCharge::operator=(CMemoryCharge&& o) noexcept {
  if (this != &o) {
    Release();
    m_uid = o.m_uid;
    m_bytes = o.m_bytes;
    o.m_bytes = 0;
  }
  return *this;
}

bool CMemoryCharge::Take(uid_t uid, size_t bytes) {
  Release();
  std::lock_guard l(g_chargeLock);
  size_t& mine = g_charged[uid];
  if (mine + bytes > kPerUid || g_chargedTotal + bytes > kTotal) {
    if (mine == 0) g_charged.erase(uid);
    return false;
  }
  mine += bytes;
  g_chargedTotal += bytes;
  m_uid = uid;
  m_bytes = bytes;
  return true;
}

void CMemoryCharge::Release() {
  if (m_bytes == 0) return;
  std::lock_guard l(g_chargeLock);
  g_chargedTotal -= m_bytes;
  auto it = g_charged.find(m_uid);
  if (it != g_charged.end() && (it->second -= m_bytes) == 0) g_charged.erase(it);
  m_bytes = 0;
}

size_t CMemoryCharge::Charged(uid_t uid) {
  std::lock_guard l(g_chargeLock);
  const auto it = g_charged.find(uid);
  return it == g_charged.end() ? 0 : it->second;
}

CUserAccess::CUserAccess(uid_t uid) : m_uid(uid) {
  m_unrestricted = uid == 0 || uid == ::geteuid();
  if (m_unrestricted) return;
  if (passwd* pw = ::getpwuid(uid)) {
    int n = 64;
    m_groups.resize(size_t(n));
    if (::getgrouplist(pw->pw_name, pw->pw_gid, m_groups.data(), &n) < 0) {
      m_groups.resize(size_t(n));
      ::getgrouplist(pw->pw_name, pw->pw_gid, m_groups.data(), &n);
    }
    m_groups.resize(size_t(std::max(n, 0)));
  }
}

bool CUserAccess::Allows(uid_t owner, gid_t group, mode_t mode, int need) const {
  if (m_unrestricted) return true;
  int bits;
  if (owner == m_uid) bits = (mode >> 6) & 7;
  else if (std::find(m_groups.begin(), m_groups.end(), group) != m_groups.end()) bits = (mode >> 3) & 7;
  else bits = mode & 7;
  return (bits & need) == need;
}

int CUserAccess::OpenChecked(const QString& path, bool folder) const {
  if (!QDir::isAbsolutePath(path)) return -1;
  char* real = ::realpath(QFile::encodeName(path).constData(), nullptr);
  if (!real) return -1;
  const QByteArray canonical(real);
  ::free(real);
  int dir = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return -1;
  const QList<QByteArray> parts = canonical.split('/');
  qsizetype last = parts.size() - 1;
  while (last >= 0 && parts[last].isEmpty()) --last;
  const auto allowed = [this](int fd, int need) {
    struct stat st {};
    return ::fstat(fd, &st) == 0 && Allows(st.st_uid, st.st_gid, st.st_mode, need);
  };
  for (qsizetype i = 0; i < last; ++i) {
    if (parts[i].isEmpty()) continue;
    if (!allowed(dir, 1)) break;
    const int next = ::openat(dir, parts[i].constData(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    ::close(dir);
    dir = next;
    if (dir < 0) return -1;
  }
  int fd = -1;
  if (last >= 0 && allowed(dir, 1)) {
    fd = ::openat(dir, parts[last].constData(),
                  O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | (folder ? O_DIRECTORY : 0));
  } else if (last < 0 && folder) {
    fd = ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);  // the root folder itself
  }
  ::close(dir);
  if (fd < 0) return -1;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !(folder ? S_ISDIR(st.st_mode) : S_ISREG(st.st_mode)) ||
      !Allows(st.st_uid, st.st_gid, st.st_mode, folder ? 5 : 4)) {
    ::close(fd);
    return -1;
  }
  // Reads wait for the file like any other read (O_NONBLOCK only kept a FIFO from blocking the open).
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

int CUserAccess::OpenFile(const QString& path) const { return OpenChecked(path, false); }

int CUserAccess::OpenFolder(const QString& path) const { return OpenChecked(path, true); }

bool CUserAccess::MayReadFile(const QString& path) const {
  const int fd = OpenChecked(path, false);
  if (fd >= 0) ::close(fd);
  return fd >= 0;
}

bool CUserAccess::MayListFolder(const QString& path) const {
  const int fd = OpenChecked(path, true);
  if (fd >= 0) ::close(fd);
  return fd >= 0;
}

}  // namespace k7auto
