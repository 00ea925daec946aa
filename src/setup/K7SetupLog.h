#pragma once
// The install log "K7Setup.LOG": what the installer made, one line per change, in the order it
// made them; the uninstaller works through it. UTF-8 text, every line ended by CR LF, each
// line a tag, one blank and the argument:
//
//   [DEL_DIR] <folder>            a folder the installer created (never one that existed)
//   [DEL_FILE] <file>             a file it wrote
//   [DEL_LNK] <file>              a menu or autostart entry (.desktop file)
//   [DEL_SERVICE] <unit>          a systemd unit it wrote, enabled and started
//   [RUN_PROGRAM] "<prog>" <args> a program to run when everything is removed
//   [DEL_REGKEY] <manifest>       the uninstall manifest, when the installer created it
//   [DEL_REGVAL] <manifest>\<key> one value of that manifest
//
// A tag counts only at the very start of a line; other lines are ignored.
#include <QByteArray>
#include <QString>
#include <QStringList>

#include <vector>

namespace k7setup {

enum class LogTag { kDelDir, kDelFile, kDelLnk, kDelService, kRunProgram, kDelRegKey, kDelRegVal };

struct LogEntry {
  LogTag tag;
  QString argument;
};

inline constexpr char kSetupLogName[] = "K7Setup.LOG";

// "[DEL_DIR]" and so on.
const char* LogTagText(LogTag tag);

// One line with its CR LF.
QByteArray FormatLogLine(LogTag tag, const QString& argument);

// The recognised lines of a log, in file order. Lines end in LF or CR LF; line lengths are not
// limited.
std::vector<LogEntry> ParseSetupLog(const QByteArray& text);

// A "[RUN_PROGRAM]" argument: the quoted program and its arguments.
QString FormatCommandLine(const QString& program, const QStringList& arguments);

// Splits a command line into program and arguments the way FormatCommandLine joins them:
// blanks separate, double quotes group (a quote inside quotes is written \"), a backslash
// only escapes a quote or a backslash. Nothing else is interpreted: no variables, globs,
// redirections or separators. Empty when the text is empty or a quote is left open.
QStringList SplitCommandLine(const QString& commandLine);

// "[DEL_REGVAL]" argument <manifest>\<key>: split at the last backslash.
bool SplitRegValue(const QString& argument, QString* manifest, QString* key);

// The log file of one installation run. It is a temporary file created under a name nobody
// can guess or take first (mkstemp: O_CREAT | O_EXCL, mode 0600) and only ever used through
// the descriptor that created it, so no one can put a link or a file of their own in its
// place. Every line is written through at once: a run that breaks off leaves the lines of
// everything it made.
class CSetupLogFile {
 public:
  CSetupLogFile() = default;
  ~CSetupLogFile();  // deletes the file: the log lives on only where it was stored
  CSetupLogFile(const CSetupLogFile&) = delete;
  CSetupLogFile& operator=(const CSetupLogFile&) = delete;

  // Creates the file in `folder` (the temporary folder when empty); false on failure.
  bool Open(const QString& folder = QString());
  // Starts again with an empty log (after an earlier installation was removed, its lines
  // belong to it and are dropped).
  bool Reset();
  bool IsOpen() const { return m_fd >= 0; }
  QString Path() const { return m_path; }

  // Appends one line; false when it could not be written (the caller reports it).
  bool Write(LogTag tag, const QString& argument);
  // The whole log as written so far.
  QByteArray Contents() const;
  // Closes and deletes the file.
  void Remove();

 private:
  int m_fd = -1;
  QString m_path;
};

}  // namespace k7setup
