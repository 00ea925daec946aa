/*
 * Finds the records of a log file by walking it, since a seam record is followed by a varying
 * number of samples and no offset can be computed from a row number. LoadFile decides whether to
 * go on from the last position or start over, IndexFrom then appends offsets from m_next on, and
 * the row and seam methods open the file afresh and read at those offsets. The index therefore may
 * be older than the file, and each reader checks what it finds. The seam opener and closer are
 * shared by all lists of the process.
 */
#include "logging/CPro2LogWnd.h"

#include "core/ByteOrder.h"
#include "core/CK7ToolApp.h"
#include "core/Cp1252.h"
#include "core/K7Strings.h"

#include <QFile>

#include <cstring>
#include <ctime>
#include <limits>

namespace {

constexpr unsigned kIdsTime = 62003, kIdsMessage = 62021, kIdsSeam = 62129, kIdsProg = 62006;
constexpr unsigned kIdsGroup = 62004, kIdsPart = 62005;
constexpr unsigned kIdsTimeFormat = 62008;
constexpr unsigned kIdsValuesRecorded = 61621, kIdsMeasuringValues = 62001, kIdsMs = 60070, kIdsS = 60073;
constexpr unsigned kIdsAlarmShown = 61603, kIdsAlarm = 62007;
constexpr unsigned kIdsSeamStart = 61605;  // 61605..61608: seam start, running, program change, seam end
constexpr unsigned kTextBase = 44000;      // alarm numbers and status codes
constexpr unsigned kIdsGroupPart = 62036, kIdsSeamNumber = 62130;
constexpr uint8_t kAlarmNoProgram = 41;

constexpr qint64 kSeamHead = qint64(pro2log::kRecordSize + pro2log::kSeamInfoSize);  // 288
constexpr qint64 kListHead = 30 + 4;                // device name field, seam count
constexpr qint64 kBlockHead = 8 + 1 + 1 + 256 + 4;  // 270
constexpr qint64 kChunk = qint64(1) << 20;

// One of these characters is appended to a row's text as its last character to carry the style.
constexpr QChar kStyleSeam(5), kStyleSeamClosed(4), kStyleStatus(6), kStyleAlarm(10);

// A static inside a function is built on first use, so the opener can be set at any time, even
// before other statics exist.
CPro2LogWnd::SeamOpener& Opener() {
  static CPro2LogWnd::SeamOpener opener;
  return opener;
}

std::function<void()>& Closer() {
  static std::function<void()> closer;
  return closer;
}

// Stops at max as well as at a zero byte, because a name that fills its field has no terminator.
QString NarrowText(const uint8_t* p, int max) {
  int n = 0;
  while (n < max && p[n] != 0) ++n;
  return FromCp1252(QByteArrayView(reinterpret_cast<const char*>(p), n));
}

// Reads a file forwards through a window of up to kChunk bytes, so that a walk over millions
// of small records costs a few large reads.
class CChunkReader {
 public:
  explicit CChunkReader(QFile& file) : m_file(file) {}
  // `size` bytes at `pos`, or nullptr when the file ends before them.
  const uint8_t* At(qint64 pos, qint64 size) {
    // The buffer starts empty, so the first call always reads. A returned pointer is good only
    // until the next call, which may replace the buffer.
    if (pos < m_start || pos + size > m_start + m_buf.size()) {
      if (!m_file.seek(pos)) return nullptr;
      m_buf = m_file.read(std::max(kChunk, size));
      // The new window starts exactly at the requested position, so a record that straddled the
      // old window's end is read again whole.
      m_start = pos;
      if (m_buf.size() < size) return nullptr;
    }
    return reinterpret_cast<const uint8_t*>(m_buf.constData()) + (pos - m_start);
  }

 private:
  QFile& m_file;
  QByteArray m_buf;
  qint64 m_start = 0;
};

}  // namespace

CPro2LogWnd::CPro2LogWnd(QWidget* parent) : CListWnd(parent) {
  // Without an application object the member's default stands, which is also the default of the
  // setting: groups are used.
  if (CK7ToolApp* app = K7App())
    m_useGroups = app->GetProfileInt(QStringLiteral("Setup"), QStringLiteral("K7UseGroups"), 1) != 0;
  m_timer.setInterval(kFollowIntervalMs);
  connect(&m_timer, &QTimer::timeout, this, [this] { Follow(); });
}

