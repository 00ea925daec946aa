#pragma once
// The value rules of the measured-value view: which channels a seam carries, how a raw sample
// byte becomes a value text, the computed energy, program steps and events of a sample, the
// step average, sample times and the spacing of the time axis; and the walk over a
// measurement list. No widgets here: the view, its exports and the tests share these.
//
// A sample (K7MESSWERT) is 8 bytes: 0 motor 1 current, 1 welding current, 2 motor 2 / speed /
// angle, 3 wire feed, 4 program step + 1 (low 3 bits), 5 motor 2 current / orientation,
// 6 voltage, 7 event bits (bits 2-7 shown).
#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <array>
#include <cstdint>
#include <vector>

namespace mess {

constexpr int kChannels = 7;
constexpr int kProgramRows = 8;
constexpr int kEventRows = 6;

// Layout bits (GetMeasureLayout): low byte the sample interval in 1/50 s.
constexpr std::uint16_t kMotor1 = 0x0100;
constexpr std::uint16_t kMotor2 = 0x0200;
constexpr std::uint16_t kRoraZaze = 0x0400;
constexpr std::uint16_t kAngle = 0x0800;
constexpr std::uint16_t kOrientation = 0x1000;
constexpr std::uint16_t kEnergy = 0x2000;

// Seam block (Pro2SeamBlock): FILETIME 0, part 8, block x 4 + group 9, PartRecord 10,
// u32 value count 266, the samples from 270. In a measurement list a seam without values
// still takes one sample slot.
constexpr std::size_t kSeamHeader = 270;
constexpr std::size_t kSeamCountAt = 266;
constexpr std::size_t kSeamPartAt = 10;
constexpr std::size_t kListHead = 34;
constexpr std::size_t kListCountAt = 30;

using Sample = std::array<std::uint8_t, 8>;

// One seam as the view holds it.
struct SeamData {
  std::uint64_t fileTime = 0;
  std::uint8_t part = 0;
  std::uint8_t groupBlock = 0;
  std::uint16_t layout = 0;
  std::vector<Sample> samples;

  int Count() const { return int(samples.size()); }
  // The sample interval in 1/50 s. A part record with interval 0 would divide by zero in the
  // averages and the time axis; it is read as one fiftieth of a second.
  int Interval() const { return (layout & 0xFF) ? (layout & 0xFF) : 1; }
};

// Builds the seam from a seam block of `size` bytes; false (and `out` empty) for a block
// shorter than its header or than its value count says, or one without values.
bool SeamFromBlock(const std::uint8_t* block, std::size_t size, SeamData* out);

bool ChannelPresent(std::uint16_t layout, int channel);
QString ChannelTitle(std::uint16_t layout, int channel);
QString ChannelUnit(std::uint16_t layout, int channel, bool metric);
// Title[unit] without blanks; the time caption likewise.
QString ChannelCaption(std::uint16_t layout, int channel, bool metric);
QString TimeCaption();
// The value text of a raw value of the channel; empty for an absent channel.
QString FormatValue(std::uint16_t layout, int channel, int raw, bool metric);

// Energy raw value (x 4 J/mm) from current b1, speed b2 and voltage b6; 0 without layout bit.
int EnergyRaw(std::uint16_t layout, std::uint8_t b1, std::uint8_t b2, std::uint8_t b6);
// Raw value of channel c at sample i (i clamped into the seam); 0 without samples.
int RawValue(const SeamData& seam, int channel, int index);
// Program row 0-7 of the sample, -1 outside the seam.
int ProgramStep(const SeamData& seam, int index);
bool EventBit(const SeamData& seam, int index, int event);
QString ProgramName(int row);
QString EventName(int event);
// The largest step of any sample plus 1; 8 without samples.
int ProgramRowCount(const SeamData& seam);
// The largest raw value of every channel plus 1; 251 without samples.
int MaxRawPlusOne(const SeamData& seam);

// Step average of channel c around sample i, 0 when none.
int StepAverage(const SeamData& seam, int channel, int index);
// Samples left out at each end of a run for the average.
int AverageTrim(int interval);

// "0" for sample 0, "%.2f" seconds for 1..n, empty otherwise.
QString TimeText(int interval, int index, int count);

// Time axis: the major tick spacing in pixels for `xs` pixels per sample. The spacing starts
// at twice the samples of the smallest multiple of the interval that is whole tenths of a
// second and doubles until `labelWidth(sample)` + 4 fits for every label.
template <typename LabelWidth>
int TimeAxisMajor(int xs, int interval, int count, LabelWidth labelWidth) {
  if (interval < 1) interval = 1;
  int t = interval;
  while (t % 5) t += interval;
  long long major = 2LL * xs * (t / interval);
  if (major < 2) major = 2;
  for (;;) {
    bool fits = true;
    for (long long px = major; px / xs < count; px += major)
      if (labelWidth(int(px / xs)) + 4 > major) { fits = false; break; }
    if (fits || major > (1LL << 24)) return int(major);
    major *= 2;
  }
}

// Catmull-Rom between v1 and v2 (t in 0..1) clamped to the range of v1 and v2.
double ClampedSpline(double v0, double v1, double v2, double v3, double t);

// Measurement list walk: the number of seams that the list really holds (the head's count
// cut to what fits), and the offset of seam `index`, or -1.
int SeamCountInList(QByteArrayView list);
qsizetype SeamOffset(QByteArrayView list, int index);
std::size_t SeamBlockSize(const std::uint8_t* block);

// Removes samples [first, end) of the seam at `index` from the list in place: the tail moves
// down and the list keeps its size. A seam left without values keeps its one zero slot.
// False when nothing was cut.
bool CutSeamValues(QByteArray& list, int index, int first, int end);

// Removes the seams at `indices` (ascending) from the list in place: the later seams move up,
// the count drops and the list shrinks to what it holds. The new count, -1 for a bad index.
int RemoveMeasureRecords(QByteArray& list, const std::vector<int>& indices);
// A list of the one seam at `index` under the list's own head; empty without that seam.
QByteArray SingleSeamList(QByteArrayView list, int index);

// Local time text of a FILETIME (100 ns since 1601, UTC) after pattern 62008; a time that
// does not convert shows as 1 January 1970 00:00:00 UTC in local time.
QString FileTimeText(std::uint64_t fileTime);

}  // namespace mess
