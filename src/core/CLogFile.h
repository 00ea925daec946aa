#pragma once
// The application log: one line per event in "K7Tool.Log" (data folder), indexed by
// "K7Tool.Log.NDX" so the log window can show any line at once. A line is
//   <time stamp>\t<user>\t[<type>]\t<message>
// where the time stamp uses the format of text 63000 ("%Y %b %d\t%H:%M:%S": date and time as
// two columns). Entries may be written from any thread; they are serialised here.
//
// Messages are printf formats. Arguments may be numbers, const char* (UTF-8), QString,
// QByteArray or std::string; text arguments are passed on to "%s" as UTF-8.
#include <QEvent>
#include <QPointer>
#include <QString>

#include <cstdarg>
#include <ctime>
#include <mutex>
#include <string>
#include <type_traits>

#include "core/CIndexedTextFile.h"

class QObject;

enum class LogType { Init, Msg, Wrn, Err, Done };

// "INIT", "MSG", "WRN", "ERR" or "DONE".
const char* LogTypeName(LogType type);

namespace k7logdetail {

// Keeps a converted text alive for the duration of the call that formats it.
struct Utf8Arg {
  QByteArray bytes;
  const char* get() const { return bytes.constData(); }
};
template <class T>
struct PlainArg {
  T value;
  T get() const { return value; }
};

inline Utf8Arg ToArg(const QString& s) { return {s.toUtf8()}; }
inline Utf8Arg ToArg(const QByteArray& s) { return {s}; }
inline Utf8Arg ToArg(const std::string& s) { return {QByteArray::fromStdString(s)}; }
inline PlainArg<const char*> ToArg(const char* s) { return {s ? s : "(null)"}; }
template <class T>
auto ToArg(const T& v) {
  if constexpr (std::is_same_v<T, bool> || std::is_same_v<T, char> ||
                std::is_same_v<T, signed char> || std::is_same_v<T, short>) {
    return PlainArg<int>{v};
  } else if constexpr (std::is_same_v<T, unsigned char> || std::is_same_v<T, unsigned short>) {
    return PlainArg<unsigned>{v};
  } else if constexpr (std::is_enum_v<T>) {
    return PlainArg<std::underlying_type_t<T>>{static_cast<std::underlying_type_t<T>>(v)};
  } else if constexpr (std::is_integral_v<T> || std::is_floating_point_v<T>) {
    return PlainArg<std::conditional_t<std::is_same_v<T, float>, double, T>>{v};
  } else {
    static_assert(std::is_pointer_v<T>, "unsupported log argument type");
    return PlainArg<const void*>{v};
  }
}

}  // namespace k7logdetail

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
    WriteLogFormatted(type, LoadFormat(stringId), k7logdetail::ToArg(args).get()...);
  }
  template <class... Args>
  void WriteLogText(LogType type, const QString& format, const Args&... args) {
    WriteLogFormatted(type, format.toUtf8(), k7logdetail::ToArg(args).get()...);
  }
  // `format` is UTF-8.
  void WriteLogV(LogType type, const char* format, va_list args);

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
  static QByteArray LoadFormat(unsigned stringId);
  void WriteLogFormatted(LogType type, QByteArray format, ...);
  void AppendLocked(LogType type, const QString& message);
  void NotifyLocked();

  mutable std::mutex m_mutex;
  QString m_timeFormat;
  QPointer<QObject> m_logWindow;
  CIndexedTextFile m_file;
};
