/*
 * Keeps a surveillance log in three files: a log of fixed-size records, an extension file with a
 * longer entry for each record that has seam data, and an index of one 8-byte offset per log
 * record. A ComTask event becomes records in WatchEventRecords, and AppendWatchRecord writes the
 * record, then its entry, then its index slot. FindWatchEntry goes the other way, from a record
 * number through the index to the entry, and rebuilds the index when it leads nowhere. Files
 * opened with OpenWatchFile come with a process-wide lock that CloseWatchFile gives back. The row
 * functions at the end turn records into column texts for display.
 */
#include "views/WatchFile.h"

#include "core/ByteOrder.h"
#include "core/CExecutionLock.h"
#include "core/CFileOpDlg.h"
#include "core/CK7ToolApp.h"
#include "core/Cp1252.h"
#include "core/K7Format.h"
#include "core/K7Strings.h"
#include "core/K7Utilities.h"
#include "devicecomm/ComResult.h"
#include "devicecomm/ComTask.h"
#include "logging/CPro2LogHandler.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QFile>
#include <QThread>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <new>
#include <set>

#include <unistd.h>

namespace {

// The surveillance lock and its holder's token. Built before main() and alive until exit.
CExecutionLock g_watchLock;
// Zero while no file from OpenWatchFile is open. There is room for one token, so only one file at
// a time can be open through that function.
std::uint32_t g_watchToken = 0;

constexpr unsigned kIdsInvalidSize = 62048;
constexpr unsigned kIdsTimeFormat = 62008;
constexpr unsigned kAlarmTextBase = 44000;

// Event record layout (offsets in the surveillance task record).
constexpr std::size_t kEventKind = 306;
constexpr std::size_t kEventDetail = 307;
constexpr std::size_t kEventWord = 308;
constexpr std::size_t kEventTime = 312;
constexpr std::size_t kStation = 320;
constexpr std::size_t kNames = 3906;
constexpr std::size_t kNameSize = 31;
// Bounds the index into the name table. It also lets station / 2 fit the byte arg1: 511 / 2 is
// 255.
constexpr unsigned kStations = 512;
constexpr std::size_t kAlarmCount = 20294;
constexpr std::size_t kAlarms = 20298;
// One alarm entry: the time in bytes 0-7, the packed position in byte 8 and the alarm flags in the
// word at 10.
constexpr std::size_t kAlarmSize = 12;
// 64 entries of 12 bytes from 20298 end at 21066, where the next field begins; a larger count
// would read other fields as alarms.
constexpr std::uint32_t kMaxAlarms = 64;
constexpr std::size_t kPart = 21066;
constexpr std::size_t kValueCount = 21322;
constexpr std::size_t kValues = 21326;
constexpr std::size_t kEventBlockSize = 21334;

// Messages of the status events 0-11.
constexpr std::uint32_t kStatusMessages[12] = {61612, 61613, 61614, 61615, 61616, 61619,
                                               44203, 44204, 44205, 44206, 44207, 44210};
// Messages of the seam events 0xC0-0xDF by bits 5-7 of the detail byte.
constexpr std::uint32_t kSeamMessages[8] = {61602, 61604, 61605, 61606, 61607, 61608, 61603, 44041};

QString Blank() { return QStringLiteral(" "); }

// A FILETIME counts 100 ns steps since 1601. The subtraction moves the origin to 1970 and the
// division gives whole seconds, so 116444736010000000 becomes second 1.
QString FormatFileTime(std::uint64_t fileTime) {
  const std::time_t t = std::time_t((fileTime - 116444736000000000ull) / 10000000ull);
  std::tm local{};
  if (!localtime_r(&t, &local)) return Blank();
  QByteArray format = LoadK7String(kIdsTimeFormat).toUtf8();
  if (format.isEmpty()) format = "%Y/%m/%d %H:%M:%S";
  char buffer[128];
  // strftime returns 0 when the text does not fit and then leaves the buffer undefined; taking
  // exactly n bytes makes that an empty text.
  const std::size_t n = std::strftime(buffer, sizeof buffer, format.constData(), &local);
  return QString::fromUtf8(buffer, qsizetype(n));
}

// "%d", then " = " and the alarm text when one exists.
QString AlarmCell(unsigned index) {
  QString cell = QString::number(index);
  const QString text = LoadK7String(kAlarmTextBase + index);
  if (!text.isEmpty()) cell += QStringLiteral(" = ") + text;
  return cell;
}

// Adds a control character behind the last cell's text: 10 or 6 from the column code, 1 from
// WatchRecordToRow, which also uses the lowest bit as its own mark.
void AppendCode(QString& cell, int code) { cell += QChar(char16_t(code)); }

// The messages a surveillance record may name. The id comes from the file: any other id is
// shown as its number, never used to pick a format from the string table.
bool IsWatchMessage(std::uint32_t id) {
  // Built once, at the first call. An id that WatchEventRecords starts to use must be added here
  // too, or its rows show only the number.
  static const std::set<std::uint32_t> ids = [] {
    std::set<std::uint32_t> s(std::begin(kStatusMessages), std::end(kStatusMessages));
    s.insert(std::begin(kSeamMessages), std::end(kSeamMessages));
    s.insert({61307u, 61308u, 61617u, 61618u, 61620u, 44206u});
    return s;
  }();
  return ids.count(id) != 0;
}

template <typename... Args>
QString WatchMessage(std::uint32_t id, const Args&... args) {
  if (!IsWatchMessage(id)) return QString::number(id);
  return K7Format(LoadK7String(id), args...);
}

}  // namespace

