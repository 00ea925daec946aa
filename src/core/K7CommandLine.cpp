/*
 * Walks the arguments from left to right until one matches the switch table. The two arguments
 * after it are copied unchecked, even if they look like switches themselves.
 */
#include "core/K7CommandLine.h"

K7CommandLine ParseK7CommandLine(const QStringList& args) {
  using A = K7CommandLine::Action;
  static const struct {
    const char* text;
    A action;
  } kSwitches[] = {
      {"/BACKUP", A::Backup}, {"/PRO2LOGON", A::Pro2LogOn}, {"/PRO2LOGOFF", A::Pro2LogOff},
      {"/LOGVIEW", A::LogView}, {"/TRAY", A::Tray},       {"/STOP", A::Stop},
      {"/DELETE", A::Delete}, {"/RESTART", A::Restart},   {"/START", A::Start},
  };
  K7CommandLine cl;
  for (qsizetype i = 0; i < args.size(); ++i) {
    if (args[i].compare(QLatin1String("/SERVICE"), Qt::CaseInsensitive) == 0) {
      cl.serviceFlag = true;
      continue;
    }
    for (const auto& s : kSwitches) {
      if (args[i].compare(QLatin1String(s.text), Qt::CaseInsensitive) != 0) continue;
      cl.action = s.action;
      cl.hasFirst = i + 1 < args.size();
      if (cl.hasFirst) cl.first = args[i + 1];
      if (i + 2 < args.size()) cl.second = args[i + 2];
      return cl;
    }
  }
  // Reached only without a terminal switch: "/SERVICE /TRAY" has already returned with Tray,
  // serviceFlag true.
  if (cl.serviceFlag) cl.action = A::Service;
  return cl;
}
