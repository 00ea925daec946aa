#pragma once
// Starting and stopping the K7Tool server of this computer from another process, and the
// names of the instance locks. A server holds kServerLockName for its whole life; its pid
// stands in the lock file. The service table (K7AppServices) may replace the built-in way.
#include <QString>

inline constexpr char kGuiLockName[] = "Ostrel_K7Tool_Is_Running";
inline constexpr char kServerLockName[] = "Ostrel_K7Tool_Server_Is_Running";
inline constexpr char kTrayLockName[] = "K7Tool_SysTray_Is_Running";

// Full path of the running executable.
QString K7ProgramPath();

bool IsServerRunning();

// Makes sure a server runs: starts "K7Tool /SERVICE" as a detached process when none holds
// the server lock. True when the start was issued (or a server runs).
bool InstallAndStartServer();

// The detached start itself, without the service table: "K7Tool /SERVICE" with its standard
// streams on /dev/null unless a server already runs.
bool StartDetachedServer();

// Stops the running server: SIGTERM to the lock holder, then up to `waitMs` for the lock to
// go; a holder that is still there and runs this program is killed. True when no server runs
// afterwards.
bool StopRunningServer(int waitMs = 15000);

// Waits up to `rounds` × `stepMs` while the server's running state differs from `running`;
// true when it reached that state.
bool WaitForServerState(bool running, int rounds, int stepMs = 1000);