// ---- WatchRecord -------------------------------------------------------------------------------

std::array<std::uint8_t, WatchRecord::kSize> WatchRecord::ToBytes() const {
  // This layout is shared by the log and the head of each extension entry, and FromBytes must
  // mirror it. A change makes existing files unreadable.
  std::array<std::uint8_t, kSize> b{};
  std::memcpy(b.data(), name.data(), name.size());
  b[30] = 0;
  b[31] = kind;
  PutU64(b.data() + 32, time);
  PutU32(b.data() + 40, messageId);
  b[44] = arg1;
  b[45] = arg2;
  PutU16(b.data() + 46, detail);
  return b;
}

// Reads up to byte 47 without a length check, so the caller must supply a whole record. The name's
// end is forced because the bytes may come from a damaged file.
WatchRecord WatchRecord::FromBytes(const std::uint8_t* b) {
  WatchRecord r;
  std::memcpy(r.name.data(), b, r.name.size());
  r.name[30] = 0;
  r.kind = b[31];
  r.time = GetU64(b + 32);
  r.messageId = GetU32(b + 40);
  r.arg1 = b[44];
  r.arg2 = b[45];
  r.detail = GetU16(b + 46);
  return r;
}

void WatchRecord::SetName(const QString& text) {
  // The whole array goes into the file, so the rest of a longer earlier name must be cleared
  // first.
  name.fill(0);
  // The cut at 30 bytes leaves the last byte zero as the end mark. Cp1252 has one byte per
  // character, so no character is split.
  const QByteArray bytes = ToCp1252(text).left(30);
  std::memcpy(name.data(), bytes.constData(), std::size_t(bytes.size()));
}

QString WatchRecord::NameText() const {
  return FromCp1252(QByteArrayView(name.data(), qsizetype(strnlen(name.data(), name.size()))));
}

// ---- files -------------------------------------------------------------------------------------

QString WatchLogPath() {
  return CK7ToolApp::GetDataFilePath(QStringLiteral("Paths"), QStringLiteral("SurveillanceLog"),
                                     QStringLiteral("K7Watch.Bin"));
}

QString WatchExtPath() {
  return CK7ToolApp::GetDataFilePath(QStringLiteral("Paths"), QStringLiteral("SurveillanceExt"),
                                     QStringLiteral("K7WatchExt.Bin"));
}

// Derived from the extension path, so both files move together when that path is configured. Slot
// i begins at byte i * 8 and holds the entry's offset, or -1 for none.
QString WatchIndexPath() { return WatchExtPath() + QStringLiteral(".ndx"); }

