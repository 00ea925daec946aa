#pragma once
// The installer's engine: puts the payload under the install folder and registers K7Tool with
// the system (menu and autostart entries, the server's account, folders, systemd unit, D-Bus
// policy, PAM service, udev rule, uninstall manifest), writing the install log as it goes and
// storing it in the installed K7Remove at the end.
//
// Installed places (real paths; all of them below the staging root when one is set):
//   <prefix>/...                       the payload (bin/K7Tool, bin/K7Remove, etc/k7tool.conf, ...)
//   /usr/local/share/applications/     menu entries
//   /etc/xdg/autostart/                the tray monitor's autostart entry
//   /var/lib/k7tool                    the server's folder: owner and group k7tool, mode 0750
//   /etc/systemd/system/k7tool-server.service, /usr/share/dbus-1/system.d/org.k7tool.K7Tool.conf,
//   /etc/pam.d/k7tool, /etc/udev/rules.d/60-k7tool.rules
//   /var/lib/k7setup/Ostrel_K7Tool.manifest   the uninstall entry
#include "setup/K7SetupArchive.h"
#include "setup/K7SetupFiles.h"
#include "setup/K7SetupLog.h"

#include <QString>
#include <QStringList>

#include <atomic>
#include <functional>

namespace k7setup {

// Results of InstallPayload.
enum InstallResult : int {
  kInstallDone = 1,
  kInstallStopped = 0,     // a stop was asked for between two files
  kInstallNoSpace = -1,    // message 115
  kInstallFileError = -2,  // a file could not be written
  kInstallArchiveError = -3,  // the payload is damaged or refused
  kInstallStepsFailed = -4,   // the files are in place, but a registration step failed
};

inline constexpr char kDefaultPrefix[] = "/opt/k7tool";
inline constexpr char kManifestFolder[] = "/var/lib/k7setup";
inline constexpr char kManifestPath[] = "/var/lib/k7setup/Ostrel_K7Tool.manifest";
inline constexpr char kServerDataFolder[] = "/var/lib/k7tool";
inline constexpr char kServerAccount[] = "k7tool";
inline constexpr char kServiceUnit[] = "k7tool-server.service";
inline constexpr char kUnitFolder[] = "/etc/systemd/system";

// (position, count, text): one call per payload file, and (count, count, "") at the end.
using ProgressFn = std::function<void(int, int, const QString&)>;

// What the wizard needs of an engine; a test gives it a fake.
class IK7SetupEngine {
 public:
  virtual ~IK7SetupEngine() = default;
  virtual bool HasUninstallEntry() = 0;
  virtual QString GetVersionText() = 0;
  virtual QString GetInstalledVersionText() = 0;
  virtual QString GetDefaultInstallFolder() = 0;
  virtual int GetPayloadSizeMB() = 0;
  virtual qint64 GetFreeDiskSpaceMB(const QString& folder) = 0;
  // Run off the GUI thread: touches no widget; progress may come from any thread.
  virtual int InstallPayload(const QString& folder, const ProgressFn& progress) = 0;
  // True when no earlier installation remains registered. quiet: the uninstaller runs with /Q.
  virtual bool RemovePreviousInstall(bool quiet) = 0;
  // What went wrong in the last call, one text per failed step.
  virtual QStringList Failures() = 0;
};

struct SetupOptions {
  QString root;                         // staging root; empty: this system
  QString prefix;                       // empty: the earlier installation's folder, else /opt/k7tool
  QString payloadPath;                  // the installer's own file
  bool updateMode = false;              // replacing a running installation
  QStringList adapterUsbIds;            // "vid:pid" for the udev rule
};

class CK7SetupEngine : public IK7SetupEngine {
 public:
  explicit CK7SetupEngine(SetupOptions options);

  bool HasUninstallEntry() override;
  QString GetVersionText() override;
  QString GetInstalledVersionText() override;
  QString GetDefaultInstallFolder() override;
  int GetPayloadSizeMB() override;
  qint64 GetFreeDiskSpaceMB(const QString& folder) override;
  int InstallPayload(const QString& folder, const ProgressFn& progress) override;
  bool RemovePreviousInstall(bool quiet) override;
  QStringList Failures() override { return m_failures; }

  // Set from another thread to stop the extraction between two files.
  void RequestStop() { m_stop = true; }
  void SetUpdateMode(bool on) { m_options.updateMode = on; }
  bool UpdateMode() const { return m_options.updateMode; }
  const CStagingRoot& Root() const { return m_root; }
  QString LogText() const { return QString::fromUtf8(m_log.Contents()); }

 private:
  bool OpenPayload();
  void Fail(const QString& text);
  bool Log(LogTag tag, const QString& argument);
  bool MakeFolders(const QString& folder, mode_t mode);
  bool WriteLoggedFile(LogTag tag, const QString& path, const QByteArray& data, mode_t mode);
  int ExtractPayload(const QString& folder, const ProgressFn& progress);
  void WriteMenuEntries(const QString& folder);
  void RegisterServer(const QString& folder);
  void WriteUdevRule();
  void WriteAutostart(const QString& folder);
  bool WriteUninstallEntry(const QString& folder);
  bool EmbedLog(const QString& folder);
  void RollBack();
  // Runs a system program (found on PATH) without a shell; false and a failure when it
  // could not run or ended non-zero.
  bool RunTool(const QString& program, const QStringList& arguments);

  SetupOptions m_options;
  CStagingRoot m_root;
  CPayloadArchive m_payload;
  bool m_payloadOpen = false;
  int m_payloadSizeMB = 0;
  CSetupLogFile m_log;
  QStringList m_failures;
  std::atomic<bool> m_stop{false};
  bool m_removerInPlace = false;
  // Folders an earlier run of the installer made (from the log of the installation it
  // replaced): one that outlived the removal, holding kept data, is this installation's now.
  QStringList m_inheritedFolders;
  void ClaimInheritedFolders();
};

// The menu entries and the autostart entry: (file name, name, arguments, program in bin/).
struct DesktopEntry {
  const char* fileName;
  const char* name;
  const char* comment;
  const char* program;
  const char* arguments;
};
QByteArray DesktopFileText(const DesktopEntry& entry, const QString& installFolder, bool autostart);

// Exec= value: the program quoted as the desktop entry format asks when it needs it.
QString DesktopExecQuote(const QString& path);

// The unit text with ExecStart naming `program`.
QByteArray ServiceUnitText(const QString& program);

// The udev rule for the adapter ids ("vid:pid" in hex; others are skipped).
QByteArray UdevRuleText(const QStringList& usbIds);

}  // namespace k7setup
