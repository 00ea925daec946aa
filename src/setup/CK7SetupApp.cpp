/*
 * Takes the installer from its command line to an exit code. Run parses the arguments and, when
 * the process is not root and no staging root is given, hands over to an elevated copy of the same
 * program and ends with that copy's exit code. The process that goes on fills the engine's
 * options, then either runs RunQuiet or shows the wizard sheet. Both paths leave the work to one
 * engine object, whose collected failure texts are what the user sees when something goes wrong.
 */
#include "setup/CK7SetupApp.h"

#include "core/K7Elevation.h"
#include "setup/CK7SetupEngine.h"
#include "setup/CK7SetupSheet.h"
#include "setup/K7SetupTexts.h"

#include <QApplication>
#include <QCoreApplication>
#include <QFileInfo>
#include <QMessageBox>
#include <QRegularExpression>

#include <cstdio>
#include <memory>
#include <unistd.h>

#ifndef K7SETUP_ADAPTER_USB_IDS
#define K7SETUP_ADAPTER_USB_IDS ""
#endif

namespace k7setup {

namespace {

// pkexec itself ends with 126 when the user closes the password dialog and with 127 when
// authorisation was not obtained.
constexpr int kPkexecDismissed = 126;
constexpr int kPkexecNotAuthorised = 127;

void PrintError(const QString& text) { std::fprintf(stderr, "K7Setup: %s\n", text.toLocal8Bit().constData()); }

QString ResultText(int result) {
  switch (result) {
    case kInstallDone: return QStringLiteral("installed");
    case kInstallStopped: return QStringLiteral("stopped");
    case kInstallNoSpace: return QString::fromUtf8(texts::kNoDiskSpace);
    case kInstallFileError: return QStringLiteral("a file could not be written");
    case kInstallArchiveError: return QStringLiteral("the payload archive is damaged or refused");
    // Stands for kInstallStepsFailed, the only InstallResult without a case of its own.
    default: return QStringLiteral("installed, but a step failed");
  }
}

// The quiet and the update runs: no window, messages on standard error.
int RunQuiet(const SetupArguments& args, CK7SetupEngine& engine) {
  const bool earlier = engine.HasUninstallEntry();
  // Without --prefix the folder comes from the manifest, which the removal deletes; asked for
  // later, it would fall back to /opt/k7tool even if the earlier installation was elsewhere.
  const QString folder = engine.GetDefaultInstallFolder();  // before the earlier one goes
  if (earlier) {
    if (args.update) engine.SetUpdateMode(true);
    if (!engine.RemovePreviousInstall(true)) {
      for (const QString& f : engine.Failures()) PrintError(f);
      return 1;
    }
  }
  const int result = engine.InstallPayload(folder, {});
  for (const QString& f : engine.Failures()) PrintError(f);
  if (result != kInstallDone) {
    PrintError(ResultText(result));
    // These two results come back before InstallPayload has created anything, so there is no
    // partial installation to tell about.
    if (result != kInstallNoSpace && result != kInstallArchiveError)
      PrintError(QString::fromUtf8(texts::kPartialText));
  }
  // Reached after a failed installation as well. A command that cannot be started makes the exit
  // code 1 even if the files were installed.
  if (args.update && !args.updateCommand.isEmpty()) {
    const QStringList cmd = SplitCommandLine(args.updateCommand);
    if (cmd.isEmpty() || !RunInCurrentSession(cmd.first(), cmd.mid(1))) {
      PrintError(QStringLiteral("%1: not started").arg(args.updateCommand));
      return 1;
    }
  }
  return result == kInstallDone ? 0 : 1;
}

}  // namespace

SetupArguments ParseSetupArguments(const QStringList& arguments) {
  SetupArguments a;
  // Parsing goes on after an error, so with several errors the last text is the one reported.
  for (int i = 0; i < arguments.size(); ++i) {
    const QString& s = arguments[i];
    if (s.compare(QLatin1String("/Q"), Qt::CaseInsensitive) == 0) {
      a.quiet = true;
    } else if (s.compare(QLatin1String("/AUTOUPDATE"), Qt::CaseInsensitive) == 0) {
      a.update = true;
      // The next argument is the command (a path begins with "/" too), unless it is a switch.
      if (i + 1 < arguments.size()) {
        const QString& next = arguments[i + 1];
        const bool isSwitch = next.compare(QLatin1String("/Q"), Qt::CaseInsensitive) == 0 ||
                              next.compare(QLatin1String("/AUTOUPDATE"), Qt::CaseInsensitive) == 0 ||
                              next.startsWith(QLatin1String("--"));
        // The extra ++i consumes the command. "/AUTOUPDATE /Q" sets both switches and leaves the
        // command empty; "/AUTOUPDATE /usr/bin/foo" takes the path as the command.
        if (!isSwitch) a.updateCommand = arguments[++i];
      }
    } else if ((s == u"--prefix" || s == u"--root") && i + 1 < arguments.size()) {
      const QString v = arguments[++i];
      if (!v.startsWith(u'/')) a.error = QStringLiteral("%1 needs an absolute path").arg(s);
      (s == u"--prefix" ? a.prefix : a.root) = v;
    } else {
      a.error = QStringLiteral("unknown argument \"%1\"; usage: K7Setup [/Q] [/AUTOUPDATE [command]] [--prefix DIR] [--root DIR]").arg(s);
    }
  }
  return a;
}

std::optional<int> ElevateThroughPkexec(const QString& program, const QStringList& arguments) {
  // This also ends the recursion: the copy started by pkexec runs as root and goes on from here.
  if (::geteuid() == 0) return std::nullopt;
  // pkexec clears the environment; env hands the display on so that a wizard can show.
  QStringList cmd{QStringLiteral("env")};
  for (const char* name : {"DISPLAY", "XAUTHORITY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "LANG"}) {
    const QByteArray v = qgetenv(name);
    // Unset or empty variables are left out. The result is, for example, "pkexec env DISPLAY=:0
    // /path/K7Setup /Q".
    if (!v.isEmpty()) cmd << QString::fromLatin1(name) + u'=' + QString::fromLocal8Bit(v);
  }
  cmd << program << arguments;
  const int rc = RunAndWait(QStringLiteral("pkexec"), cmd);
  if (rc == -1 || rc == kPkexecDismissed || rc == kPkexecNotAuthorised) {
    std::fprintf(stderr, "%s\n", texts::kNeedAdmin);
    return 1;
  }
  return rc;
}

int CK7SetupApp::Run(int argc, char** argv) {
  QStringList raw;
  for (int i = 1; i < argc; ++i) raw << QString::fromLocal8Bit(argv[i]);
  const SetupArguments args = ParseSetupArguments(raw);
  if (!args.error.isEmpty()) {
    PrintError(args.error);
    return 1;
  }
  char exe[4096];
  // readlink adds no terminating zero, so the length n is passed on explicitly. The path must be a
  // full one because it is both started through pkexec and opened as the payload archive.
  const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  const QString self = n > 0 ? QString::fromLocal8Bit(exe, int(n)) : QString::fromLocal8Bit(argv[0]);
  if (args.root.isEmpty()) {
    if (const auto rc = ElevateThroughPkexec(self, raw)) return *rc;
  }

  SetupOptions options;
  options.root = args.root;
  options.prefix = args.prefix;
  options.payloadPath = self;
  options.updateMode = args.update;
  // Commas and white space both separate ids: "1234:5678, 9abc:def0" gives two entries.
  // UdevRuleText checks their form later.
  options.adapterUsbIds = QString::fromLatin1(K7SETUP_ADAPTER_USB_IDS).split(QRegularExpression(QStringLiteral("[,\\s]+")), Qt::SkipEmptyParts);

  if (args.quiet || args.update) {
    // A QCoreApplication needs no display, so quiet and update runs work without a graphical
    // session.
    QCoreApplication app(argc, argv);
    CK7SetupEngine engine(options);
    return RunQuiet(args, engine);
  }
  QApplication app(argc, argv);
  CK7SetupEngine engine(options);
  // GetPayloadSizeMB gives 0 when the archive cannot be opened, and the reason is then in
  // Failures().
  if (engine.GetPayloadSizeMB() == 0) {
    QMessageBox::critical(nullptr, QString::fromUtf8(texts::kSetupCaption), engine.Failures().join(u'\n'));
    return 1;
  }
  CK7SetupSheet sheet(&engine);
  return sheet.exec() == QDialog::Accepted ? 0 : 1;
}

}  // namespace k7setup