// On success the lock is held and the caller must end with CloseWatchFile; merely dropping the
// pointer would leave the lock taken. On null the lock has been released already. With `ask` false
// a failure returns at once, without a dialog.
std::unique_ptr<CFileObject> OpenWatchFile(std::uint32_t access, bool extension, bool ask) {
  const QString path = extension ? WatchExtPath() : WatchLogPath();
  for (;;) {
    const std::uint32_t token = g_watchLock.Lock(CExecutionLock::kInfinite);
    if (!token) return nullptr;
    g_watchToken = token;
    // A log cut off inside a record (a crash while appending): its whole records are kept.
    std::int64_t whole = -1;
    try {
      auto file = std::make_unique<CFileObject>(path, access, CFileObject::kShareRead, CFileObject::kOpenAlways);
      // Only the log has records of one size. Extension entries vary in length, so their file
      // cannot be checked this way.
      if (!extension) {
        const std::int64_t length = file->GetLength();
        if (length % std::int64_t(WatchRecord::kSize) != 0) {
          whole = length - length % std::int64_t(WatchRecord::kSize);
          // Thrown to reach the same handler as a failed open. Unwinding closes the file before
          // the handler releases the lock.
          throw CFileException::FromStringId(kIdsInvalidSize, path);
        }
      }
      return file;
    } catch (const CFileException& e) {
      // The lock is given up before the question, so other users of the files do not wait for the
      // answer.
      g_watchToken = 0;
      g_watchLock.Unlock(token);
      if (!ask) return nullptr;
      QWidget* owner = nullptr;
      // Widgets belong to the main thread, so a call from another thread asks without an owner
      // window.
      if (CK7ToolApp* app = K7App())
        if (QCoreApplication::instance() && QThread::currentThread() == QCoreApplication::instance()->thread())
          owner = app->MainWindow();
      const int answer = AskFileLoadError(e, owner, false);
      if (answer == CFileOpDlg::kRetry) continue;
      if (answer == CFileOpDlg::kBackup) {
        const QString backup = GetBackupFileName(path);
        if (!backup.isEmpty() && QFile::exists(backup)) {
          // QFile::rename refuses an existing target, so the bad file has to go first. Without a
          // backup nothing is touched and the loop just tries the same file again.
          QFile::remove(path);
          QFile::rename(backup, path);
        }
        continue;
      }
      if (answer != CFileOpDlg::kIgnore) return nullptr;
      // Ignore: a torn log loses only its broken tail; a file that cannot be read starts
      // anew, empty. Both under the lock.
      const std::uint32_t again = g_watchLock.Lock(CExecutionLock::kInfinite);
      if (!again) return nullptr;
      g_watchToken = again;
      try {
        // Truncation needs write access, whatever the caller asked for.
        {
          CFileObject f(path, CFileObject::kGenericRead | CFileObject::kGenericWrite, CFileObject::kShareRead,
                        whole >= 0 ? CFileObject::kOpenAlways : CFileObject::kCreateAlways);
          // A value of 0 is valid here: a log holding less than one record is cut to nothing. Only
          // -1 means that the size was not the trouble.
          if (whole >= 0 && ::ftruncate(f.Fd(), off_t(whole)) != 0) throw CFileException::FromErrno(errno, path);
        }
        // The repairing handle closed with its block. The file is opened again with the access the
        // caller asked for, and the lock stays held as after a normal open.
        return std::make_unique<CFileObject>(path, access, CFileObject::kShareRead, CFileObject::kOpenAlways);
      } catch (const CFileException&) {
        g_watchToken = 0;
        g_watchLock.Unlock(again);
        return nullptr;
      }
    }
  }
}

void CloseWatchFile(std::unique_ptr<CFileObject>& file) {
  // Null means that opening failed and the lock is already free, so callers may pass the result of
  // a failed open.
  if (!file) return;
  file.reset();
  // The token is copied and cleared before Unlock. Afterwards another thread may have stored its
  // own, which a late clearing would wipe out.
  const std::uint32_t token = g_watchToken;
  g_watchToken = 0;
  g_watchLock.Unlock(token);
}

