/*
 * Owns the process-wide log file and plugs it into the application's service table, so that
 * callers can log through the table by type name.
 */
#include "core/K7AppLog.h"

#include "core/K7AppServices.h"

CLogFile& K7AppLog() {
  static CLogFile* log = new CLogFile;  // lives until exit: windows and threads may log late
  return *log;
}

namespace {
// Matching is case-sensitive, and an unknown name is logged as a plain message.
LogType TypeFromName(const QString& name) {
  if (name == QLatin1String("INIT")) return LogType::Init;
  if (name == QLatin1String("ERR")) return LogType::Err;
  if (name == QLatin1String("WRN")) return LogType::Wrn;
  if (name == QLatin1String("DONE")) return LogType::Done;
  return LogType::Msg;
}
}  // namespace

void RegisterAppLogServices() {
  CK7AppServices& s = K7AppServices();
  // Only empty slots are filled, so a service set earlier stays.
  if (!s.openLog) s.openLog = [](const QString& path) { return K7AppLog().Open(path); };
  if (!s.writeLog)
    s.writeLog = [](const QString& type, const QString& text) {
      K7AppLog().WriteLogEntry(TypeFromName(type), text);
    };
  if (!s.closeLog) s.closeLog = [] { K7AppLog().Close(); };
}
