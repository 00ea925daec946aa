#pragma once
// Starting programs, with higher rights and in the user's graphical session. Every start takes
// the program and its arguments as a vector: nothing is joined into a command line and no
// shell sees the arguments, so blanks and quotes arrive as they were given.
//
//  - elevation: "pkexec <program> <arguments>" when the process is not root (polkit asks for
//    an administrator's password); as root there is nothing to do.
//  - session start: "systemd-run --user --machine=<user>@ --quiet --collect -- <program>
//    <arguments>" starts the program in the service manager of the user of the graphical
//    session (found through logind's "loginctl"), so it shows on that user's desktop.
#include <QString>
#include <QStringList>

#include <optional>

// True for root: nothing needs to be elevated.
bool IsUserAdmin();

// Starts the program detached; its pid, or 0 when it could not be started.
qint64 RunProgram(const QString& program, const QStringList& arguments = {});

// Starts the program and waits for it without limit; its exit code, -1 when it could not be
// started or did not end normally.
int RunAndWait(const QString& program, const QStringList& arguments = {});

// Result of a relaunch through pkexec.
enum class ElevationResult {
  kDone,      // the elevated program ran (its exit code is in *exitCode)
  kRefused,   // the user dismissed the prompt or is not authorised (pkexec 126 / 127)
  kFailed,    // pkexec could not be started
};
ElevationResult RelaunchElevated(const QString& program, const QStringList& arguments, int* exitCode = nullptr);

// For the server control switches: nullopt when this process may go on (root); otherwise the
// program has been started again through pkexec with the same arguments and the value is the
// exit code this process should end with. A refused elevation shows "You need administrative
// rights!" (63053) and gives -1.
std::optional<int> StartupElevate(const QStringList& ownArguments);

// The login name of the user of the active graphical session (logind), "" when there is none.
QString GraphicalSessionUser();

// Starts the program in that user's session through systemd-run; true when it was started.
bool RunInSession(const QString& user, const QString& program, const QStringList& arguments = {});
// In the graphical session: as root through RunInSession, otherwise as a plain start (this
// process already belongs to a session).
bool RunInCurrentSession(const QString& program, const QStringList& arguments = {});
