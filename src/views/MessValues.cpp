// Value rules of the measured-value view.
#include "views/MessValues.h"

#include "core/K7Strings.h"
#include "logging/CPro2LogHandler.h"

#include <QtEndian>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <ctime>
#include <span>

namespace mess {

namespace {

// Reads little-endian on every host, and `p` needs no alignment.
std::uint32_t U32(const std::uint8_t* p) { return qFromLittleEndian<std::uint32_t>(p); }

QString Str(unsigned id) { return LoadK7String(id); }

// Value text of a number with one or two decimals, always with a decimal point.
QString Fixed(double v, int decimals) { return QString::number(v, 'f', decimals); }

}  // namespace

// `out` is emptied first, so a refused block leaves no old samples behind. A block with a count of
// 0 is refused here, although the list functions below accept it as a seam with one unused slot.
bool SeamFromBlock(const std::uint8_t* block, std::size_t size, SeamData* out) {
  *out = SeamData{};
  if (!block || size < kSeamHeader) return false;
  const std::uint32_t n = U32(block + kSeamCountAt);
  // Dividing the space instead of multiplying the count rules out an overflow: 2400 bytes behind
  // the header allow at most 300 samples.
  if (n == 0 || (size - kSeamHeader) / 8 < n) return false;
  out->fileTime = qFromLittleEndian<std::uint64_t>(block);
  out->part = block[8];
  out->groupBlock = block[9];
  out->layout = GetMeasureLayout(std::span<const std::uint8_t, 256>(block + kSeamPartAt, 256));
  out->samples.resize(n);
  std::memcpy(out->samples.data(), block + kSeamHeader, 8 * std::size_t(n));
  return true;
}

// Channels 4 and 5 are shared by several layout bits. With kEnergy alone, channels 0, 1, 5 and 6
// are present.
bool ChannelPresent(std::uint16_t layout, int c) {
  switch (c) {
    case 0:
    case 1:
      return true;
    case 2:
    case 3:
      return layout & kMotor1;
    case 4:
      return layout & (kMotor2 | kRoraZaze | kOrientation);
    case 5:
      return layout & (kMotor2 | kAngle | kEnergy);
    case 6:
      return layout & kEnergy;
    default:
      return false;
  }
}

// Where several bits claim a channel, the first test wins: on channel 5 energy goes before motor
// 2, and motor 2 before the angle. ChannelUnit and FormatValue must keep the same order, or title,
// unit and number would disagree.
QString ChannelTitle(std::uint16_t layout, int c) {
  switch (c) {
    case 0: return Str(60037);
    case 1: return Str(60042);
    case 2: return Str((layout & kMotor1) ? 60096 : 60109);
    case 3: return Str((layout & kEnergy) ? 60132 : (layout & kMotor1) ? 60035 : 60109);
    case 4:
      return Str((layout & kMotor2) ? 60097 : (layout & kRoraZaze) ? 60110 : (layout & kOrientation) ? 60111 : 60109);
    case 5: return Str((layout & kEnergy) ? 60175 : (layout & kMotor2) ? 60036 : (layout & kAngle) ? 60112 : 60109);
    case 6: return Str((layout & kEnergy) ? 60177 : 60109);
    default: return Str(60109);
  }
}

QString ChannelUnit(std::uint16_t layout, int c, bool metric) {
  if (!ChannelPresent(layout, c)) return QString();
  const QString feed = Str(metric ? 60068 : 60146);
  switch (c) {
    case 0: return Str(60069);
    case 1:
    case 2: return Str(60071);
    case 3: return feed;
    case 4:
      return Str((layout & kMotor2) ? 60071 : (layout & kRoraZaze) ? 60069 : 60076);
    case 5:
      if (layout & kEnergy) return Str(60068);
      if (layout & kMotor2) return feed;
      return Str(60074);
    case 6: return Str(60176);
    default: return QString();
  }
}

// An absent channel ends in empty brackets, because ChannelUnit returns no text for it.
QString ChannelCaption(std::uint16_t layout, int c, bool metric) {
  return ChannelTitle(layout, c) + QLatin1Char('[') + ChannelUnit(layout, c, metric) + QLatin1Char(']');
}

QString TimeCaption() { return Str(62023) + QLatin1Char('[') + Str(62024) + QLatin1Char(']'); }

// Raw 112 on channel 0 gives "22.4". Raw 92 on channel 1 gives "184", or "368" with motor 2, whose
// layout has a step of 4 instead of 2.
QString FormatValue(std::uint16_t layout, int c, int raw, bool metric) {
  if (!ChannelPresent(layout, c)) return QString();
  auto feed = [&] { return metric ? Fixed(raw / 10.0, 1) : QString::number(raw * 4); };
  switch (c) {
    case 0: return Fixed(raw / 5.0, 1);
    case 1: return QString::number((layout & kMotor2) ? raw * 4 : raw * 2);
    case 2: return Fixed(raw / 10.0, 1);
    case 3: return feed();
    case 4:
      if (layout & kMotor2) return Fixed(raw / 10.0, 1);
      if (layout & kRoraZaze) return Fixed(raw / 5.0, 1);
      // The raw value is offset by 100 to allow for negative numbers: 85 gives "-1.5".
      return Fixed((raw - 100) / 10.0, 1);
    case 5:
      if (layout & kEnergy) return Fixed(raw / 50.0, 2);
      if (layout & kMotor2) return feed();
      return QString::number(raw * 2);
    case 6: return QString::number(raw * 4);
    default: return QString();
  }
}

// Divides the product of b1 and b6 by about 1.66 times b2, rounded and capped at 250. For b1 = 92,
// b2 = 25, b6 = 112 without motor 2: a = 46 * 112 = 5152, d = 25 + 16 + 1 = 42, result 123.
// Without motor 2, b1 is halved to match its smaller step.
int EnergyRaw(std::uint16_t layout, std::uint8_t b1, std::uint8_t b2, std::uint8_t b6) {
  if (!(layout & kEnergy)) return 0;
  const int a = (layout & kMotor2) ? b1 * b6 : (b1 / 2) * b6;
  // Avoids a division by zero; any product above 0 then counts as the cap.
  if (b2 == 0) return a > 0 ? 250 : 0;
  const int p = b2 * 170;
  const int d = b2 + (p >> 8) + ((p >> 7) & 1);
  return std::min(250, (a + (d + 1) / 2) / d);
}

// Maps a channel to its byte in the sample. The index is clamped to the seam, and presence is not
// checked, so callers that care ask ChannelPresent first.
int RawValue(const SeamData& s, int c, int i) {
  if (s.samples.empty() || c < 0 || c >= kChannels) return 0;
  const Sample& v = s.samples[std::size_t(std::clamp(i, 0, s.Count() - 1))];
  switch (c) {
    case 0: return v[6];
    case 1: return v[1];
    case 2: return v[0];
    case 3: return v[3];
    case 4: return v[5];
    case 5: return v[2];
    default: return EnergyRaw(s.layout, v[1], v[2], v[6]);
  }
}

// Stored steps 1 to 8 become rows 0 to 7; a stored 0 wraps to row 7. Outside the seam the result
// is -1, which matches no row.
int ProgramStep(const SeamData& s, int i) {
  if (i < 0 || i >= s.Count()) return -1;
  return (s.samples[std::size_t(i)][4] - 1) & 7;
}

// The event rows start at bit 2 of the last byte: 0x88 has bits 3 and 7 set, which are events 1
// and 5.
bool EventBit(const SeamData& s, int i, int e) {
  if (i < 0 || i >= s.Count() || e < 0 || e >= kEventRows) return false;
  return (s.samples[std::size_t(i)][7] >> (e + 2)) & 1;
}

QString ProgramName(int row) { return Str(61205u + unsigned(std::clamp(row, 0, 7))); }

QString EventName(int e) {
  static constexpr unsigned ids[kEventRows] = {60113, 60045, 60114, 60115, 60116, 60117};
  return Str(ids[std::clamp(e, 0, kEventRows - 1)]);
}

int ProgramRowCount(const SeamData& s) {
  if (s.samples.empty()) return kProgramRows;
  int top = 0;
  for (int i = 0; i < s.Count(); ++i) top = std::max(top, ProgramStep(s, i));
  return top + 1;
}

// An empty seam gives 251, one above the cap of EnergyRaw. The bytes of absent channels count too,
// since RawValue does not filter them.
int MaxRawPlusOne(const SeamData& s) {
  if (s.samples.empty()) return 251;
  int top = 0;
  for (int i = 0; i < s.Count(); ++i)
    for (int c = 0; c < kChannels; ++c) top = std::max(top, RawValue(s, c, i));
  return top + 1;
}

// Integer division makes this 1 plus the whole part of 130 / (20 * interval): 7 samples for
// interval 1, 4 for interval 2, and never less than 1.
int AverageTrim(int interval) {
  if (interval < 1) interval = 1;
  return (interval * 20 + 130) / (interval * 20);
}

// Averages the unbroken run of one program step around sample i, without its edges; the same step
// elsewhere in the seam is not included. At interval 1, a run from 25 to 249 uses samples 32 to
// 241. A run of 15 or fewer leaves nothing and gives 0.
int StepAverage(const SeamData& s, int c, int i) {
  const int step = ProgramStep(s, i);
  if (!ChannelPresent(s.layout, c) || step < 0) return 0;
  const int k = AverageTrim(s.Interval());
  int first = i, last = i;
  while (first > 0 && ProgramStep(s, first - 1) == step) --first;
  while (last + 1 < s.Count() && ProgramStep(s, last + 1) == step) ++last;
  // Samples first + k up to but not including last - k.
  const int from = first + k, to = last - k;
  if (from >= to) return 0;
  long long sum = 0;
  for (int j = from; j < to; ++j) sum += RawValue(s, c, j);
  return int(sum / (to - from));
}

// Index n itself is allowed, so the end of the last sample has a time too: interval 1 and i = 600
// give "12.00".
QString TimeText(int interval, int i, int n) {
  if (i == 0 && n > 0) return QStringLiteral("0");
  if (i < 1 || i > n) return QString();
  if (interval < 1) interval = 1;
  return Fixed(interval * double(i) / 50.0, 2);
}

// A Catmull-Rom curve from v1 at t = 0 to v2 at t = 1, held between these two so that it cannot
// overshoot. For 0, 10, 10, 0 at t = 0.5 the curve gives 11.25, which becomes 10.
double ClampedSpline(double v0, double v1, double v2, double v3, double t) {
  const double t2 = t * t, t3 = t2 * t;
  const double v = 0.5 * (2 * v1 + (-v0 + v2) * t + (2 * v0 - 5 * v1 + 4 * v2 - v3) * t2 + (-v0 + 3 * v1 - 3 * v2 + v3) * t3);
  return std::clamp(v, std::min(v1, v2), std::max(v1, v2));
}

// A seam with count 0 still occupies one slot. Nothing is checked here, so the block must have
// passed the walk in SeamCountInList.
std::size_t SeamBlockSize(const std::uint8_t* block) {
  return kSeamHeader + 8 * std::size_t(std::max<std::uint32_t>(U32(block + kSeamCountAt), 1));
}

// Counts the seams that lie wholly in the list and stops at the first cut-off one, whatever the
// head claims. `off` never passes `size`, so the unsigned subtractions cannot wrap.
int SeamCountInList(QByteArrayView list) {
  if (list.size() < qsizetype(kListHead)) return 0;
  const auto* p = reinterpret_cast<const std::uint8_t*>(list.data());
  const std::uint32_t count = U32(p + kListCountAt);
  std::size_t off = kListHead;
  const std::size_t size = std::size_t(list.size());
  std::uint32_t i = 0;
  for (; i < count; ++i) {
    if (size - off < kSeamHeader) break;
    const std::uint32_t n = std::max<std::uint32_t>(U32(p + off + kSeamCountAt), 1);
    if ((size - off - kSeamHeader) / 8 < n) break;
    off += kSeamHeader + 8 * std::size_t(n);
  }
  return int(std::min<std::uint32_t>(i, 1u << 30));
}

qsizetype SeamOffset(QByteArrayView list, int index) {
  if (index < 0 || index >= SeamCountInList(list)) return -1;
  const auto* p = reinterpret_cast<const std::uint8_t*>(list.data());
  std::size_t off = kListHead;
  for (int i = 0; i < index; ++i) off += SeamBlockSize(p + off);
  return qsizetype(off);
}

// The indices must be strictly ascending and in range. They are all checked before the first
// removal, so a result of -1 means an unchanged list.
int RemoveMeasureRecords(QByteArray& list, const std::vector<int>& indices) {
  const int count = SeamCountInList(list);
  for (std::size_t i = 0; i < indices.size(); ++i)
    if (indices[i] < 0 || indices[i] >= count || (i > 0 && indices[i] <= indices[i - 1])) return -1;
  // From the last to the first, so that the earlier offsets stay where they are.
  for (auto it = indices.rbegin(); it != indices.rend(); ++it) {
    const qsizetype off = SeamOffset(list, *it);
    const qsizetype size = qsizetype(SeamBlockSize(reinterpret_cast<const std::uint8_t*>(list.constData()) + off));
    list.remove(off, size);
  }
  const int left = count - int(indices.size());
  qToLittleEndian<std::uint32_t>(std::uint32_t(left), list.data() + 30);
  // Bytes behind the last remaining seam, such as a cut-off one, are dropped too.
  qsizetype end = qsizetype(kListHead);
  if (left > 0) {
    const qsizetype last = SeamOffset(list, left - 1);
    end = last + qsizetype(SeamBlockSize(reinterpret_cast<const std::uint8_t*>(list.constData()) + last));
  }
  list.truncate(end);
  return left;
}

QByteArray SingleSeamList(QByteArrayView list, int index) {
  const qsizetype off = SeamOffset(list, index);
  if (off < 0) return {};
  QByteArray one(list.data(), qsizetype(kListHead));
  qToLittleEndian<std::uint32_t>(1u, one.data() + 30);
  one.append(list.data() + off,
             qsizetype(SeamBlockSize(reinterpret_cast<const std::uint8_t*>(list.data()) + off)));
  return one;
}

// Removes samples first up to but not including end. With 10 samples, 2 and 5 leave 7, and what
// follows moves down by 24 bytes. Cutting all of them keeps one zeroed slot, as SeamBlockSize
// expects.
bool CutSeamValues(QByteArray& list, int index, int first, int end) {
  const qsizetype off = SeamOffset(list, index);
  if (off < 0 || first < 0 || first >= end) return false;
  auto* p = reinterpret_cast<std::uint8_t*>(list.data());
  std::uint8_t* seam = p + off;
  const std::uint32_t count = U32(seam + kSeamCountAt);
  if (std::uint32_t(end) > count) return false;
  const std::uint32_t kept = count - std::uint32_t(end - first);
  const std::size_t oldSlots = std::max<std::uint32_t>(count, 1), newSlots = std::max<std::uint32_t>(kept, 1);
  std::uint8_t* values = seam + kSeamHeader;
  std::memmove(values + 8 * std::size_t(first), values + 8 * std::size_t(end), 8 * std::size_t(count - end));
  if (kept == 0) std::memset(values, 0, 8);
  // Everything after the seam moves down by the slots that were given up.
  const std::size_t seamEnd = std::size_t(off) + kSeamHeader + 8 * oldSlots;
  const std::size_t shift = 8 * (oldSlots - newSlots);
  // The array keeps its length: the freed bytes stay at the end, where the walk by the head's
  // count does not reach them.
  std::memmove(p + seamEnd - shift, p + seamEnd, std::size_t(list.size()) - seamEnd);
  qToLittleEndian<std::uint32_t>(kept, seam + kSeamCountAt);
  return true;
}

QString FileTimeText(std::uint64_t fileTime) {
  // 100 ns ticks between 1601-01-01 and 1970-01-01.
  constexpr std::int64_t kEpochTicks = 116444736000000000LL;
  std::int64_t secs = 0;
  // Values too large for a signed number keep 0 seconds. A file time of 0 lies in 1601 and ends up
  // at 0 through the year test below.
  if (fileTime <= std::uint64_t(INT64_MAX)) secs = (std::int64_t(fileTime) - kEpochTicks) / 10000000;
  std::time_t t = std::time_t(secs);
  std::tm tm{};
  // A local time before 1900 shows as the time value 0.
  if (!localtime_r(&t, &tm) || tm.tm_year < 0) {
    t = 0;
    localtime_r(&t, &tm);
  }
  char buf[128];
  const QByteArray pattern = Str(62008).toUtf8();
  if (std::strftime(buf, sizeof buf, pattern.constData(), &tm) == 0) return QString();
  return QString::fromUtf8(buf);
}

}  // namespace mess
