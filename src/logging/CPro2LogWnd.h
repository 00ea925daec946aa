#pragma once
// A list over one Pro2 log file, one row per record, that follows the file while the server
// writes it. Only the 64-bit offsets of the records are kept; rows are made on demand for the
// rows in view. Once a second the file's length is checked: when it grew, only the part
// behind the last indexed record is walked; when it shrank or its header changed, the file is
// indexed again from the start.
//
// Row styles (the attribute byte of CListWnd): seam values 5 (openable, blue) while a seam
// opener is installed, else 4 (blue, nothing opens); status records 6 (bold blue); alarms,
// other types and records without a time 10 (bold red).
//
// Counts read from the file are never trusted for sizes: a seam's block is built only when
// its count of samples fits the file behind it and the block size fits in memory.
#include "core/CListWnd.h"
#include "logging/Pro2LogFile.h"

#include <QByteArray>
#include <QString>
#include <QTimer>

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <vector>

class CPro2LogWnd : public CListWnd {
  Q_OBJECT

 public:
  static constexpr int kFollowIntervalMs = 1000;

  explicit CPro2LogWnd(QWidget* parent = nullptr);
  ~CPro2LogWnd() override;

  // Shows the file and follows it. True when the index changed (rows added or the file
  // indexed anew); false when nothing changed or the file is no log file (then the list is
  // empty). The follow timer calls it with the current path.
  bool LoadFile(const QString& path);
  // One follow step on the current path (what the timer does).
  bool Follow();
  const QString& Path() const { return m_path; }
  const pro2log::Header& HeaderImage() const { return m_header; }
  qint64 RecordOffset(int row) const { return row >= 0 && size_t(row) < m_offsets.size() ? m_offsets[size_t(row)] : -1; }
  // Full walks from the start since construction (tests and benchmarks tell incremental
  // follows from re-indexing with it).
  int FullIndexCount() const { return m_fullIndexCount; }

  // The measurement list of the seam in a row: a 30-byte head (the header's device name
  // field), u32 seam count 1, then the seam block (FILETIME, part, block × 4 + group, the
  // 256-byte part record, u32 count, count × 8 sample bytes): 304 + 8 × count bytes. False
  // for rows that are no seam, seams without samples, counts that the file cannot hold or a
  // block that would not fit in memory.
  bool BuildSeamList(int row, QByteArray* list, QString* title = nullptr);

  // What opens a seam row (the measurement window). Without one, seam rows are not openable.
  // `closeAll`, when given, closes every window opened so; a list that goes calls it.
  using SeamOpener = std::function<void(const QByteArray& measureList, const QString& title)>;
  static void SetSeamOpener(SeamOpener opener, std::function<void()> closeAll = {});
  static bool HasSeamOpener();

  // The row text of one record (its seam info for type 1), with the style character.
  QString RecordToText(const uint8_t* record, const uint8_t* seamInfo) const;
  // A table text with its "%d", "%Nd" and "%0Nd" filled in turn from the numbers and "%%" made
  // "%"; anything else stays as it is, so no text acts as a format of its own.
  static QString FormatNumberText(const QString& text, std::initializer_list<int> values);
  // A record's FILETIME in local time with the pattern of string 62008.
  static QString TimeText(uint64_t fileTime);

  QString GetHeaderText() override;
  bool Reload() override;
  int GetLineCount() override;
  bool GetLines(int first, int count, QStringList& rows) override;
  void OpenLine(int index) override;

 Q_SIGNALS:
  // The index changed (rows appended or the file indexed anew).
  void Indexed(int rows);

 private:
  void ResetIndex();
  // Walks from m_next; returns true when records were added. False with a cut seam info.
  bool IndexFrom(class QFile& file, qint64 length, bool* cut);
  QString SeamId(uint8_t groupByte, uint8_t part) const;

  QString m_path;
  std::vector<qint64> m_offsets;
  pro2log::Header m_header{};
  size_t m_headerSize = 0;
  qint64 m_next = 0;     // where the next record begins (may lie behind the end while a seam's samples are written)
  qint64 m_length = -1;  // file length at the last completed pass; -1: none
  bool m_useGroups = true;
  int m_fullIndexCount = 0;
  QTimer m_timer;
};