bool AppendWatchRecord(WatchRecord record, const std::uint8_t* partRecord, std::uint32_t valueCount,
                       const std::uint8_t* values) {
  // Without a part record or values there will be no extension entry, so the record must not claim
  // one. The record is passed by value and the caller's flags stay as they are.
  if (!partRecord || !values || valueCount == 0) record.kind &= std::uint8_t(~WatchRecord::kSeamData);
  // Tells ReadWatchEntry that a count follows the part record; without this bit it assumes the old
  // fixed form.
  if (record.kind & WatchRecord::kSeamData) record.kind |= WatchRecord::kValueCount;
  std::unique_ptr<CFileObject> file = OpenWatchFile(CFileObject::kGenericRead | CFileObject::kGenericWrite, false);
  if (!file) return false;
  bool ok = false;
  std::int64_t indexValue = -1;
  // Taken after the flags are final. The log and the extension entry get the same bytes, and
  // FindWatchEntry depends on that to recognise the pair.
  const auto bytes = record.ToBytes();
  try {
    file->Seek(0, CFileObject::kEnd);
    ok = file->Write(bytes.data(), bytes.size());
  } catch (const CFileException&) {
    ok = false;
  }
  if (ok && (record.kind & WatchRecord::kSeamData)) {
    CloseWatchFile(file);
    file = OpenWatchFile(CFileObject::kGenericRead | CFileObject::kGenericWrite, true);
    ok = false;
    if (file) {
      try {
        // The end of the file before writing is where the new entry begins, and this is the offset
        // that the index stores.
        indexValue = file->Seek(0, CFileObject::kEnd);
        std::uint8_t count[4];
        PutU32(count, valueCount);
        // The order is fixed by ReadWatchEntry: record copy, 256 bytes of part record, count, then
        // 8 bytes per value. Three values take 24 bytes after the count.
        ok = file->Write(bytes.data(), bytes.size()) && file->Write(partRecord, 256) && file->Write(count, 4) &&
             file->Write(values, std::size_t(valueCount) * 8);
      } catch (const CFileException&) {
        ok = false;
      }
    }
  }
  // The index gets its slot even when the extension entry failed: slot i stays record i's.
  try {
    CFileObject index(WatchIndexPath(), CFileObject::kGenericRead | CFileObject::kGenericWrite,
                      CFileObject::kShareRead, CFileObject::kOpenAlways);
    index.Seek(0, CFileObject::kEnd);
    std::uint8_t slot[8];
    // -1 is stored as all one bits and turns back into -1 in ReadSlot, where the caller's test for
    // slot >= 0 rejects it.
    PutU64(slot, std::uint64_t(indexValue));
    index.Write(slot, sizeof slot);
  } catch (const CFileException&) {
    ok = false;
  }
  CloseWatchFile(file);
  return ok;
}

// ---- extension entries and the index ---------------------------------------------------------------

namespace {

constexpr std::size_t kEntryHead = WatchRecord::kSize + 256;  // record copy and part record
constexpr std::uint32_t kOldFormValues = 256;                 // entries without a value count
constexpr std::size_t kLogBlockRecords = 4096;                // records read at once by the rebuild

// False for an index that is absent or too short for this slot; FindWatchEntry then takes the same
// way as for a wrong offset.
bool ReadSlot(const QString& path, int index, std::int64_t* slot) {
  try {
    CFileObject f(path, CFileObject::kGenericRead, CFileObject::kShareRead, CFileObject::kOpenExisting);
    std::uint8_t b[8];
    f.Seek(std::int64_t(index) * 8, CFileObject::kBegin);
    if (!f.Read(b, sizeof b)) return false;
    *slot = std::int64_t(GetU64(b));
    return true;
  } catch (const CFileException&) {
    return false;
  }
}

}  // namespace

// Reads the entry at the current position and, on Ok, leaves the file at the next one, with or
// without values. The rebuild walks the file by this. After Missing the position is unspecified
// and the caller has to seek. Missing means the data is not there, Failed that it could not be
// read.
WatchEntryRead ReadWatchEntry(CFileObject& ext, WatchEntry* entry, bool withValues) {
  try {
    const std::int64_t start = ext.Seek(0, CFileObject::kCurrent);
    const std::int64_t length = ext.GetLength();
    std::uint8_t head[kEntryHead + 4];
    if (!ext.Read(head, kEntryHead)) return WatchEntryRead::Missing;
    entry->record = WatchRecord::FromBytes(head);
    std::memcpy(entry->part.data(), head + WatchRecord::kSize, 256);
    // An entry without the count bit always occupies 256 values, 2048 bytes, however many were
    // measured.
    std::uint32_t n = kOldFormValues;
    std::uint64_t size = kEntryHead;
    if (head[31] & WatchRecord::kValueCount) {
      if (!ext.Read(head + kEntryHead, 4)) return WatchEntryRead::Missing;
      n = GetU32(head + kEntryHead);
      size += 4;
    }
    // The count comes from the file: the values must be there before anything is allocated.
    if (std::uint64_t(start) + size + 8ull * n > std::uint64_t(length)) return WatchEntryRead::Missing;
    size += 8ull * n;
    // The size in the file, fixed before trailing zero values are dropped, so it can exceed what
    // `values` holds.
    entry->fileSize = size;
    entry->values.clear();
    if (!withValues) {
      ext.Seek(std::int64_t(8ull * n), CFileObject::kCurrent);
      return WatchEntryRead::Ok;
    }
    // Lack of memory counts as Failed, not Missing: the rebuild would otherwise strip the seam
    // flag from a record whose entry is intact.
    try {
      entry->values.resize(std::size_t(n) * 8);
    } catch (const std::bad_alloc&) {
      return WatchEntryRead::Failed;
    }
    if (n && !ext.Read(entry->values.data(), entry->values.size())) return WatchEntryRead::Missing;
    // Trailing all-zero values are no samples.
    std::size_t kept = entry->values.size();
    // Drops whole 8-byte samples from the end only. An old entry with 40 measured values keeps 40
    // of its 256, and a zero sample between others stays.
    while (kept >= 8 && std::all_of(entry->values.begin() + qsizetype(kept - 8), entry->values.begin() + qsizetype(kept),
                                    [](std::uint8_t b) { return b == 0; }))
      kept -= 8;
    entry->values.resize(kept);
    return WatchEntryRead::Ok;
  } catch (const CFileException&) {
    return WatchEntryRead::Failed;
  }
}