CPro2LogWnd::~CPro2LogWnd() {
  // The seams this list opened go with it (and those of any other list of the process).
  if (Closer()) Closer()();
}

// Both are replaced together, so a call without closeAll also drops the closer set earlier.
void CPro2LogWnd::SetSeamOpener(SeamOpener opener, std::function<void()> closeAll) {
  Opener() = std::move(opener);
  Closer() = std::move(closeAll);
}
bool CPro2LogWnd::HasSeamOpener() { return bool(Opener()); }

// Leaves m_path to the caller. The length -1 equals no real file length, so the next LoadFile
// cannot take its shortcut for an unchanged file.
void CPro2LogWnd::ResetIndex() {
  m_offsets.clear();
  m_header = {};
  m_headerSize = 0;
  m_next = 0;
  m_length = -1;
}

// Also ends the following: with the path cleared and the timer stopped, nothing is read until
// LoadFile is called again.
bool CPro2LogWnd::Reload() {
  m_timer.stop();
  m_path.clear();
  ResetIndex();
  return CListWnd::Reload();
}

bool CPro2LogWnd::Follow() { return m_path.isEmpty() ? false : LoadFile(m_path); }

// A cut does not undo the pass: records found before it stay indexed, the return value still tells
// of them, and m_next stays on the cut record.
bool CPro2LogWnd::IndexFrom(QFile& file, qint64 length, bool* cut) {
  *cut = false;
  CChunkReader reader(file);
  const size_t before = m_offsets.size();
  qint64 pos = m_next;
  // A record that is only partly written fails this test and is left for a later pass, which
  // begins at its first byte.
  while (pos <= length - qint64(pro2log::kRecordSize)) {
    const uint8_t* rec = reader.At(pos, qint64(pro2log::kRecordSize));
    if (!rec) break;
    qint64 next = pos + qint64(pro2log::kRecordSize);
    if (rec[8] == pro2log::kRecSeamData) {
      // This call may move the window and leave rec dangling, so rec must not be used after it.
      const uint8_t* info = reader.At(next, qint64(pro2log::kSeamInfoSize));
      if (!info) {
        *cut = true;  // the seam info is still being written: index it on a later pass
        break;
      }
      // u32 count × 8 fits easily in 64 bits; the next record may lie behind the end while
      // the samples are written.
      next = pos + kSeamHead + qint64(GetU32(info)) * qint64(pro2log::kSampleSize);
    }
    m_offsets.push_back(pos);
    pos = next;
  }
  // A seam at 1000 with 500 samples puts the next record at 1000 + 288 + 4000 = 5288. If the file
  // ends at 3000 the seam is listed already, and later passes add nothing until a whole record
  // fits behind 5288.
  m_next = pos;
  return m_offsets.size() != before;
}

bool CPro2LogWnd::LoadFile(const QString& pathIn) {
  const QString path = pathIn;  // a copy: the timer passes m_path itself, which is reset below
  m_timer.stop();
  const bool samePath = path == m_path;  // file names on this system are case-sensitive
  QFile file(path);
  const bool opened = file.open(QIODevice::ReadOnly);
  const qint64 length = opened ? file.size() : -1;
  // The usual case of a tick: nothing was written, so not even the header is read.
  if (samePath && opened && length == m_length) {
    m_timer.start();
    return false;
  }

  // The same file grown behind its last indexed record with the same header: walk only the
  // new part. Anything else (another file, a shorter file, a new header) starts over.
  bool incremental = false;
  std::optional<pro2log::Header> header;
  size_t headerSize = 0;
  // The header is read again each time the length differs, since a file replaced by a longer one
  // can be told from a grown one only by it.
  if (opened) header = pro2log::ReadHeader(file, &headerSize);
  // After a first pass that met a cut seam info m_length is still -1, so any length passes and the
  // walk resumes at m_next.
  if (samePath && header && m_headerSize != 0 && *header == m_header && length >= m_length)
    incremental = true;

  if (!incremental) {
    // Path and index are emptied before the base class reloads, so rows requested during that call
    // cannot come from the old file.
    m_path.clear();
    ResetIndex();
    CListWnd::Reload();
    if (!opened) {
      // Keep following the path: the file may appear later.
      m_path = path;
      UpdateScrollBars();
      FetchVisibleLines(true);
      m_timer.start();
      return false;
    }
    m_path = path;
    // The path is set and the timer runs on, so a file whose header is not complete yet is tried
    // again at each tick. m_headerSize is still 0 then, which forces a fresh start.
    if (!header) {
      m_timer.start();
      return false;
    }
    m_header = *header;
    m_headerSize = headerSize;
    m_next = qint64(headerSize);
    ++m_fullIndexCount;
  }

  bool cut = false;
  const bool added = IndexFrom(file, length, &cut);
  if (!cut) m_length = length;  // a cut seam info: the next tick tries again
  UpdateScrollBars();
  FetchVisibleLines(true);
  m_timer.start();
  // Indexing anew counts as a change even when the file holds no record, because the old rows are
  // gone. The signal comes last, when index, length and timer are settled.
  const bool changed = added || !incremental;
  if (changed) Q_EMIT Indexed(GetLineCount());
  return changed;
}

