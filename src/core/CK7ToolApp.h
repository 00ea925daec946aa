#pragma once
// The application object: one per process. It owns the per-account settings file, the
// material and characteristic tables and (see the run-mode part) the start-up and shutdown.
// Code anywhere in the program reaches it through K7App().
#include <QByteArray>
#include <QByteArrayView>
#include <QMutex>
#include <QString>
#include <QStringList>

#include <functional>
#include <vector>

#include <QPointer>

#include <atomic>
#include <memory>
#include <optional>

#include "core/K7CommandLine.h"

#include <QWidget>

#include "platform/CNamedLock.h"

class CK7ToolApp {
 public:
  CK7ToolApp();
  virtual ~CK7ToolApp();
  CK7ToolApp(const CK7ToolApp&) = delete;
  CK7ToolApp& operator=(const CK7ToolApp&) = delete;

  // ---- Settings file -------------------------------------------------------------------
  // The file every profile call uses. By default "<user>.INI" in the data folder, looked up
  // anew on each call so that a changed data folder takes effect; SetProfilePath fixes it
  // (the server uses "SYSTEM.ini"). An empty path restores the default.
  QString ProfilePath() const;
  void SetProfilePath(const QString& path);

  // Decimal integer (leading blanks, a sign and a "0x" prefix allowed; text after the digits
  // ignored; a value that is not a number reads 0); a missing or empty value gives the default.
  int GetProfileInt(const QString& section, const QString& key, int defaultValue) const;
  bool WriteProfileInt(const QString& section, const QString& key, int value);

  // The value, or the default when the value is missing or empty.
  QString GetProfileString(const QString& section, const QString& key,
                           const QString& defaultValue = QString()) const;
  // The same with the default taken from the string table.
  QString GetProfileStringRes(const QString& section, const QString& key,
                              unsigned defaultStringId) const;
  // Stores the value as UTF-8. A null QString deletes the key (as the classic null value did).
  bool WriteProfileString(const QString& section, const QString& key, const QString& value);
  // Removes a whole section.
  bool DeleteProfileSection(const QString& section);

  // Reads the value; true when it has at least one character.
  bool ReadProfileStringUtf8(const QString& section, const QString& key, QString* value) const;

  // Binary values are stored as two capital letters per byte: 'A' + low nibble, then
  // 'A' + high nibble (0x12 0xAF is "CBPK"). Reading takes (letter - 'A') modulo 16 per
  // nibble without checking the letters and ignores a last odd letter. False for an empty value.
  bool GetProfileBinary(const QString& section, const QString& key, QByteArray* data) const;
  bool WriteProfileBinary(const QString& section, const QString& key, QByteArrayView data);
  // Copies the value into buf; 0 (buf untouched) when it is missing or larger than capacity.
  int ReadProfileBinary(const QString& section, const QString& key, void* buf, int capacity) const;

  // Keys of the first section of that name, in file order.
  int GetProfileKeyCount(const QString& section) const;
  // Name of key `index` (0-based); false (name untouched) when the section has no such key.
  bool GetProfileKeyName(const QString& section, int index, QString* name) const;
  QStringList GetProfileKeyNames(const QString& section) const;

  static QString EncodeProfileBinary(QByteArrayView data);
  static QByteArray DecodeProfileBinary(QStringView letters);

  // ---- Data files ----------------------------------------------------------------------
  // Full path of a data file: the data folder and the default name. Section and key name the
  // file's setting but no setting is read. The name may hold sub-folders ('\' or '/'); "."
  // and ".." components are dropped, so the result always lies inside the data folder.
  static QString GetDataFilePath(const QString& section, const QString& key,
                                 const QString& defaultName);

  // ---- Material and characteristic tables ----------------------------------------------
  // The MaterialTable block (u32 count + 32-byte records), loaded from the default-material
  // file "K7DefMat.Bin" on first use (a missing file gives an empty table). A file that
  // cannot be read goes to the file-error dialog: Retry loads again, Backup loads the ".bak"
  // copy, anything else gives a null QByteArray.
  QByteArray GetMaterialTable();
  // Replaces the table (a block in the MaterialTable layout).
  void SetMaterialTable(const QByteArray& table);
  // The 3,073-byte characteristic table (count byte, twelve 256-byte records). Read-only.
  QByteArrayView GetCharacteristicTable() const;

