#pragma once
// The surveillance files: "K7Watch.Bin", a plain array of 48-byte WatchRecords (one per event
// the device tree received while it watched controllers), "K7WatchExt.Bin" with the part
// record and measured values of the events that carry a seam, and the index (the extension
// path + ".ndx": one i64 offset into the extension file per log record, -1 for none).
//
// One program-wide lock serialises every access to the three files: OpenWatchFile takes it
// (waiting without limit) and CloseWatchFile gives it back, so a caller holds it exactly while
// it has one of the two files open.
#include "core/CFileObject.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

struct ComTask;

// One record of "K7Watch.Bin" (48 bytes, little-endian).
struct WatchRecord {
  static constexpr std::size_t kSize = 48;
  // Kind bits.
  static constexpr std::uint8_t kAlarm = 0x01;
  static constexpr std::uint8_t kSeamEvent = 0x02;
  static constexpr std::uint8_t kSeamData = 0x04;   // an extension entry exists
  static constexpr std::uint8_t kValueCount = 0x10; // the extension entry carries a value count
  static constexpr std::uint8_t kStatus = 0x08;

  std::array<char, 31> name{};  // Windows-1252, NUL-terminated
  std::uint8_t kind = 0;
  std::uint64_t time = 0;       // FILETIME, UTC
  std::uint32_t messageId = 0;  // string id of the message text
  std::uint8_t arg1 = 0;        // group, or station (status messages)
  std::uint8_t arg2 = 0;        // part, or line (status messages)
  std::uint16_t detail = 0;

  std::array<std::uint8_t, kSize> ToBytes() const;
  static WatchRecord FromBytes(const std::uint8_t* bytes);
  void SetName(const QString& text);
  QString NameText() const;
  bool operator==(const WatchRecord&) const = default;
};

// Message ids that the list treats apart.
constexpr std::uint32_t kIdsWatchLogCleared = 61617;  // "%s deleted Surveillance LOG"

QString WatchLogPath();
QString WatchExtPath();
QString WatchIndexPath();

// Opens the log (`extension` false) or the extension file with `access` (CFileObject access
// bits), sharing reads, creating it when missing, after taking the surveillance lock; the
// lock stays held until CloseWatchFile. A file that cannot be opened, or a log whose size is
// not a multiple of 48, goes to the file-error dialog: Retry tries again, Ignore creates the
// file anew (empty), Backup puts its ".bak" copy in place and tries again. Null (and the lock
// released) when the user or the situation gives up.
// `ask` false (worker threads): no dialog; a file that cannot be opened gives null.
std::unique_ptr<CFileObject> OpenWatchFile(std::uint32_t access, bool extension, bool ask = true);
// Closes the file and releases the lock; nothing for a null pointer.
void CloseWatchFile(std::unique_ptr<CFileObject>& file);

// Appends one event: the record to the log, its extension entry (when the record claims seam
// data: a part record and at least one value) and its index slot. True when all was written.
bool AppendWatchRecord(WatchRecord record, const std::uint8_t* partRecord, std::uint32_t valueCount,
                       const std::uint8_t* values);

// One extension entry in memory: the record, the seam's part record and its measured values
// (8 bytes each, trailing all-zero values dropped), and the entry's size in the file.
struct WatchEntry {
  WatchRecord record;
  std::array<std::uint8_t, 256> part{};
  std::vector<std::uint8_t> values;
  std::uint64_t fileSize = 0;
  bool rebuilt = false;  // the index was built anew to find it
  std::uint32_t ValueCount() const { return std::uint32_t(values.size() / 8); }
};

// Outcome of reading an extension entry.
enum class WatchEntryRead { Ok, Missing, Failed };
// Reads the entry at the file's position. Missing: the file ends before the entry does (it
// is not there); Failed: the file could not be read (nothing can be said about the entry).
// `withValues` false skips the values (the file position still ends after the entry).
WatchEntryRead ReadWatchEntry(CFileObject& ext, WatchEntry* entry, bool withValues);

// Finds the extension entry of log record `index` (the worker of a click on a row): through
// its index slot, else by rebuilding the index, which also clears the seam-data bits of the
// records whose entries are missing or do not match. The surveillance lock is held only
// while the files are open; `progress` (percent of the rebuild, may be null) is called
// without it. False when the record has no seam data or its entry cannot be found or read.
bool FindWatchEntry(int index, WatchEntry* entry, const std::function<void(int percent)>& progress);

// The measurement list of the entry's seam (30-byte name, count 1, the seam), and the title
// of the measurement window that shows it.
QByteArray WatchEntryMeasureList(const WatchEntry& entry);
QString WatchEntryTitle(const WatchEntry& entry, bool groups);

// The records of a surveillance report (the surveillance task record of ComChannel::AlarmData),
// one per pass: false, with nothing in `out`, when the record is shorter than its counts say
// or names a station outside the 512-entry tables.
bool WatchEventRecords(const ComTask& task, std::vector<WatchRecord>& out);

// Index of the alarm text (string 44000 + index) of an alarm or detail word.
unsigned WatchAlarmIndex(std::uint16_t word);
// The list columns of a record; the last one ends in the row code (CListWnd attribute byte).
// `groups`: the display numbers parts by group and part, else by seam (31 x group + part).
QStringList WatchRecordToColumns(const WatchRecord& record, bool groups);
// The whole list row: the columns joined with TAB; rows with seam data are clickable.
QString WatchRecordToRow(const WatchRecord& record, bool groups);
// The column titles.
QStringList WatchHeaderColumns(bool groups);
// Whether the display numbers parts by group ("Setup"/"K7UseGroups").
bool WatchUsesGroups();