// Looks up the record in the log, then tries its index slot, then rebuilds the index. `progress`
// is called only during the rebuild, with percentages. On false `entry` may hold data of another
// record.
bool FindWatchEntry(int index, WatchEntry* entry, const std::function<void(int)>& progress) {
  if (index < 0) return false;
  WatchRecord wanted;
  {
    std::unique_ptr<CFileObject> log = OpenWatchFile(CFileObject::kGenericRead, false, false);
    if (!log) return false;
    std::uint8_t b[WatchRecord::kSize];
    bool read = false;
    try {
      log->Seek(std::int64_t(index) * std::int64_t(WatchRecord::kSize), CFileObject::kBegin);
      read = log->Read(b, sizeof b);
    } catch (const CFileException&) {
    }
    CloseWatchFile(log);
    if (!read) return false;
    wanted = WatchRecord::FromBytes(b);
  }
  // A record that claims no seam data ends here, so it never sets off a rebuild.
  if (!(wanted.kind & WatchRecord::kSeamData)) return false;

  // From here on the lock is held through the extension file until the end.
  std::unique_ptr<CFileObject> ext = OpenWatchFile(CFileObject::kGenericRead, true, false);
  if (!ext) return false;
  // Closes the file and frees the lock on each way out below, exceptions included.
  struct Release {
    std::unique_ptr<CFileObject>& f;
    ~Release() { CloseWatchFile(f); }
  } release{ext};

  std::int64_t slot = -1;
  if (ReadSlot(WatchIndexPath(), index, &slot) && slot >= 0) {
    try {
      ext->Seek(slot, CFileObject::kBegin);
      // The offset alone proves nothing, since the index may be out of date; the copy in the entry
      // must equal the record from the log.
      if (ReadWatchEntry(*ext, entry, true) == WatchEntryRead::Ok && entry->record == wanted) return true;
    } catch (const CFileException&) {
    }
  }

  // The index does not lead to the entry: it is built anew from the log and the extension
  // file, walking both in step. A record whose entry is missing or is another record's
  // loses its seam-data bits; a file that cannot be read ends the walk with nothing changed
  // beyond what was already repaired, and the old index stays.
  const QString tmpIndex = WatchIndexPath() + QStringLiteral(".tmp");
  bool found = false;
  try {
    // Opened directly, because the lock is already held through `ext`. Write access is needed to
    // clear flags in records that have no entry.
    CFileObject log(WatchLogPath(), CFileObject::kGenericRead | CFileObject::kGenericWrite, CFileObject::kShareRead,
                    CFileObject::kOpenAlways);
    CFileObject out(tmpIndex, CFileObject::kGenericRead | CFileObject::kGenericWrite, CFileObject::kShareRead,
                    CFileObject::kCreateAlways);
    ext->Seek(0, CFileObject::kBegin);
    // The division rounds down, so an incomplete record at the end is left out.
    const std::int64_t total = log.GetLength() / std::int64_t(WatchRecord::kSize);
    if (progress) progress(0);
    qint64 lastReport = QDateTime::currentMSecsSinceEpoch();
    std::vector<std::uint8_t> block(kLogBlockRecords * WatchRecord::kSize);
    std::vector<std::uint8_t> slots(kLogBlockRecords * 8);
    WatchEntry scratch;
    for (std::int64_t first = 0; first < total; first += std::int64_t(kLogBlockRecords)) {
      const std::size_t count = std::size_t(std::min<std::int64_t>(total - first, std::int64_t(kLogBlockRecords)));
      log.Seek(first * std::int64_t(WatchRecord::kSize), CFileObject::kBegin);
      if (!log.Read(block.data(), count * WatchRecord::kSize)) throw CFileException::FromStringId(kIdsInvalidSize, WatchLogPath());
      for (std::size_t i = 0; i < count; ++i) {
        const std::int64_t k = first + std::int64_t(i);
        std::uint8_t* recBytes = block.data() + i * WatchRecord::kSize;
        std::int64_t value = -1;
        if (recBytes[31] & WatchRecord::kSeamData) {
          const WatchRecord rec = WatchRecord::FromBytes(recBytes);
          const bool sought = k == index;
          // Only the wanted entry goes to the caller with its values. The others share one scratch
          // entry and their values are skipped.
          WatchEntry& e = sought ? *entry : scratch;
          const std::int64_t at = ext->Seek(0, CFileObject::kCurrent);
          const WatchEntryRead r = ReadWatchEntry(*ext, &e, sought);
          if (r == WatchEntryRead::Failed) throw CFileException::FromErrno(EIO, WatchExtPath());
          // On a mismatch the walk returns to `at` and offers the same entry to the next record.
          // If the log claims entries for A and B but the file holds only B's, A loses its flag
          // and B then matches at offset 0.
          if (r == WatchEntryRead::Ok && e.record == rec) {
            value = at;
            if (sought) found = true;
          } else {
            // Not this record's entry: the record no longer claims seam data.
            ext->Seek(at, CFileObject::kBegin);
            recBytes[31] &= std::uint8_t(~(WatchRecord::kSeamData | WatchRecord::kValueCount));
            // Only the kind byte at offset 31 is rewritten. This moves the log's position, which
            // does not matter because each block seeks before it reads.
            log.Seek(k * std::int64_t(WatchRecord::kSize) + 31, CFileObject::kBegin);
            log.Write(recBytes + 31, 1);
          }
        }
        // Records without an entry get -1 rather than no slot, otherwise all later slots would
        // shift.
        PutU64(slots.data() + i * 8, std::uint64_t(value));
        const qint64 now = QDateTime::currentMSecsSinceEpoch();
        // Reports at most once a second; record 2500 of 10000 gives 25.
        if (progress && now - lastReport >= 1000) {
          lastReport = now;
          progress(int(k * 100 / total));
        }
      }
      out.Write(slots.data(), count * 8);
    }
    out.Close();
    // std::rename replaces an existing file in one step, so the index path holds either the old or
    // the complete new index. The new file is closed before that.
    if (std::rename(QFile::encodeName(tmpIndex).constData(), QFile::encodeName(WatchIndexPath()).constData()) != 0)
      throw CFileException::FromErrno(errno, WatchIndexPath());
    if (progress) progress(100);
    // Set even when the wanted entry was not found, since the walk may have changed flags in the
    // log.
    entry->rebuilt = true;
  } catch (const CFileException&) {
    QFile::remove(tmpIndex);
    return false;
  }
  return found;
}

