#pragma once
// Starting, stopping and removing the K7Tool server of this computer from another process
// ("K7Tool /START", "/STOP", "/RESTART", "/DELETE").
//  - When the unit k7tool-server.service is installed and systemd runs, systemctl does it.
//  - Otherwise the server is a detached "K7Tool /SERVICE" process of the calling user. It is
//    stopped by the pid in its instance lock file: SIGTERM through a pidfd, up to 15 s, then
//    SIGKILL, and only when that pid runs this very program for this user, so that nothing
//    else that shares the executable (another user's GUI, this user's GUI) is ever hit.
#include <QString>
#include <QStringList>

class CServiceControl {
 public:
  static constexpr char kUnitName[] = "k7tool-server.service";
  static constexpr int kStopWaitMs = 15000;

  // True when systemd is the init system and the unit is known to it.
  static bool UnitManaged();

  static bool InstallAndStartServer();
  static bool StopServer();
  static void DeleteServerService();

 private:
  // systemctl's exit code, -1 when it could not run.
  static int Systemctl(const QStringList& args);
};

// Fills the control entries of the application's service table and attaches the server
// object to the packet switch that "/SERVICE" starts (call after RegisterServerServices).
void RegisterServiceControl();
