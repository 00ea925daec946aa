#pragma once
// The application log: one line per event in "K7Tool.Log" (data folder), indexed by
// "K7Tool.Log.NDX" so the log window can show any line at once. A line is
//   <time stamp>\t<user>\t[<type>]\t<message>
// where the time stamp uses the format of text 63000 ("%Y %b %d\t%H:%M:%S": date and time as
// two columns). Entries may be written from any thread; they are serialised here.
//
// Messages are printf formats filled by K7Format: a translated text with wrong or missing
// arguments gives a wrong text, never undefined behaviour.
#include <QEvent>
#include <QPointer>
#include <QString>

#include <cstdarg>
#include <ctime>
#include <mutex>

#include "core/CIndexedTextFile.h"
#include "core/K7Format.h"
#include "core/K7Strings.h"

class QObject;

enum class LogType { Init, Msg, Wrn, Err, Done };

// "INIT", "MSG", "WRN", "ERR" or "DONE".
const char* LogTypeName(LogType type);


class CLogFile {
 public:
  static constexpr unsigned kIdsTimeFormat = 63000;
  static constexpr unsigned kIdsLogDeleted = 63044;  // "0043 - Deleted LOG file (%d Items)"
  static constexpr const char* kDefaultTimeFormat = "%d %b %Y\t%H:%M:%S";

  CLogFile();
  virtual ~CLogFile();
  CLogFile(const CLogFile&) = delete;
  CLogFile& operator=(const CLogFile&) = delete;

  bool Open(const QString& path);
  void Close();

  // Returns the previous format. An empty format becomes kDefaultTimeFormat.
  QString SetTimeFormatById(unsigned id);
  QString SetTimeFormat(const QString& format);
  QString GetTimeFormat() const;

  // The window showing the log (nullptr to clear; the window clears it before it is
  // destroyed). After every change it receives a posted QEvent of LogChangedEvent().
  void SetLogWindow(QObject* window);
  static QEvent::Type LogChangedEvent();

  template <class... Args>
  void WriteLogMessage(LogType type, unsigned stringId, const Args&... args) {
    WriteLogEntry(type, K7Format(LoadK7String(stringId), args...));
  }
  template <class... Args>
  void WriteLogText(LogType type, const QString& format, const Args&... args) {
    WriteLogEntry(type, format.isEmpty() ? QString() : K7Format(format, args...));
  }
  // For C-style callers: a UTF-8 printf format with its argument list.
  void WriteLogV(LogType type, const char* format, va_list args);
  // Appends one entry with an already formatted message.
  void WriteLogEntry(LogType type, const QString& message);

  // Reading for the log window: line count, position, next line.
  uint32_t GetLineCount() const;
  bool SeekLine(uint32_t i);
  bool ReadLine(QString& line);

  // Empties the log, then records "0043 - Deleted LOG file (<old count> Items)".
  void Clear();

  // Passes the progress texts of an index rebuild on (the status bar).
  void SetProgressReporter(std::function<void(const QString&)> reporter);

  // The time stamp for `when` (local time) in `format`; empty when it exceeds 127 characters.
  static QString FormatTimeStamp(const QString& format, std::time_t when);

 private:
  void AppendLocked(LogType type, const QString& message);
  void NotifyLocked();

  mutable std::mutex m_mutex;
  QString m_timeFormat;
  QPointer<QObject> m_logWindow;
  CIndexedTextFile m_file;
};