QByteArray WatchEntryMeasureList(const WatchEntry& entry) {
  const std::uint32_t n = entry.ValueCount();
  // A list head of 34 bytes and a seam header of 270 make 304. A seam without values still takes
  // one slot, so the smallest list is 312 bytes; three values give 328.
  QByteArray list(qsizetype(304 + 8 * std::max<std::uint32_t>(n, 1)), '\0');
  auto* p = reinterpret_cast<std::uint8_t*>(list.data());
  const auto rec = entry.record.ToBytes();
  std::memcpy(p, rec.data(), 30);
  PutU32(p + 30, 1);
  // The seam block begins at 34, so its fields lie at 34 plus their own offset: part 42, group 43,
  // part record 44, count 300.
  PutU64(p + 34, entry.record.time);
  p[42] = entry.record.arg2;
  p[43] = entry.record.arg1;
  std::memcpy(p + 44, entry.part.data(), 256);
  PutU32(p + 300, n);
  if (n) std::memcpy(p + 304, entry.values.data(), std::size_t(n) * 8);
  return list;
}

QString WatchEntryTitle(const WatchEntry& entry, bool groups) {
  const char* name = reinterpret_cast<const char*>(entry.part.data() + 176);
  // The name field may fill all 20 bytes without an end mark, so the length is bounded.
  QString title = FromCp1252(QByteArrayView(name, qsizetype(strnlen(name, 20))));
  const WatchRecord& r = entry.record;
  // A time with either 32-bit half zero counts as not set, as in WatchRecordToColumns, and the
  // title is the name alone.
  if (std::uint32_t(r.time) != 0 && std::uint32_t(r.time >> 32) != 0) {
    title += QStringLiteral(" - ") + FormatFileTime(r.time) + QStringLiteral(" - ");
    if (groups) title += K7Format(LoadK7String(62036), int(r.arg1), int(r.arg2));
    else title += K7Format(LoadK7String(62130), int(r.arg1) * 31 + int(r.arg2));
  }
  return title;
}