// Six columns with groups, five without. SeamId brings the extra tab for group and part, so the
// two must be changed together.
QString CPro2LogWnd::GetHeaderText() {
  const QString t = LoadK7String(kIdsTime), m = LoadK7String(kIdsMessage), p = LoadK7String(kIdsProg);
  if (m_useGroups)
    return t + u'\t' + m + u'\t' + LoadK7String(kIdsGroup) + u'\t' + LoadK7String(kIdsPart) + u'\t' + p + u'\t' + m;
  return t + u'\t' + m + u'\t' + LoadK7String(kIdsSeam) + u'\t' + p + u'\t' + m;
}

// Rows are counted in int, so records beyond its maximum stay in the index but are not listed.
int CPro2LogWnd::GetLineCount() {
  return int(std::min<size_t>(m_offsets.size(), size_t(std::numeric_limits<int>::max())));
}

QString CPro2LogWnd::TimeText(uint64_t fileTime) {
  const QDateTime local = pro2log::LocalTimeOfFileTime(fileTime);
  const std::time_t secs = std::time_t(local.toSecsSinceEpoch());
  std::tm tm{};
  localtime_r(&secs, &tm);
  QByteArray format = LoadK7String(kIdsTimeFormat).toUtf8();
  if (format.isEmpty()) format = "%Y/%m/%d %H:%M:%S";
  char buffer[128];
  // strftime returns 0 when the text does not fit, and the buffer's content is then undefined;
  // using n as the length gives an empty string in that case.
  const size_t n = std::strftime(buffer, sizeof buffer, format.constData(), &tm);
  return QString::fromUtf8(buffer, qsizetype(n));
}

// Only the low two bits of the byte are the group. Byte 6 with part 5 is group 2, shown as two
// columns, or as the single number 2 × 31 + 5 = 67 without groups.
QString CPro2LogWnd::SeamId(uint8_t groupByte, uint8_t part) const {
  const int group = groupByte & 3;
  if (m_useGroups) return QStringLiteral("%1\t%2").arg(group).arg(part);
  return QString::number(group * 31 + part);
}

// With the numbers 7 and 20, "%03d of %d%%" becomes "007 of 20%". Surplus numbers are ignored.
QString CPro2LogWnd::FormatNumberText(const QString& text, std::initializer_list<int> values) {
  QString out;
  out.reserve(text.size() + 8);
  auto next = values.begin();
  for (qsizetype i = 0; i < text.size(); ++i) {
    if (text[i] != u'%' || i + 1 >= text.size()) {
      out += text[i];
      continue;
    }
    if (text[i + 1] == u'%') {
      out += u'%';
      ++i;
      continue;
    }
    // "%d", "%Nd" or "%0Nd" (N one or two digits) take the next number.
    qsizetype j = i + 1;
    const bool zero = text[j] == u'0';
    if (zero) ++j;
    int width = 0;
    while (j < text.size() && j < i + 4 && text[j].isDigit()) width = width * 10 + text[j++].digitValue();
    if (j < text.size() && text[j] == u'd' && next != values.end()) {
      out += QStringLiteral("%1").arg(*next++, width, 10, QLatin1Char(zero ? '0' : ' '));
      i = j;
      continue;
    }
    // Another letter follows or the numbers are used up: only the percent sign is copied here, and
    // the characters after it pass through the loop as plain text.
    out += text[i];
  }
  return out;
}