  // ---- Start-up and run modes -----------------------------------------------------------
  // The program's entry: evaluates the command line, creates the Qt application of the
  // mode (widgets for the GUI, the tray and the log viewer; none for the server and command
  // jobs without a display), constructs the application object and runs the mode.
  static int Main(int argc, char** argv);

  // Runs the mode the command line selects, after the Qt application exists; the result is
  // the process's exit code. Command jobs return at once; the GUI, the tray and the server
  // run the event loop until they are closed or receive SIGTERM / SIGINT.
  int Run(const K7CommandLine& commandLine);

  enum class Mode { None, CommandJob, Gui, Tray, Server };
  Mode RunMode() const { return m_mode; }

  // Orderly end: tray window, server, client, display settings (GUI), log. Runs once; other
  // callers return at once.
  void Shutdown();

  // Builds a new main frame, closing the current one first.
  bool CreateMainFrame();
  QWidget* MainWindow() const { return m_mainWindow; }
  bool CreateTrayWindow();
  void CloseTrayWindow();

  // Font size in tenths of the character height in pixels (120: 12-pixel fonts).
  int GetFontSize() const { return m_fontSize; }
  void SetFontSize(int size);
  // Changes the font size by `step` (the callers pass +10 or -10), limited to 80..240;
  // ignored within 300 ms of the last accepted change. `nowMs` is a millisecond clock.
  // Returns true when the size changed (then the settings-change notice goes out).
  bool ZoomFont(int step, qint64 nowMs);

  // Display settings.
  bool SeparateMeasures() const { return m_separateMeasures; }
  void SetSeparateMeasures(bool on) { m_separateMeasures = on; }
  bool MetricUnits() const { return m_metricUnits; }
  void SetMetricUnits(bool on) { m_metricUnits = on; }

  // Language and tree display changes are requested by menu commands and applied when the
  // event loop is idle: the GUI asks to restart its main window (string 62068).
  QString CurrentLanguage() const;
  void RequestLanguage(const QString& name);
  void RequestTreeDisplay(bool filesAndGroups);
  bool TreeDisplayFlag() const { return m_treeDisplay.load(); }
  void ApplyPendingChanges();

  // Called with every settings change that windows must take (font size, units, display).
  using SettingsChangeListener = std::function<void()>;
  void AddSettingsChangeListener(SettingsChangeListener listener);
  std::size_t SettingsChangeListenerCount() const { return m_settingsListeners.size(); }
  void BroadcastSettingsChange();

 protected:
  int RunCommandJob(const K7CommandLine& cl);
  int RunServer();
  int RunGui();
  int RunTray();
  int RunEventLoop();
  void WriteLog(const QString& type, const QString& text);

  // Loads one default-material file; a missing file is an empty table. Throws CFileException
  // (string 62048 for a size that is no multiple of 32, end of file for a short read).
  static QByteArray LoadMaterialFile(const QString& path);

 private:
  QString m_profilePath;  // empty: "<user>.INI" in the data folder
  mutable QMutex m_mutex;     // guards m_profilePath
  QMutex m_materialMutex;     // guards the material table; held while the user is asked
  QByteArray m_materialTable;
  bool m_materialLoaded = false;

  Mode m_mode = Mode::None;
  std::atomic<int> m_shutdownState{0};  // 0 not begun, 1 running, -1 done
  bool m_logOpen = false;
  bool m_languageLoaded = false;
  bool m_clientCreated = false;
  bool m_serverStarted = false;
  std::unique_ptr<k7::CNamedLock> m_instanceLock;  // GUI, tray or server lock of this process
  QPointer<QWidget> m_mainWindow;
  QPointer<QWidget> m_trayWindow;
  int m_fontSize = 120;
  qint64 m_lastZoomMs = -1000000;
  bool m_separateMeasures = true;
  bool m_metricUnits = true;
  std::atomic<bool> m_treeDisplay{true};
  bool m_requestedTreeDisplay = true;
  QString m_currentLanguage = QStringLiteral("default");
  QString m_requestedLanguage;
  QObject m_idleContext;
  bool m_idleGate = true;
  bool m_idleQueued = false;
  std::vector<SettingsChangeListener> m_settingsListeners;
};

// The process's application object. When none was constructed (library code in tests), a
// default instance is made on first use and lives until exit.
CK7ToolApp* K7App();
