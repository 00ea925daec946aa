/*
 * Installs the payload and registers the program with the system, logging what it creates so that
 * it can be removed again. InstallPayload drives the run: it opens the archive, checks folder and
 * disk space, extracts, registers, and finally stores the log inside the installed remover, or
 * rolls back if the remover was not extracted. When an installation is replaced,
 * RemovePreviousInstall comes first and keeps the folder names of the old log for InstallPayload
 * to claim. Paths are handled and logged as the installed system sees them; m_root.Host gives the
 * place to touch on disk. Failed steps gather in m_failures through Fail.
 */
#include "setup/CK7SetupEngine.h"

#include "core/K7Elevation.h"
#include "setup/CK7RemoveEngine.h"
#include "setup/K7SetupTexts.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QRegularExpression>

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

Q_LOGGING_CATEGORY(lcSetup, "setup.engine")

#ifndef K7SETUP_PUBLISHER
#define K7SETUP_PUBLISHER "Ostrel"
#endif

namespace k7setup {

namespace {

constexpr char kApplicationsFolder[] = "/usr/local/share/applications";
constexpr char kAutostartFolder[] = "/etc/xdg/autostart";
constexpr char kDbusPolicy[] = "/usr/share/dbus-1/system.d/org.k7tool.K7Tool.conf";
constexpr char kPamFile[] = "/etc/pam.d/k7tool";
constexpr char kUdevRule[] = "/etc/udev/rules.d/60-k7tool.rules";
// Compared with the entry names of the payload in ExtractPayload, so it must match the name in the
// archive exactly. The same file later carries the install log.
constexpr char kRemoverInBin[] = "bin/K7Remove";
constexpr char kIconInPrefix[] = "share/k7tool/k7tool.png";

// The menu: what the program menu of the install script held, as desktop entries.
constexpr DesktopEntry kMenuEntries[] = {
    {"k7tool.desktop", "K7 Tool", "Set up, back up and monitor welding controllers", "bin/K7Tool", ""},
    {"k7tool-logview.desktop", "View logs", "Browse the K7Tool log files", "bin/K7Tool", "/LOGVIEW"},
    {"k7tool-monitor.desktop", "K7Tool Server Monitor", "State of the K7Tool server in the tray", "bin/K7Tool", "/TRAY"},
    {"k7tool-remove.desktop", "Remove K7 Tool", "Remove K7Tool from this computer", "bin/K7Remove", ""},
};
// Started at every login, and once at once.
constexpr DesktopEntry kAutostartEntry = {"k7tool-monitor.desktop", "K7Tool Server Monitor",
                                          "State of the K7Tool server in the tray", "bin/K7Tool", "/TRAY"};

QByteArray Resource(const QString& name) {
  QFile f(QStringLiteral(":/k7setup/") + name);
  // A resource that cannot be opened gives an empty array and adds nothing to the failures.
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// A string value of a desktop entry: backslash and control characters escaped.
QString DesktopString(const QString& s) {
  QString out;
  for (QChar c : s) {
    // Each source character is looked at once, so a backslash added here is not escaped a second
    // time.
    if (c == u'\\') out += QStringLiteral("\\\\");
    else if (c == u'\n') out += QStringLiteral("\\n");
    else if (c == u'\t') out += QStringLiteral("\\t");
    else if (c == u'\r') out += QStringLiteral("\\r");
    else out += c;
  }
  return out;
}

QString Join(const QString& folder, const char* relative) { return folder + u'/' + QString::fromUtf8(relative); }

bool AccountExists(bool group) {
  if (group) return ::getgrnam(kServerAccount) != nullptr;
  return ::getpwnam(kServerAccount) != nullptr;
}

}  // namespace

// Applies two layers of escaping, first the quoting of Exec= and then that of a desktop entry
// string. The path /opt/a$b becomes "/opt/a\$b" with its quotes, and DesktopString then doubles
// the backslash: "/opt/a\\$b".
QString DesktopExecQuote(const QString& path) {
  static const QString reserved = QStringLiteral(" \t\n\"'\\><~|&;$*?#()`");
  bool needs = false;
  for (QChar c : path) needs = needs || reserved.contains(c);
  QString arg = path;
  // A single % starts a field code in Exec=. It is not among the reserved characters, so /opt/50%
  // becomes /opt/50%% without quotes.
  arg.replace(u'%', QStringLiteral("%%"));
  if (needs) {
    QString q;
    for (QChar c : arg) {
      if (c == u'"' || c == u'`' || c == u'$' || c == u'\\') q += u'\\';
      q += c;
    }
    arg = u'"' + q + u'"';
  }
  return DesktopString(arg);
}

QByteArray DesktopFileText(const DesktopEntry& entry, const QString& installFolder, bool autostart) {
  const QString program = Join(installFolder, entry.program);
  QString exec = DesktopExecQuote(program);
  // The arguments go in after the quoted program and are not escaped, so the table entries must
  // hold plain words such as /TRAY.
  if (*entry.arguments) exec += u' ' + QString::fromUtf8(entry.arguments);
  QString text = QStringLiteral("[Desktop Entry]\nType=Application\nVersion=1.0\n");
  text += QStringLiteral("Name=%1\nComment=%2\n").arg(QString::fromUtf8(entry.name), QString::fromUtf8(entry.comment));
  // Passing both values to one arg() call fills them in a single pass. With chained calls a "%2"
  // inside the program path would be taken for a placeholder.
  text += QStringLiteral("Exec=%1\nPath=%2\n").arg(exec, DesktopString(QFileInfo(program).path()));
  text += QStringLiteral("Icon=%1\n").arg(DesktopString(Join(installFolder, kIconInPrefix)));
  text += QStringLiteral("Terminal=false\n");
  // The autostart entry is hidden from menus, where the monitor already has an entry of its own.
  if (autostart) text += QStringLiteral("NoDisplay=true\n");
  else text += QStringLiteral("Categories=Utility;\n");
  return text.toUtf8();
}

QByteArray ServiceUnitText(const QString& program) {
  QString exec = program;
  // systemd reads % as the start of a specifier, so a literal one is doubled.
  exec.replace(u'%', QStringLiteral("%%"));
  if (exec.contains(u' ') || exec.contains(u'"') || exec.contains(u'\\')) {
    // Backslashes go first; in the other order the ones added before the quotes would be doubled
    // too.
    exec.replace(u'\\', QStringLiteral("\\\\")).replace(u'"', QStringLiteral("\\\""));
    exec = u'"' + exec + u'"';
  }
  QString unit = QString::fromUtf8(Resource(QStringLiteral("k7tool-server.service")));
  // The multiline option lets ^ and $ match at each line, so only the ExecStart line changes. For
  // /opt/k7 tool/bin/K7Tool it becomes ExecStart="/opt/k7 tool/bin/K7Tool" /SERVICE.
  unit.replace(QRegularExpression(QStringLiteral("^ExecStart=.*$"), QRegularExpression::MultilineOption),
               QStringLiteral("ExecStart=%1 /SERVICE").arg(exec));
  return unit.toUtf8();
}

// Turns each valid id into one rule line and puts them in place of the marker in the template.
// With no valid id the marker is replaced by nothing and the rest of the template remains.
QByteArray UdevRuleText(const QStringList& usbIds) {
  static const QRegularExpression id(QStringLiteral("^([0-9a-fA-F]{4}):([0-9a-fA-F]{4})$"));
  QStringList rules;
  for (const QString& s : usbIds) {
    const auto m = id.match(s.trimmed());
    if (!m.hasMatch()) continue;
    // Written in lower case because sysfs shows the ids that way and udev compares them by case:
    // "12AB:00Ff" gives idVendor 12ab and idProduct 00ff. The group is the one RegisterServer
    // creates.
    rules << QStringLiteral("SUBSYSTEM==\"tty\", ATTRS{idVendor}==\"%1\", ATTRS{idProduct}==\"%2\", "
                            "GROUP=\"k7tool\", MODE=\"0660\", ENV{ID_MM_DEVICE_IGNORE}=\"1\"")
                 .arg(m.captured(1).toLower(), m.captured(2).toLower());
  }
  QString text = QString::fromUtf8(Resource(QStringLiteral("udev/60-k7tool.rules.in")));
  text.replace(QStringLiteral("@K7_ADAPTER_RULES@"), rules.join(u'\n'));
  return text.toUtf8();
}

// The parameter has been moved from by the time m_root is built, so m_root reads m_options.root.
// This relies on m_options being declared before m_root in the class.
CK7SetupEngine::CK7SetupEngine(SetupOptions options) : m_options(std::move(options)), m_root(m_options.root) {
  m_log.Open();
}

bool CK7SetupEngine::OpenPayload() {
  // Only success is remembered; after a failure the next call tries to open the archive again and
  // records the error again.
  if (m_payloadOpen) return true;
  if (!m_payload.Open(m_options.payloadPath)) {
    Fail(m_payload.ErrorText());
    return false;
  }
  m_payloadOpen = true;
  m_payloadSizeMB = m_payload.SizeMB();
  return true;
}

// Records a failure without stopping anything; the caller decides whether to go on. One text is
// enough for InstallPayload to turn kInstallDone into kInstallStepsFailed.
void CK7SetupEngine::Fail(const QString& text) {
  qCWarning(lcSetup).noquote() << text;
  m_failures << text;
}

bool CK7SetupEngine::Log(LogTag tag, const QString& argument) {
  if (m_log.Write(tag, argument)) return true;
  Fail(QStringLiteral("install log %1: cannot write").arg(m_log.Path()));
  return false;
}

bool CK7SetupEngine::MakeFolders(const QString& folder, mode_t mode) {
  QString err;
  // Each folder reported as made is logged at once, so if a deeper one fails, those made before it
  // can still be removed.
  if (CreateFolders(m_root, folder, mode, [this](const QString& made) { Log(LogTag::kDelDir, made); }, &err)) return true;
  Fail(err);
  return false;
}

bool CK7SetupEngine::WriteLoggedFile(LogTag tag, const QString& path, const QByteArray& data, mode_t mode) {
  if (!MakeFolders(QFileInfo(path).path(), 0755)) return false;
  QString err;
  // The file is written at its host path but logged under its installed path, and only after the
  // write succeeded.
  if (!WriteNewFile(m_root.Host(path), data, mode, &err)) {
    Fail(err);
    return false;
  }
  return Log(tag, path);
}

bool CK7SetupEngine::RunTool(const QString& program, const QStringList& arguments) {
  const QString path = FindSystemProgram(program);
  QString err;
  // A program that is not found gets -1, which shares the failure path below. The text names the
  // cause, for example "groupadd --system k7tool: exit code 9".
  const int rc = path.isEmpty() ? -1 : RunToolAndWait(path, arguments, &err);
  if (rc == 0) return true;
  Fail(QStringLiteral("%1 %2: %3").arg(program, arguments.join(u' '),
                                        path.isEmpty() ? QStringLiteral("not found")
                                                       : err.isEmpty() ? QStringLiteral("exit code %1").arg(rc) : err));
  return false;
}

bool CK7SetupEngine::HasUninstallEntry() {
  ManifestValues v;
  // A manifest without an UninstallString does not count as an installation, since there would be
  // nothing to run to remove it.
  return ReadManifest(m_root.Host(QString::fromLatin1(kManifestPath)), &v) &&
         !ManifestValue(v, QStringLiteral("UninstallString")).isEmpty();
}

QString CK7SetupEngine::GetVersionText() {
  return QStringLiteral("%1.%2.%3.0").arg(K7TOOL_VERSION_MAJOR).arg(K7TOOL_VERSION_MINOR).arg(K7TOOL_VERSION_PATCH);
}

QString CK7SetupEngine::GetInstalledVersionText() {
  ManifestValues v;
  ReadManifest(m_root.Host(QString::fromLatin1(kManifestPath)), &v);
  return ManifestValue(v, QStringLiteral("DisplayVersion"));
}

// The first match wins: the prefix option, the folder in the earlier manifest, then /opt/k7tool.
// An InstallLocation that is not absolute is ignored.
QString CK7SetupEngine::GetDefaultInstallFolder() {
  if (!m_options.prefix.isEmpty()) return QDir::cleanPath(m_options.prefix);
  ManifestValues v;
  ReadManifest(m_root.Host(QString::fromLatin1(kManifestPath)), &v);
  const QString earlier = ManifestValue(v, QStringLiteral("InstallLocation"));
  return earlier.startsWith(u'/') ? QDir::cleanPath(earlier) : QString::fromLatin1(kDefaultPrefix);
}

int CK7SetupEngine::GetPayloadSizeMB() { return OpenPayload() ? m_payloadSizeMB : 0; }

qint64 CK7SetupEngine::GetFreeDiskSpaceMB(const QString& folder) { return FreeDiskSpaceMB(m_root.Host(folder)); }

// Extracts the entries in archive order and logs each file once it is in place. On a stop or an
// error it returns at once and leaves what it has written; InstallPayload decides whether that is
// kept or rolled back.
int CK7SetupEngine::ExtractPayload(const QString& folder, const ProgressFn& progress) {
  const auto& entries = m_payload.Entries();
  const int count = int(entries.size());
  for (int i = 0; i < count; ++i) {
    if (m_stop) return kInstallStopped;
    const PayloadEntry& e = entries[size_t(i)];
    QString name = e.name;
    // Folder entries end in a slash, which is cut off so that the path is logged without it:
    // "share/k7tool/" gives /opt/k7tool/share/k7tool.
    if (e.isFolder) name.chop(1);
    const QString target = folder + u'/' + name;
    if (progress) progress(i, count, target);
    // For a file this makes the parent folder, so the archive need not list folders before their
    // files.
    if (!MakeFolders(e.isFolder ? target : QFileInfo(target).path(), 0755)) return kInstallFileError;
    if (e.isFolder) continue;
    if (!m_payload.ExtractTo(size_t(i), m_root.Host(target))) {
      Fail(m_payload.ErrorText());
      return kInstallFileError;
    }
    Log(LogTag::kDelFile, target);
    // From here on an uninstaller exists that can carry the log, so a later failure no longer
    // leads to a rollback.
    if (e.name == QLatin1String(kRemoverInBin)) m_removerInPlace = true;
  }
  if (progress) progress(count, count, QString());
  return kInstallDone;
}

void CK7SetupEngine::WriteMenuEntries(const QString& folder) {
  const QString menu = QString::fromLatin1(kApplicationsFolder);
  if (!MakeFolders(menu, 0755)) return;
  for (const DesktopEntry& e : kMenuEntries) {
    // An entry whose program is not in the payload is not made.
    if (!QFileInfo::exists(m_root.Host(Join(folder, e.program)))) continue;
    WriteLoggedFile(LogTag::kDelLnk, Join(menu, e.fileName), DesktopFileText(e, folder, false), 0644);
  }
}

// Creates the account first, because the data folder is given to it, and the unit after the folder
// and the policy files, because restarting the unit starts the server. A failed step is recorded
// and the following ones still run.
void CK7SetupEngine::RegisterServer(const QString& folder) {
  // The account the server runs as: a system account without a shell or a home of its own.
  bool groupMade = false, userMade = false;
  if (m_root.IsStaged()) {
    qCInfo(lcSetup) << "staging root: the account" << kServerAccount << "is not created and"
                    << kServerDataFolder << "keeps its owner; the system the tree goes to must provide them";
  } else {
    // The group comes before the user because useradd refers to it with --gid. The two flags stay
    // false for an account that already existed, so that the uninstaller is not told to delete it.
    if (!AccountExists(true))
      groupMade = RunTool(QStringLiteral("groupadd"), {QStringLiteral("--system"), QString::fromLatin1(kServerAccount)});
    if (!AccountExists(false)) {
      QString nologin = QStringLiteral("/usr/sbin/nologin");
      // The shell's location differs between distributions; /bin/false is the last resort.
      if (!QFileInfo::exists(nologin)) nologin = QStringLiteral("/sbin/nologin");
      if (!QFileInfo::exists(nologin)) nologin = QStringLiteral("/bin/false");
      userMade = RunTool(QStringLiteral("useradd"),
                         {QStringLiteral("--system"), QStringLiteral("--gid"), QString::fromLatin1(kServerAccount),
                          QStringLiteral("--home-dir"), QString::fromLatin1(kServerDataFolder),
                          QStringLiteral("--no-create-home"), QStringLiteral("--shell"), nologin,
                          QStringLiteral("--comment"), QStringLiteral("K7Tool server"), QString::fromLatin1(kServerAccount)});
    }
  }

  // The server's folder: only the server writes it; members of its group may read.
  const QString data = QString::fromLatin1(kServerDataFolder);
  // Must be read before MakeFolders creates the folder. A folder kept from an earlier installation
  // is not given a new owner.
  const bool dataExisted = QFileInfo::exists(m_root.Host(data));
  if (MakeFolders(data, 0750) && !dataExisted && !m_root.IsStaged()) {
    // Looked up only now because the account may have been created a few lines above.
    const passwd* pw = ::getpwnam(kServerAccount);
    const group* gr = ::getgrnam(kServerAccount);
    if (!pw || !gr || ::chown(m_root.HostBytes(data).constData(), pw->pw_uid, gr->gr_gid) != 0)
      Fail(QStringLiteral("%1: cannot give it to the account %2").arg(data, QString::fromLatin1(kServerAccount)));
  }

  WriteLoggedFile(LogTag::kDelFile, QString::fromLatin1(kDbusPolicy), Resource(QStringLiteral("dbus/org.k7tool.K7Tool.conf")), 0644);
  WriteLoggedFile(LogTag::kDelFile, QString::fromLatin1(kPamFile), Resource(QStringLiteral("pam.d/k7tool")), 0644);

  // The unit, with the program's real path; stopped and deleted by the uninstaller.
  const QString unitPath = QStringLiteral("%1/%2").arg(QString::fromLatin1(kUnitFolder), QString::fromLatin1(kServiceUnit));
  if (MakeFolders(QString::fromLatin1(kUnitFolder), 0755)) {
    QString err;
    // Written without WriteLoggedFile because the log needs the unit's name under kDelService, not
    // the path of a file to delete.
    if (WriteNewFile(m_root.Host(unitPath), ServiceUnitText(Join(folder, "bin/K7Tool")), 0644, &err)) {
      Log(LogTag::kDelService, QString::fromLatin1(kServiceUnit));
      if (m_root.IsStaged()) {
        // With --root systemctl only sets the enable links below the staging root; there is no
        // running manager to reload and no server to start.
        RunTool(QStringLiteral("systemctl"), {QStringLiteral("--root=") + m_root.Root(), QStringLiteral("enable"),
                                              QString::fromLatin1(kServiceUnit)});
      } else if (RunTool(QStringLiteral("systemctl"), {QStringLiteral("daemon-reload")})) {
        // A server of an earlier installation was stopped by its uninstaller; "restart"
        // also replaces one that still runs the old program.
        if (RunTool(QStringLiteral("systemctl"), {QStringLiteral("enable"), QString::fromLatin1(kServiceUnit)}))
          RunTool(QStringLiteral("systemctl"), {QStringLiteral("restart"), QString::fromLatin1(kServiceUnit)});
      }
    } else {
      Fail(err);
    }
  }

  // Taken back only when everything is removed: the account then owns nothing any more.
  if (userMade) Log(LogTag::kRunProgram, FormatCommandLine(FindSystemProgram(QStringLiteral("userdel")), {QString::fromLatin1(kServerAccount)}));
  // Logged only when this run created the group; one that was there before is not touched on
  // removal.
  if (groupMade) Log(LogTag::kRunProgram, FormatCommandLine(FindSystemProgram(QStringLiteral("groupdel")), {QString::fromLatin1(kServerAccount)}));
}

void CK7SetupEngine::WriteUdevRule() {
  WriteLoggedFile(LogTag::kDelFile, QString::fromLatin1(kUdevRule), UdevRuleText(m_options.adapterUsbIds), 0644);
}

void CK7SetupEngine::WriteAutostart(const QString& folder) {
  const QString dir = QString::fromLatin1(kAutostartFolder);
  if (!MakeFolders(dir, 0755)) return;
  // If the entry cannot be written, the monitor is not started now either. With no user at the
  // screen the immediate start is skipped and does not count as a failure.
  if (!WriteLoggedFile(LogTag::kDelLnk, Join(dir, kAutostartEntry.fileName), DesktopFileText(kAutostartEntry, folder, true), 0644))
    return;
  // The tray monitor of the user at the screen starts now, not only at the next login.
  if (!m_root.IsStaged() && !GraphicalSessionUser().isEmpty() &&
      !RunInCurrentSession(Join(folder, kAutostartEntry.program), {QString::fromUtf8(kAutostartEntry.arguments)}))
    Fail(QStringLiteral("%1 %2: not started in the user's session").arg(Join(folder, kAutostartEntry.program), QString::fromUtf8(kAutostartEntry.arguments)));
}

bool CK7SetupEngine::WriteUninstallEntry(const QString& folder) {
  const QString manifest = QString::fromLatin1(kManifestPath);
  if (!MakeFolders(QString::fromLatin1(kManifestFolder), 0755)) return false;
  // Must be read before the manifest is written, since its deletion is logged only when this run
  // creates it.
  const bool existed = QFileInfo::exists(m_root.Host(manifest));
  const QString remover = Join(folder, kRemoverInBin);
  const ManifestValues values = {
      {QStringLiteral("DisplayName"), QString::fromUtf8(texts::kDisplayName).arg(GetVersionText())},
      {QStringLiteral("DisplayVersion"), GetVersionText()},
      {QStringLiteral("InstallLocation"), folder},
      {QStringLiteral("Publisher"), QStringLiteral(K7SETUP_PUBLISHER)},
      {QStringLiteral("QuietUninstall"), FormatCommandLine(remover, {QStringLiteral("/Q")})},
      {QStringLiteral("UninstallString"), FormatCommandLine(remover, {})},
  };
  QString err;
  if (!WriteManifest(m_root.Host(manifest), values, &err)) {
    Fail(err);
    return false;
  }
  if (!existed) Log(LogTag::kDelRegKey, manifest);
  // One line per value, with a backslash between file and name, as in
  // /var/lib/k7setup/Ostrel_K7Tool.manifest\Publisher.
  for (const auto& v : values) Log(LogTag::kDelRegVal, manifest + u'\\' + v.first);
  return true;
}

// Has to be the last step that uses the log: it stores the contents as they are now, and lines
// written afterwards would not reach the uninstaller. RemovePreviousInstall reads the entry back
// under the same name.
bool CK7SetupEngine::EmbedLog(const QString& folder) {
  QString err;
  if (AppendArchiveWithEntry(m_root.Host(Join(folder, kRemoverInBin)), QString::fromLatin1(kSetupLogName), m_log.Contents(), &err))
    return true;
  Fail(err);
  return false;
}

// Undoes a run that left no uninstaller behind, by feeding its log to the uninstaller's own
// engine. The log is emptied afterwards so that the next attempt does not list things already
// removed.
void CK7SetupEngine::RollBack() {
  CK7RemoveEngine remover(m_root, QString());
  remover.RemoveFilesAndFolders(ParseSetupLog(m_log.Contents()), false);
  m_log.Reset();
}

int CK7SetupEngine::InstallPayload(const QString& folderIn, const ProgressFn& progress) {
  m_failures.clear();
  // A stop asked for before this point is dropped. After extraction the flag is not read any more,
  // so the registration steps run to their end.
  m_stop = false;
  m_removerInPlace = false;
  if (!OpenPayload()) return kInstallArchiveError;
  // The constructor has already tried to open the log; this is a second attempt. Without a log
  // nothing could be undone, so no file is written.
  if (!m_log.IsOpen() && !m_log.Open()) {
    Fail(QStringLiteral("install log: cannot be created in %1").arg(QDir::tempPath()));
    return kInstallFileError;
  }
  const QString folder = QDir::cleanPath(folderIn);
  // Tested after cleaning, so "/opt/.." is refused as "/" and "/opt//k7tool/" passes as
  // "/opt/k7tool".
  if (!folder.startsWith(u'/') || folder == u"/") {
    Fail(QStringLiteral("%1: the install folder must be an absolute path below /").arg(folderIn));
    return kInstallFileError;
  }
  const qint64 free = GetFreeDiskSpaceMB(folder);
  // A negative value means the free space is not known, and the installation goes on. With a
  // payload of 120 MB, 119 free is refused and 120 is enough.
  if (free >= 0 && free < m_payloadSizeMB) {
    Fail(QString::fromUtf8(texts::kNoDiskSpace));
    return kInstallNoSpace;
  }

  int result = MakeFolders(folder, 0755) ? ExtractPayload(folder, progress) : kInstallFileError;
  if (result == kInstallDone) {
    WriteMenuEntries(folder);
    RegisterServer(folder);
    WriteUdevRule();
    WriteAutostart(folder);
  }
  if (m_removerInPlace) {
    // Also after a failure: what was installed stays removable by the uninstaller.
    ClaimInheritedFolders();
    // Order matters here: the entry adds lines to the log, and EmbedLog then stores the complete
    // log.
    WriteUninstallEntry(folder);
    EmbedLog(folder);
  } else {
    RollBack();
  }
  // Other results keep their own code, because they say more exactly why the run ended early.
  if (result == kInstallDone && !m_failures.isEmpty()) result = kInstallStepsFailed;
  return result;
}

// Logs folders of the replaced installation that still exist, such as a data folder that was kept.
// This run found them in place and so did not log them as made; without these lines no later
// removal would take them away.
void CK7SetupEngine::ClaimInheritedFolders() {
  QStringList logged;
  for (const LogEntry& e : ParseSetupLog(m_log.Contents()))
    if (e.tag == LogTag::kDelDir) logged << e.argument;
  // Skips folders this run has logged itself. isDir follows links, so the separate link test keeps
  // a link to a folder out of the log.
  for (const QString& f : m_inheritedFolders)
    if (!logged.contains(f) && QFileInfo(m_root.Host(f)).isDir() && !QFileInfo(m_root.Host(f)).isSymLink()) Log(LogTag::kDelDir, f);
}

bool CK7SetupEngine::RemovePreviousInstall(bool quiet) {
  m_failures.clear();
  ManifestValues v;
  const QString manifest = m_root.Host(QString::fromLatin1(kManifestPath));
  // No registered installation counts as success, so callers need not check first.
  if (!ReadManifest(manifest, &v) || ManifestValue(v, QStringLiteral("UninstallString")).isEmpty()) return true;
  QStringList cmd = SplitCommandLine(ManifestValue(v, quiet ? QStringLiteral("QuietUninstall") : QStringLiteral("UninstallString")));
  if (cmd.isEmpty()) {
    Fail(QString::fromUtf8(texts::kCouldNotRemove));
    return false;
  }
  // The lines logged so far belong to nothing that stays.
  m_log.Reset();
  // Leaves only the uninstaller's arguments in cmd.
  QString program = cmd.takeFirst();
  QByteArray earlierLog;
  // Read before the uninstaller runs, because the removal can take away the very file that holds
  // the log. If there is no log, no folders are carried over and the removal still goes ahead.
  if (ReadAppendedEntry(m_root.Host(program), QString::fromLatin1(kSetupLogName), &earlierLog)) {
    for (const LogEntry& e : ParseSetupLog(earlierLog))
      if (e.tag == LogTag::kDelDir && !m_inheritedFolders.contains(e.argument)) m_inheritedFolders << e.argument;
  }
  if (m_root.IsStaged()) {
    // The manifest holds the path as the installed system sees it, so the program is looked up
    // below the staging root and told to work there too.
    program = m_root.Host(program);
    cmd << QStringLiteral("--root") << m_root.Root();
  }
  QString err;
  const int rc = RunToolAndWait(program, cmd, &err);
  if (rc == 0) QFile::remove(manifest);
  else Fail(QStringLiteral("%1: %2").arg(program, err.isEmpty() ? QStringLiteral("exit code %1").arg(rc) : err));
  // The manifest decides, not the exit code: if the uninstaller ended non-zero but the entry is
  // gone, the result is true and the exit code stays in Failures().
  if (HasUninstallEntry()) {
    Fail(QString::fromUtf8(texts::kCouldNotRemove));
    return false;
  }
  return true;
}

}  // namespace k7setup