QString CPro2LogWnd::RecordToText(const uint8_t* rec, const uint8_t* info) const {
  const uint64_t ft = GetU64(rec);
  // A time with either half zero counts as missing. The row is still made, so that row numbers
  // keep matching the index.
  if (uint32_t(ft) == 0 || uint32_t(ft >> 32) == 0)
    return (m_useGroups ? QStringLiteral(" ? \t ? \t \t \t \t ? ") : QStringLiteral(" ? \t ? \t \t \t ? ")) + kStyleAlarm;
  const QString t = TimeText(ft);
  const uint8_t type = rec[8], groupByte = rec[9], part = rec[10], prog = rec[11], code = rec[12], arg = rec[13];
  switch (type) {
    case pro2log::kRecSeamData: {
      // Without seam info, as when it is not fully written, the row shows zero values and an empty
      // name.
      const uint32_t n = info ? GetU32(info) : 0;
      const int interval = info ? info[4] : 0;  // low byte of MeasureLayout: 1/50 s
      const QString name = info ? NarrowText(info + 16 + 176, 20) : QString();
      // 250 values at interval 2 are 40 ms apart and last 250 × 2 / 50 = 10.00 seconds.
      const double seconds = double(n) * interval / 50.0;
      return t + u'\t' + LoadK7String(kIdsValuesRecorded) + u'\t' + SeamId(groupByte, part) +
             QStringLiteral("\t \t\"%1\" (%2 %3 * %4 %5 = %6 %7) ")
                 .arg(name)
                 .arg(n)
                 .arg(LoadK7String(kIdsMeasuringValues))
                 .arg(interval * 20)
                 .arg(LoadK7String(kIdsMs))
                 .arg(seconds, 0, 'f', 2)
                 .arg(LoadK7String(kIdsS)) +
             (HasSeamOpener() ? kStyleSeam : kStyleSeamClosed);
    }
    case pro2log::kRecSeamStart:
    case pro2log::kRecWelding:
    case pro2log::kRecProgramChange:
    case pro2log::kRecSeamEnd:
      // The text is picked by the distance from the first type, so these four record types must
      // stay consecutive and in the order of their strings.
      return t + u'\t' + LoadK7String(kIdsSeamStart + (type - pro2log::kRecSeamStart)) + u'\t' +
             SeamId(groupByte, part) + u'\t' + QString::number(prog) + QStringLiteral("\t ");
    case pro2log::kRecAlarmShown:
    case pro2log::kRecAlarm: {
      QString message = QString::number(code);
      QString alarm = LoadK7String(kTextBase + code);
      // Only this alarm type has its argument byte filled into the text; the other shows the table
      // text as it stands.
      if (type == pro2log::kRecAlarm) alarm = FormatNumberText(alarm, {arg});
      if (!alarm.isEmpty()) message += QStringLiteral(" = ") + alarm;
      const QString what = LoadK7String(type == pro2log::kRecAlarmShown ? kIdsAlarmShown : kIdsAlarm);
      const QString progText = (code == kAlarmNoProgram || prog == 0) ? QStringLiteral(" ") : QString::number(prog);
      return t + u'\t' + what + u'\t' + SeamId(groupByte, part) + u'\t' + progText + u'\t' + message + kStyleAlarm;
    }
    case pro2log::kRecStatus:
      return t + u'\t' + FormatNumberText(LoadK7String(kTextBase + code), {arg}) + QStringLiteral("\t \t ") +
             (m_useGroups ? QStringLiteral("\t ") : QString()) + kStyleStatus;
    default:
      return t + (m_useGroups ? QStringLiteral("\t ? \t \t \t \t ? ") : QStringLiteral("\t ? \t \t \t ? ")) + kStyleAlarm;
  }
}

