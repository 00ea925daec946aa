// K7Tool entry point. The run mode (GUI, tray monitor, server, command job) is chosen by the
// application object from the command line. Higher layers register their services in
// K7AppServices() here before the application runs.
#include "core/CK7ToolApp.h"
#include "logging/CPro2LogBrowser.h"
#include "logging/CPro2LogJob.h"
#include "logging/CSystemTray.h"
#include "logging/K7Automation.h"
#include "logging/Pro2LogServices.h"
#include "online/AutoBackupThread.h"
#include "online/CDlgAutoBackup.h"
#include "server/RightsServices.h"
#include "server/ServerServices.h"
#include "server/ServiceControl.h"
#include "views/ViewServices.h"

int main(int argc, char** argv) {
  RegisterServerServices();
  InstallPro2LogServices();
  RegisterLogBrowserServices();
  RegisterServerTrayServices();
  RegisterServiceControl();
  RegisterViewServices();
  RegisterRightsServices();
  InstallPro2LogJobs();  // after the server object's start and stop: jobs start last, stop first
  InstallK7Automation();  // the automation name comes after the jobs and goes before them
  InstallAutoBackup();    // its thread starts last and stops first: a backup needs the rest
  RegisterAutoBackupCommand();
  return CK7ToolApp::Main(argc, argv);
}
