#pragma once
// The program's user rights: five functions that can be reserved to local users and groups.
// The table lives in "Access.BIN" in the data folder beside the server's "SYSTEM.ini"; the
// server enforces it for every guarded request (by the peer's uid), and the GUI asks it before
// it offers a guarded command.
//
// "Access.BIN" (all integers little-endian):
//   0  char[8]  "K7ACCESS"
//   8  u16      format version (1)
//  10  u16      entry count (at most kMaxEntries)
//  12  entries: u8 kind (0 Everyone, 1 user, 2 group), u8 name length (bytes, UTF-8, 0 for
//               Everyone, at most 255), u32 allow mask, the name bytes
//  end u32      CRC-32 (zlib) of every byte before it
// A file that does not parse, has another version or a wrong checksum is corrupt.
//
// Who holds a right: root always holds every right; an administrator (root or a member of the
// administrators' group, ComputerSetting "Security"/"AdminGroup", "sudo" by default) always holds
// "Edit security"; anyone else holds the union of the allow masks of "Everyone", their own user
// entry and the entries of the groups they belong to.
//
// Loading: a missing file gives the first-start default (every right but "Edit security" for
// Everyone; administrators hold "Edit security" anyway), so a fresh installation works and
// only an administrator may store the first table; an unreadable, empty or corrupt file, a link,
// or one that belongs to neither root nor the server's account nor the folder's owner or that
// others may write, denies every right to everyone but root, and Status() says why. The file
// is written only after an edit (Save), through a new temporary file renamed over the old one,
// mode 0644, and only into a folder that no one but its owner may write.
#include <QString>
#include <QStringList>

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

enum AccessRight : unsigned {
  ACCESS_EDIT_SECURITY = 0x01,     // "Edit security"
  ACCESS_WRITE_PROTECTION = 0x02,  // "Change Write Protection"
  ACCESS_SERVER_CONNECT = 0x04,    // "Connect to/Disconnect from Server"
  ACCESS_LOG_SETTINGS = 0x08,      // "Change log settings"
  ACCESS_LOGGING_ONOFF = 0x10,     // "Turn logging on/off"
  ACCESS_ALL = 0x1F,
};

struct CAccessEntry {
  enum Kind : uint8_t { kEveryone = 0, kUser = 1, kGroup = 2 };
  Kind kind = kEveryone;
  QString name;  // account or group name; empty for Everyone
  uint32_t allow = 0;
  bool operator==(const CAccessEntry&) const = default;
};

// A local account as the rights see it.
struct CAccountInfo {
  bool valid = false;
  uid_t uid = 0;
  QString name;
  QStringList groups;  // names of every group the account belongs to (primary first)
};

class CProgramSecurity {
 public:
  static constexpr int kFormatVersion = 1;
  static constexpr int kMaxEntries = 1024;
  // 1024 entries of at most 261 bytes, header and checksum.
  static constexpr qint64 kMaxFileSize = 12 + qint64(kMaxEntries) * 261 + 4;

  enum class State {
    kDefault,    // no file: the first-start default
    kLoaded,     // read from the file
    kDenyAll,    // the file could not be read or is corrupt: everything denied but for root
  };

  // Loads the file at once. An empty path means DefaultFilePath().
  explicit CProgramSecurity(QString name = QStringLiteral("K7Tool"), QString file = QString());
  CProgramSecurity(const CProgramSecurity&) = delete;
  CProgramSecurity& operator=(const CProgramSecurity&) = delete;

  // "Access.BIN" in the data folder.
  static QString DefaultFilePath();

  QString Name() const { return m_name; }
  QString FilePath() const { return m_file; }

  // Re-reads the file (PACKET_ID_SECURITY_UPD). True when the file was read or is absent.
  bool LoadDescriptor();
  // Writes the current entries through a temporary file; false when it could not be written.
  bool Save();
  State Status() const;
  // Why the file was not used ("" when it was read or is absent); for the log.
  QString StatusText() const;

  std::vector<CAccessEntry> Entries() const;
  // Replaces the table (an edit). The caller saves it.
  void SetEntries(std::vector<CAccessEntry> entries);

  // True when the account holds the right (one bit; 0 asks for any right).
  bool HasRight(uid_t uid, unsigned right) const;
  bool HasRight(const CAccountInfo& account, unsigned right) const;
  // The rights the account holds (a mask of the five bits).
  unsigned RightsOf(const CAccountInfo& account) const;

  // The check of a guarded command in this process: the process's own account, then the
  // account this process has logged on as through the server (SetLogonAccount). When both are
  // denied and a logon handler is installed, it is asked (the logon dialog) and its answer
  // decides. Never reports an error: any failure denies.
  bool CheckAccess(unsigned right);
  // The same for a given own account (CheckAccess passes the process's real uid).
  bool CheckAccessFor(uid_t ownUid, unsigned right);
  // The account the server has accepted for this process's connection (-1: none).
  void SetLogonAccount(long uid);
  long LogonAccount() const;
  // The logon dialog: gets the rights text, answers whether the logon that it made grants.
  void SetLogonHandler(std::function<bool(unsigned right)> handler);

  // Names of the set rights in bit order, separated by "," (texts 62098-62102).
  static QString RightsToText(unsigned mask);

  // Encoding of "Access.BIN". Decode answers false (and leaves *entries empty) for a corrupt
  // file and says why in *why.
  static QByteArray Encode(const std::vector<CAccessEntry>& entries);
  static bool Decode(const QByteArray& bytes, std::vector<CAccessEntry>* entries, QString* why);

  // Local accounts. Lookup fails (valid false) for an unknown uid.
  static CAccountInfo Account(uid_t uid);
  static CAccountInfo Account(const QString& name);
  // The administrators' group (ComputerSetting "Security"/"AdminGroup", default "sudo").
  static QString AdminGroup();
  static bool IsAdministrator(const CAccountInfo& account);

 private:
  void LoadLocked();

  QString m_name;
  QString m_file;
  mutable std::mutex m_lock;  // the server reloads on its request thread while checks run
  State m_state = State::kDefault;
  QString m_why;
  std::vector<CAccessEntry> m_entries;
  long m_logonUid = -1;
  std::function<bool(unsigned)> m_logonHandler;
};

// The process's rights table ("Access.BIN" of the data folder, loaded on first use): the
// server's, or a GUI's copy that PACKET_ID_SECURITY_UPD reloads.
CProgramSecurity& K7Security();

// A computer-wide setting that decides about rights ("Security"/"AdminGroup", the PAM service,
// the part editor's access code): from the installer's configuration file (k7tool.conf) while
// root alone can change it; "" otherwise (the callers' built-in defaults), never from a file
// that the server writes on members' requests.
QString ComputerSetting(const QString& section, const QString& key);

// The settings file the server keeps ("SYSTEM.ini" in the server's folder). The GUI reads
// computer-wide settings from it; only the server's account writes it.
QString ServerSettingsPath();

// The part editor's access code: "PartEditor"/"AccessCode" of the computer-wide settings
// (ComputerSetting), so that a user cannot set it in their own settings file.
QString PartEditorAccessCode();