bool CPro2LogWnd::GetLines(int first, int count, QStringList& rows) {
  rows.clear();
  // An empty request succeeds even without a file; a negative first row or count fails.
  if (m_path.isEmpty() || first < 0 || count <= 0) return count == 0;
  QFile file(m_path);
  if (!file.open(QIODevice::ReadOnly) || !pro2log::ReadHeader(file)) return false;
  const int end = std::min<int>(first + count, GetLineCount());
  uint8_t buf[kSeamHead];
  for (int i = first; i < end; ++i) {
    if (!file.seek(m_offsets[size_t(i)])) return false;
    std::memset(buf, 0, sizeof buf);
    // Reads enough for a seam's info in one go. For other records the surplus belongs to whatever
    // follows and is not looked at.
    const qint64 got = file.read(reinterpret_cast<char*>(buf), kSeamHead);
    if (got < qint64(pro2log::kRecordSize)) return false;  // the file shrank: the next tick re-indexes
    const bool seam = buf[8] == pro2log::kRecSeamData;
    rows << RecordToText(buf, seam && got >= kSeamHead ? buf + pro2log::kRecordSize : nullptr);
  }
  return true;
}

// Reads the record again from the file and checks its type, because the file may have changed
// since it was indexed. The list is written only on success, so a failed call leaves the caller's
// untouched.
bool CPro2LogWnd::BuildSeamList(int row, QByteArray* list, QString* title) {
  const qint64 offset = RecordOffset(row);
  if (offset < 0) return false;
  QFile file(m_path);
  if (!file.open(QIODevice::ReadOnly)) return false;
  const auto header = pro2log::ReadHeader(file);
  if (!header || !file.seek(offset)) return false;
  const QByteArray head = file.read(kSeamHead);
  if (head.size() != kSeamHead) return false;
  const auto* rec = reinterpret_cast<const uint8_t*>(head.constData());
  const uint8_t* info = rec + pro2log::kRecordSize;
  if (rec[8] != pro2log::kRecSeamData) return false;
  const uint32_t n = GetU32(info);
  if (n == 0) return false;
  // The count comes from the file: its samples must be in the file, and the block must fit a
  // byte array, before anything is allocated.
  const qint64 sampleBytes = qint64(n) * qint64(pro2log::kSampleSize);
  // Sound because the head was read in full, and a 32-bit count times 8 cannot overflow 64 bits.
  if (sampleBytes > file.size() - (offset + kSeamHead)) return false;
  const qint64 total = kListHead + kBlockHead + sampleBytes;  // 304 + 8n
  if (total > qint64(std::numeric_limits<int>::max()) / 2) return false;

  QByteArray out(qsizetype(total), '\0');
  auto* p = reinterpret_cast<uint8_t*>(out.data());
  std::memcpy(p, header->data() + pro2log::kDeviceNameAt, 30);
  PutU32(p + 30, 1);
  uint8_t* block = p + kListHead;
  std::memcpy(block, rec, 8);   // FILETIME
  block[8] = rec[10];           // part
  // Part and group byte stand in the opposite order to the record's.
  block[9] = rec[9];            // block × 4 + group
  std::memcpy(block + 10, info + 16, 256);
  PutU32(block + 266, n);
  // The file position is still just behind the head read above, where the samples begin, so no
  // seek is needed.
  if (file.read(reinterpret_cast<char*>(block + kBlockHead), sampleBytes) != sampleBytes) return false;
  if (title) {
    QString t = NarrowText(info + 16 + 176, 20);
    const uint64_t ft = GetU64(rec);
    // A seam without a valid time gets its name alone as title.
    if (uint32_t(ft) != 0 && uint32_t(ft >> 32) != 0) {
      const int group = rec[9] & 3, part = rec[10];
      const QString seam = m_useGroups
                               ? FormatNumberText(LoadK7String(kIdsGroupPart), {group, part})
                               : FormatNumberText(LoadK7String(kIdsSeamNumber), {group * 31 + part});
      t += QStringLiteral(" - ") + TimeText(ft) + QStringLiteral(" - ") + seam;
    }
    *title = t;
  }
  *list = std::move(out);
  return true;
}

void CPro2LogWnd::OpenLine(int index) {
  // Tested before the block is built, since a long seam would otherwise be read for nothing.
  if (!HasSeamOpener()) return;
  QByteArray list;
  QString title;
  if (BuildSeamList(index, &list, &title)) Opener()(list, title);
}