// ---- events --------------------------------------------------------------------------------------

bool WatchEventRecords(const ComTask& task, std::vector<WatchRecord>& out) {
  // False means a record too short for its own count or a station out of range. An unknown event
  // kind gives true with nothing in `out`.
  out.clear();
  const std::size_t size = task.RecordSize();
  if (size < kEventBlockSize) return false;
  const std::uint32_t values = GetU32(task.PayloadAt(kValueCount));
  // Computed in 64 bits, so a huge count from the record cannot wrap around and pass the test.
  if (std::uint64_t(size) < kEventBlockSize + 8ull * values) return false;
  const unsigned station = GetU16(task.PayloadAt(kStation));
  if (station >= kStations) return false;
  const std::uint8_t kind = *task.PayloadAt(kEventKind);
  const std::uint8_t detail = *task.PayloadAt(kEventDetail);
  const std::uint16_t word = GetU16(task.PayloadAt(kEventWord));
  const std::uint8_t low = std::uint8_t(word & 0xFF);
  // The channel never reports more than the 64 entries the record holds.
  const std::uint32_t alarms = std::min(GetU32(task.PayloadAt(kAlarmCount)), kMaxAlarms);
  // One pass runs even with a count of 0, so that events without alarm entries still give their
  // record.
  const std::uint32_t passes = std::max<std::uint32_t>(alarms, 1);
  for (std::uint32_t i = 0; i < passes; ++i) {
    WatchRecord r;
    std::memcpy(r.name.data(), task.PayloadAt(kNames + kNameSize * station), kNameSize);
    r.name[30] = 0;
    r.time = GetU64(task.PayloadAt(kEventTime));
    if (kind <= 11) {
      r.kind = WatchRecord::kStatus;
      r.messageId = kStatusMessages[kind];
      // Station 5 gives arg1 2 and arg2 1; kind 7 takes arg1 from the event word instead.
      r.arg1 = std::uint8_t(kind == 7 ? low : station / 2);
      r.arg2 = std::uint8_t(station & 1);
      r.detail = task.Result;
    } else if (kind == 12) {
      r.kind = 0;
    } else if (kind == 24 || kind == 25) {
      const std::uint8_t* e = task.PayloadAt(kAlarms + kAlarmSize * i);
      const std::uint16_t alarm = GetU16(e + 10);
      // Seam data is only claimed here; AppendWatchRecord withdraws the claim when it gets no
      // values.
      r.kind = (kind == 24 && (alarm & 0x80A1)) ? WatchRecord::kAlarm | WatchRecord::kSeamData : WatchRecord::kAlarm;
      r.messageId = 61308;
      // One byte holds both numbers, three bits above five: 0x45 gives 2 and 5.
      r.arg1 = std::uint8_t(e[8] >> 5);
      r.arg2 = std::uint8_t(e[8] & 0x1F);
      r.detail = alarm;
      // Each alarm entry has its own time, which replaces that of the event.
      r.time = GetU64(e);
    } else if (kind == 26) {
      r.kind = WatchRecord::kStatus | WatchRecord::kSeamData;
      r.messageId = 61618;
      r.arg1 = std::uint8_t(detail & 3);
      r.arg2 = std::uint8_t(detail >> 2);
    } else if (kind >= 0x81 && kind <= 0x9F) {
      r.kind = WatchRecord::kAlarm;
      r.messageId = 61307;
      r.arg1 = detail;
      r.arg2 = std::uint8_t(kind - 128);
      r.detail = 512;
    } else if (kind >= 0xC0 && kind <= 0xDF) {
      // The detail byte packs three numbers: 0xAD gives 5 in bits 5-7, 3 in bits 2-4 and 1 in bits
      // 0-1.
      const unsigned what = detail >> 5;
      const std::uint16_t bits = std::uint16_t((detail >> 2) & 7);
      r.kind = WatchRecord::kSeamEvent;
      r.messageId = kSeamMessages[what];
      r.arg1 = std::uint8_t(detail & 3);
      r.arg2 = std::uint8_t(kind - 0xC0);
      r.detail = bits;
      if (what == 5 && low == 1) r.messageId = 61620;
      // `bits` is at most 7, so the two parts do not overlap: 3 with a low byte of 5 gives 43.
      // WatchRecordToColumns takes them apart again with & 7 and >> 3.
      if (what == 6) r.detail = std::uint16_t(bits ^ (8u * low));
      if (what == 7) {
        if (low == 1) r.messageId = 44206;
        // 0x148 is 41 shifted left by 3, so the row shows alarm code 41 while the lower three bits
        // keep their value.
        r.detail = std::uint16_t(bits | 0x148);
      }
    } else {
      break;  // an event kind the list does not know ends the passes
    }
    out.push_back(r);
  }
  return true;
}

