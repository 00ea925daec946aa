/*
 * Starts other programs, waiting for their end or leaving them detached, and builds the elevated
 * start and the start in a user's session on top of that. The elevated path runs pkexec through
 * the waiting start and sorts its exit code into done, refused or failed; the start-up check turns
 * this into the code with which the unprivileged process ends. The session path asks loginctl for
 * the user of an active graphical session and hands that name to systemd-run. No state is kept
 * between calls.
 */
#include "core/K7Elevation.h"

#include "core/K7MessageBox.h"

#include <QCoreApplication>
#include <QLoggingCategory>
#include <QProcess>

#include <unistd.h>

Q_LOGGING_CATEGORY(lcElevation, "core.elevation")

namespace {

// pkexec passes on the exit code of the program it ran and keeps these two values for itself, so a
// program started through it must not use 126 or 127 for results of its own.
constexpr int kPkexecDismissed = 126;
constexpr int kPkexecNotAuthorised = 127;

// Runs a helper to its end and returns its standard output; nullopt when it failed.
std::optional<QByteArray> Capture(const QString& program, const QStringList& arguments) {
  QProcess p;
  p.start(program, arguments, QIODevice::ReadOnly);
  // The limits of 10 and 30 seconds keep a hanging helper from blocking the caller for good; on a
  // timeout the destructor of p kills it.
  if (!p.waitForStarted(10000) || !p.waitForFinished(30000)) return std::nullopt;
  if (p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) return std::nullopt;
  return p.readAllStandardOutput();
}

}  // namespace

bool IsUserAdmin() { return ::geteuid() == 0; }

qint64 RunProgram(const QString& program, const QStringList& arguments) {
  qint64 pid = 0;
  if (!QProcess::startDetached(program, arguments, QString(), &pid)) return 0;
  return pid;
}

int RunAndWait(const QString& program, const QStringList& arguments) {
  QProcess p;
  p.setProcessChannelMode(QProcess::ForwardedChannels);
  p.start(program, arguments);
  if (!p.waitForStarted(-1) || !p.waitForFinished(-1)) return -1;
  // Exit codes lie in 0 to 255, so -1 cannot be confused with one.
  return p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
}

ElevationResult RelaunchElevated(const QString& program, const QStringList& arguments, int* exitCode) {
  const int rc = RunAndWait(QStringLiteral("pkexec"), QStringList{program} + arguments);
  if (exitCode) *exitCode = rc;
  if (rc == -1) return ElevationResult::kFailed;
  if (rc == kPkexecDismissed || rc == kPkexecNotAuthorised) return ElevationResult::kRefused;
  return ElevationResult::kDone;
}

std::optional<int> StartupElevate(const QStringList& ownArguments) {
  if (IsUserAdmin()) return std::nullopt;
  int rc = -1;
  switch (RelaunchElevated(QCoreApplication::applicationFilePath(), ownArguments, &rc)) {
    case ElevationResult::kDone: return rc;
    case ElevationResult::kRefused:
    case ElevationResult::kFailed: break;
  }
  AppMessageBoxRes(nullptr, 63053, kMbOk | kMbIconError);
  return -1;
}

QString GraphicalSessionUser() {
  const auto list = Capture(QStringLiteral("loginctl"), {QStringLiteral("list-sessions"), QStringLiteral("--no-legend")});
  if (!list) return {};
  for (const QByteArray& line : list->split('\n')) {
    const QList<QByteArray> fields = line.simplified().split(' ');
    if (fields.isEmpty() || fields[0].isEmpty()) continue;
    const auto props = Capture(QStringLiteral("loginctl"),
                               {QStringLiteral("show-session"), QString::fromLatin1(fields[0]),
                                QStringLiteral("-p"), QStringLiteral("Type"), QStringLiteral("-p"),
                                QStringLiteral("Active"), QStringLiteral("-p"), QStringLiteral("Name")});
    if (!props) continue;
    QString type, active, name;
    for (const QByteArray& p : props->split('\n')) {
      const int eq = p.indexOf('=');
      if (eq < 0) continue;
      // The split is at the first '=': "Type=wayland" gives eq = 4, the key "Type" and the value
      // "wayland".
      const QByteArray key = p.left(eq), value = p.mid(eq + 1).trimmed();
      if (key == "Type") type = QString::fromUtf8(value);
      if (key == "Active") active = QString::fromUtf8(value);
      if (key == "Name") name = QString::fromUtf8(value);
    }
    // The first match in loginctl's order wins; text consoles and sessions switched to the
    // background do not pass.
    if ((type == u"x11" || type == u"wayland") && active == u"yes" && !name.isEmpty()) return name;
  }
  return {};
}

bool RunInSession(const QString& user, const QString& program, const QStringList& arguments) {
  // A user name that could be read as an option or a different machine spec is not used.
  if (user.isEmpty() || user.startsWith(u'-') || user.contains(u'@') || user.contains(u'/')) return false;
  // The "--" ends systemd-run's own options, so a program argument that begins with '-' reaches
  // the program.
  const QStringList args = QStringList{QStringLiteral("--user"), QStringLiteral("--machine=") + user + u'@',
                                       QStringLiteral("--quiet"), QStringLiteral("--collect"), QStringLiteral("--")} +
                           QStringList{program} + arguments;
  const int rc = RunAndWait(QStringLiteral("systemd-run"), args);
  if (rc != 0) qCWarning(lcElevation) << "systemd-run for" << user << "ended with" << rc;
  return rc == 0;
}

bool RunInCurrentSession(const QString& program, const QStringList& arguments) {
  if (!IsUserAdmin()) return RunProgram(program, arguments) != 0;
  // Without a graphical session the user name is empty, and RunInSession gives false before
  // starting anything.
  return RunInSession(GraphicalSessionUser(), program, arguments);
}
