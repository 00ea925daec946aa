#pragma once
// Small shared helpers: texts by string id with printf arguments, error texts, message boxes
// with the last error, wait-cursor guards, file helpers (existence, ".bak" names, safe file
// names, tagged data files with their check trailer, resources written out as files), the
// user and computer names, the program's version and the text form of IPv4 addresses.
#include "core/K7Format.h"
#include "core/K7MessageBox.h"
#include "core/K7Strings.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <cstdint>
#include <optional>

// ---- Texts -------------------------------------------------------------------------------

// The text of a string id (empty when no table holds it).
inline QString LoadResString(unsigned id) { return LoadK7String(id); }

// The text of a string id used as a printf format with the arguments.
template <typename... Args>
QString FormatResString(unsigned id, const Args&... args) {
  return K7Format(LoadK7String(id), args...);
}

// ---- Error texts and message boxes -------------------------------------------------------

// "%d(0x%08X): %s": the error code (an errno value) in decimal and hexadecimal and the
// system's text for it.
QString FormatErrorText(int code);
// FormatErrorText of the calling thread's errno.
QString GetLastErrorText();

// Shows the text of the string id formatted with the arguments, a blank line and the text of
// the last error (taken first, before anything else can change errno); OK button.
template <typename... Args>
int MessageBoxWithLastError(QWidget* owner, unsigned id, const Args&... args) {
  const QString error = GetLastErrorText();
  return AppMessageBox(owner, FormatResString(id, args...) + QStringLiteral("\n\n") + error, kMbOk);
}

// ---- Wait-cursor guards (GUI thread only) --------------------------------------------------
// Each shows the application's wait cursor for its lifetime and changes a window's enabled
// state, restoring both when it ends. Without a GUI application they do nothing.

class CWaitDisableWnd {
 public:
  // Disables `window` (may be null) and remembers whether it was enabled.
  explicit CWaitDisableWnd(QWidget* window);
  ~CWaitDisableWnd();
  CWaitDisableWnd(const CWaitDisableWnd&) = delete;
  CWaitDisableWnd& operator=(const CWaitDisableWnd&) = delete;

 private:
  QPointer<QWidget> m_window;
  bool m_wasEnabled = false;
  bool m_cursor = false;
};

// The same for the application's main window.
class CWaitDisableMainWnd : public CWaitDisableWnd {
 public:
  CWaitDisableMainWnd();
};

// Enables the main window for the guard's lifetime; disables it again when it was disabled.
class CWaitEnableMainWnd {
 public:
  CWaitEnableMainWnd();
  ~CWaitEnableMainWnd();
  CWaitEnableMainWnd(const CWaitEnableMainWnd&) = delete;
  CWaitEnableMainWnd& operator=(const CWaitEnableMainWnd&) = delete;

 private:
  QPointer<QWidget> m_window;
  bool m_wasEnabled = false;
  bool m_cursor = false;
};

// ---- Program -------------------------------------------------------------------------------

// The program's own path (quoted when it holds a blank), a blank and the arguments when given.
QString GetProgramCommandLine(const QString& arguments = QString());

// "major.minor.patch.build" of this program.
QString GetProgramVersion();
// major × 1000 + minor × 100 + patch × 10 + build, each part by its low 4 bits (3.2.0.0: 3200).
int GetProgramVersionNumber();
// Appends " <version> - Build 5" to the window's title.
void SetTitleWithVersion(QWidget* window);

// ---- Files -----------------------------------------------------------------------------------

// True for an existing file that is no folder.
bool FileExists(const QString& path);
// The path with its extension replaced by ".bak"; empty when the path ends in ".bak" already
// (any case) or the result would be too long.
QString GetBackupFileName(const QString& path);
// Removes leading and trailing blanks and replaces control characters, '"' '/' '<' '>' '|'
// '*' '?' ':' and '\' by '_', so the result is a plain file name ("." and ".." become
// underscores too).
void MakeValidFileName(QString& name);

// The 12-byte trailer of tagged data files, little-endian: tag, length of the data before
// it, and the byte sum of that data (each byte 0..255, modulo 2^32).
struct TaggedFileTrailer {
  static constexpr int kSize = 12;
  std::int32_t tag = 0;
  std::uint32_t length = 0;
  std::uint32_t sum = 0;

  static std::uint32_t ByteSum(QByteArrayView data);
  static TaggedFileTrailer For(QByteArrayView data, std::int32_t tag);
  QByteArray Encode() const;
  static TaggedFileTrailer Decode(QByteArrayView twelveBytes);
};

inline constexpr int kNoTag = -1;

// Reads `size` bytes (negative: the whole file, less the trailer with a tag) into *data.
// With a tag the trailer that follows them must carry that tag, the length and the byte sum.
bool ReadTaggedFile(const QString& path, QByteArray* data, qint64 size = -1, int tag = kNoTag);
// The file's data (with a tag: everything before the trailer, which must match); nullopt on
// any failure.
std::optional<QByteArray> LoadTaggedFile(const QString& path, int tag = kNoTag);
// Writes the data and, with a tag, the trailer. The file is replaced only when everything was
// written (temporary file and rename), so a failed write leaves the old file; false then.
bool WriteTaggedFile(const QString& path, QByteArrayView data, int tag = kNoTag);

// Writes a built-in resource (a Qt resource path such as ":/icons/x.png") to `folder` (empty:
// the data folder) under the resource's own file name. True when the whole file was written.
bool SaveResourceToFile(const QString& resourcePath, const QString& folder = QString());

// ---- Names and addresses ----------------------------------------------------------------------

// The login name of the process's user; "K7Tool user" when there is none.
QString GetLocalUserName();
// The computer's host name; "local machine" when it has none.
QString GetLocalComputerName();

// "localhost" for 127.0.0.1 and for 255.255.255.255 (which stands for the local server);
// else the dotted decimal text. The address is in network byte order as it travels.
QString IpAddressToText(std::uint32_t networkOrderAddress);