// ---- rows ----------------------------------------------------------------------------------------

unsigned WatchAlarmIndex(std::uint16_t w) { return AlarmNumberFromFlags(w); }

bool WatchUsesGroups() {
  CK7ToolApp* app = K7App();
  // Groups are on without an application object and when the setting is absent.
  return !app || app->GetProfileInt(QStringLiteral("Setup"), QStringLiteral("K7UseGroups"), 1) != 0;
}

QStringList WatchHeaderColumns(bool groups) {
  // Seven columns with groups, six without. WatchRecordToColumns must give the same number in each
  // of its branches.
  QStringList h{LoadK7String(62003), LoadK7String(60098), LoadK7String(62021)};
  if (groups) h << LoadK7String(62004) << LoadK7String(62005);
  else h << LoadK7String(62129);
  h << LoadK7String(62006) << LoadK7String(62007);
  return h;
}

QStringList WatchRecordToColumns(const WatchRecord& r, bool groups) {
  QStringList c;
  auto positionBlanks = [&] {
    c << Blank();
    if (groups) c << Blank();
  };
  const QString name = r.NameText();
  if (std::uint32_t(r.time) == 0 || std::uint32_t(r.time >> 32) == 0) {
    c << QStringLiteral(" ? ") << name << QStringLiteral(" ? ");
    positionBlanks();
    c << Blank();
    QString last = QStringLiteral(" ? ");
    AppendCode(last, 10);
    c << last;
    return c;
  }
  c << FormatFileTime(r.time);
  if (r.kind & WatchRecord::kStatus) {
    if (r.messageId == kIdsWatchLogCleared) {
      c << Blank() << WatchMessage(r.messageId, name);
    } else {
      c << name;
      // The message takes two numbers in both cases. Without groups the first is 0 and the second
      // combines both: arg1 2 and arg2 5 give 67.
      if (groups) c << WatchMessage(r.messageId, int(r.arg1), int(r.arg2));
      else c << WatchMessage(r.messageId, 0, int(r.arg2) + 31 * int(r.arg1));
    }
    positionBlanks();
    c << Blank();
    const unsigned code = r.detail & 0xFF;
    QString last = code >= 1 && code <= 22 ? ComResultText(code) : Blank();
    if (last.isEmpty()) last = Blank();
    // A result of 0 ends with 6; any other result, or a cleared log, ends with 10.
    AppendCode(last, code != 0 || r.messageId == kIdsWatchLogCleared ? 10 : 6);
    c << last;
    return c;
  }
  c << name << WatchMessage(r.messageId, int(r.detail));
  if (r.arg2 != 0) {
    if (groups) c << QString::number(r.arg1) << QString::number(r.arg2);
    else c << QString::number(int(r.arg2) + 31 * int(r.arg1));
  } else {
    positionBlanks();
  }
  const unsigned program = r.detail & 7;
  const unsigned code = (r.detail >> 3) & 0xFF;
  // The step is stored from 0 and shown from 1, so detail 43 shows step 4 and alarm code 5. Step 0
  // stays blank, as does the step under code 41.
  if ((r.kind & WatchRecord::kSeamEvent) && program != 0 && code != 41) c << QString::number(program + 1);
  else c << Blank();
  if (r.kind & WatchRecord::kSeamEvent) {
    if (code != 0) {
      QString last = AlarmCell(code);
      AppendCode(last, 10);
      c << last;
    } else {
      c << Blank();
    }
    return c;
  }
  QString last = AlarmCell(WatchAlarmIndex(r.detail));
  if (!(r.kind & WatchRecord::kAlarm) && (r.detail & 0xC000)) last = QStringLiteral("[?]") + last + QStringLiteral("[?]");
  AppendCode(last, 10);
  c << last;
  return c;
}

QString WatchRecordToRow(const WatchRecord& record, bool groups) {
  QString row = WatchRecordToColumns(record, groups).join(QLatin1Char('\t'));
  if (record.kind & WatchRecord::kSeamData) {
    // The end codes 10 and 6 are even, so the mark for seam data fits into the lowest bit: 11 and
    // 7. A row ending in plain text gets the character 1 instead.
    if (!row.isEmpty() && row.back().unicode() < 32) row.back() = QChar(char16_t(row.back().unicode() | 1));
    else AppendCode(row, 1);
  }
  return row;
}
