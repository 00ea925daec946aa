#pragma once
// The command line of K7Tool. The arguments after the program name are compared, without
// regard to case, with the switches in a fixed order; the first switch that ends the start-up
// decides, "/SERVICE" only sets a flag, and every other argument is skipped.
#include <QString>
#include <QStringList>

struct K7CommandLine {
  enum class Action {
    Gui,         // no terminal switch and no /SERVICE
    Service,     // /SERVICE without a terminal switch
    Backup,      // /BACKUP [address [file]]
    Pro2LogOn,   // /PRO2LOGON
    Pro2LogOff,  // /PRO2LOGOFF
    LogView,     // /LOGVIEW [file]
    Tray,        // /TRAY
    Stop,        // /STOP
    Delete,      // /DELETE
    Restart,     // /RESTART
    Start,       // /START
  };
  Action action = Action::Gui;
  bool serviceFlag = false;
  bool hasFirst = false;  // an argument followed the switch
  QString first;          // /BACKUP address, /LOGVIEW file
  QString second;         // /BACKUP file name (empty when absent)
};

// `args` without the program name.
K7CommandLine ParseK7CommandLine(const QStringList& args);
