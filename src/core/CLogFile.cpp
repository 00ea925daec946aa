/*
 * Builds tab-separated, time-stamped log lines, appends them to an indexed text file and reads
 * them back by line number. Entries pass through WriteLogEntry to AppendLocked, which stamps and
 * stores the line and then posts an event to the registered window; Clear calls AppendLocked
 * directly. The methods ending in Locked expect m_mutex to be held already. As std::mutex is not
 * recursive, they must not call a public method that takes it again.
 */
#include "core/CLogFile.h"

#include "core/K7Strings.h"
#include "core/K7Utilities.h"

#include <QCoreApplication>

#include <cwchar>
#include <vector>

const char* LogTypeName(LogType type) {
  switch (type) {
    case LogType::Init:
      return "INIT";
    case LogType::Msg:
      return "MSG";
    case LogType::Wrn:
      return "WRN";
    case LogType::Err:
      return "ERR";
    case LogType::Done:
      return "DONE";
  }
  // Reached for a value outside the enumerators, such as a cast integer.
  return "MSG";
}

CLogFile::CLogFile() { SetTimeFormatById(kIdsTimeFormat); }

CLogFile::~CLogFile() = default;

bool CLogFile::Open(const QString& path) {
  std::lock_guard lock(m_mutex);
  return m_file.Open(path);
}

void CLogFile::Close() {
  std::lock_guard lock(m_mutex);
  m_file.Close();
}

QString CLogFile::SetTimeFormatById(unsigned id) { return SetTimeFormat(LoadK7String(id)); }

QString CLogFile::SetTimeFormat(const QString& format) {
  std::lock_guard lock(m_mutex);
  QString previous = m_timeFormat;
  // An empty format is replaced here, so after construction m_timeFormat is never empty.
  m_timeFormat = format.isEmpty() ? QString::fromLatin1(kDefaultTimeFormat) : format;
  return previous;
}

QString CLogFile::GetTimeFormat() const {
  std::lock_guard lock(m_mutex);
  return m_timeFormat;
}

QEvent::Type CLogFile::LogChangedEvent() {
  // registerEventType gives a new number on each call; the static keeps one for the whole process.
  static const QEvent::Type type = static_cast<QEvent::Type>(QEvent::registerEventType());
  return type;
}

void CLogFile::SetLogWindow(QObject* window) {
  std::lock_guard lock(m_mutex);
  m_logWindow = window;
}

void CLogFile::SetProgressReporter(std::function<void(const QString&)> reporter) {
  std::lock_guard lock(m_mutex);
  m_file.SetProgressReporter(std::move(reporter));
}

QString CLogFile::FormatTimeStamp(const QString& format, std::time_t when) {
  std::tm local{};
  localtime_r(&when, &local);
  const std::wstring wformat = format.toStdWString();
  wchar_t buf[128];
  const size_t n = std::wcsftime(buf, 128, wformat.c_str(), &local);
  return QString::fromWCharArray(buf, static_cast<int>(n));  // 0 also when it did not fit
}

void CLogFile::WriteLogV(LogType type, const char* format, va_list args) {
  // A null or empty format still writes an entry, with an empty message.
  WriteLogEntry(type, format && *format ? QString::vasprintf(format, args) : QString());
}

void CLogFile::WriteLogEntry(LogType type, const QString& message) {
  std::lock_guard lock(m_mutex);
  AppendLocked(type, message);
}

void CLogFile::AppendLocked(LogType type, const QString& message) {
  const QString stamp = FormatTimeStamp(m_timeFormat, std::time(nullptr));
  const QString user = GetLocalUserName().left(255);
  // The message is added after arg() has run, so a "%1" inside it stays as written.
  const QString line = QStringLiteral("%1\t%2\t[%3]\t").arg(stamp, user, QLatin1String(LogTypeName(type))) +
                       message + QLatin1Char('\n');
  m_file.AppendLine(line);
  NotifyLocked();
}

void CLogFile::NotifyLocked() {
  // The window clears itself here (under the same lock) before it is destroyed, so the
  // pointer is valid while the event is posted; Qt drops events of objects deleted later.
  if (m_logWindow) QCoreApplication::postEvent(m_logWindow.data(), new QEvent(LogChangedEvent()));
}

uint32_t CLogFile::GetLineCount() const {
  std::lock_guard lock(m_mutex);
  return m_file.GetLineCount();
}

bool CLogFile::SeekLine(uint32_t i) {
  std::lock_guard lock(m_mutex);
  return m_file.SeekLine(i);
}

bool CLogFile::ReadLine(QString& line) {
  std::lock_guard lock(m_mutex);
  return m_file.ReadLine(line);
}

void CLogFile::Clear() {
  const QString format = LoadK7String(kIdsLogDeleted);
  std::lock_guard lock(m_mutex);
  // Read before Truncate, or the entry would report 0. With 40 lines it reports 40, and the log
  // then holds that one new line.
  const uint32_t count = m_file.GetLineCount();
  m_file.Truncate();
  NotifyLocked();
  AppendLocked(LogType::Msg, K7Format(format, count));
}
