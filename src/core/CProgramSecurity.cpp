/*
 * Decides which rights an account holds, using a table of entries for everyone, single users and
 * groups that is kept in a checksummed binary file. LoadLocked fills the table and sets the state,
 * RightsOf combines the matching entries into a bit mask, and HasRight and the CheckAccess methods
 * build on that mask. m_lock guards the table, state, reason text, logon account and logon
 * handler. A file that exists but cannot be used leaves the table empty, so failure denies rather
 * than grants. ComputerSetting reads the separate configuration that names the administrators'
 * group.
 */
#include "core/CProgramSecurity.h"

#include "core/ByteOrder.h"
#include "core/CIniFile.h"
#include "core/K7Strings.h"
#include "platform/K7Paths.h"
#include "platform/SafeFiles.h"

#include <QDir>
#include <QFileInfo>
#include <QFile>
#include <QLoggingCategory>

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <zlib.h>

#include <algorithm>
#include <cstring>

Q_LOGGING_CATEGORY(lcSecurity, "core.security")

namespace {

constexpr char kMagic[8] = {'K', '7', 'A', 'C', 'C', 'E', 'S', 'S'};
// 8 bytes of magic, 2 of version and 2 of entry count.
constexpr int kHeaderSize = 12;
// 1 byte of kind, 1 of name length and 4 of rights; the name follows. A file with a single entry
// for everyone has 12 + 6 + 4 = 22 bytes, the last 4 being the checksum.
constexpr int kEntryHead = 6;
// The index is the bit number of the right, as RightsToText uses it.
constexpr unsigned kRightTextIds[5] = {62098, 62099, 62100, 62101, 62102};

uint32_t Crc(const char* data, qsizetype size) {
  return uint32_t(::crc32(::crc32(0, nullptr, 0), reinterpret_cast<const Bytef*>(data), uInt(size)));
}

// Buffer sizes for the reentrant account functions; -1 from sysconf means "no limit known".
size_t PwBufferSize() {
  const long n = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  return n > 0 ? size_t(n) : 16384;
}

CAccountInfo FromPasswd(const passwd* pw) {
  CAccountInfo a;
  // An account that was not found stays invalid, and RightsOf gives it no rights.
  if (!pw) return a;
  a.valid = true;
  a.uid = pw->pw_uid;
  a.name = QString::fromLocal8Bit(pw->pw_name);
  int count = 64;
  std::vector<gid_t> gids(static_cast<size_t>(count));
  // When the array is too small the call fails and sets count to the number needed. With 70 groups
  // the second try has room for 86, the 16 spare places covering groups added meanwhile.
  while (::getgrouplist(pw->pw_name, pw->pw_gid, gids.data(), &count) < 0) {
    gids.resize(size_t(count) + 16);
    count = int(gids.size());
  }
  // On success count holds the number of groups found, so unused places are cut off.
  gids.resize(size_t(count));
  std::vector<char> buf(PwBufferSize());
  for (gid_t g : gids) {
    group gr{};
    group* res = nullptr;
    while (::getgrgid_r(g, &gr, buf.data(), buf.size(), &res) == ERANGE) buf.resize(buf.size() * 2);
    // A group id without a group entry is skipped, since rights entries refer to groups by name.
    if (res) a.groups << QString::fromLocal8Bit(res->gr_name);
  }
  return a;
}

// Why the rights file cannot be trusted: it must be a regular file (not a link), belong to
// root, to the server's account "k7tool" or to the owner of its folder, and be writable by its
// owner alone. Checked on the open descriptor that is then read.
QString UntrustedFileReason(int fd, uid_t folderOwner) {
  struct stat file {};
  if (::fstat(fd, &file) != 0) return QStringLiteral("cannot be examined");
  if (!S_ISREG(file.st_mode)) return QStringLiteral("is not a regular file");
  // The installed server runs as the account "k7tool", which may not own the folder.
  const passwd* server = ::getpwnam("k7tool");
  if (file.st_uid != 0 && file.st_uid != folderOwner && !(server && file.st_uid == server->pw_uid))
    return QStringLiteral("belongs to an account that is neither root, the server's nor the owner of its folder");
  // Mode 0644 passes and 0664 does not.
  if (file.st_mode & (S_IWGRP | S_IWOTH)) return QStringLiteral("is writable by others than its owner");
  return {};
}

}  // namespace

CProgramSecurity& K7Security() {
  // Constructed on the first call, which also loads the rights file.
  static CProgramSecurity security;
  return security;
}

QString ServerSettingsPath() { return QDir(k7::ServerDataFolder()).filePath(QStringLiteral("SYSTEM.ini")); }

QString ComputerSetting(const QString& section, const QString& key) {
  // Only root's own file decides: a setting that a member could write ("SYSTEM.ini" is written
  // on members' requests) could name a PAM service that lets any password through. Without the
  // file (a build tree) the callers' built-in defaults hold.
  const QString conf = k7::InstallConfigPath();
  const k7::CFd fd = k7::OpenFileNoFollow(conf, O_RDONLY, 0, false);
  if (!fd.Valid()) return {};
  struct stat st {};
  // Root's file (or, for a build tree, this account's own) that nobody else may write.
  if (::fstat(fd.Get(), &st) != 0 || (st.st_uid != 0 && st.st_uid != ::geteuid()) ||
      (st.st_mode & (S_IWGRP | S_IWOTH))) {
    qCWarning(lcSecurity).noquote() << conf << "may be written by others; its security settings are ignored";
    return {};
  }
  // A missing key gives an empty string just as a missing file does, so callers cannot tell them
  // apart.
  return CIniFile(conf).ReadString(section, key).value_or(QString());
}

QString PartEditorAccessCode() { return ComputerSetting(QStringLiteral("PartEditor"), QStringLiteral("AccessCode")); }

CProgramSecurity::CProgramSecurity(QString name, QString file)
    : m_name(std::move(name)), m_file(file.isEmpty() ? DefaultFilePath() : std::move(file)) {
  // LoadLocked expects the lock to be held. The table is filled before the constructor returns, so
  // checks can follow at once.
  std::lock_guard l(m_lock);
  LoadLocked();
}

QString CProgramSecurity::DefaultFilePath() {
  return QDir(k7::ServerDataFolder()).filePath(QStringLiteral("Access.BIN"));
}

// The caller holds m_lock. The result is one of three states: kDefault when there is no file,
// kLoaded when it passed every check, and kDenyAll for any other outcome.
void CProgramSecurity::LoadLocked() {
  m_entries.clear();
  m_why.clear();
  const QFileInfo fi(m_file);
  const k7::CFd dir = k7::OpenFolder(fi.absolutePath());
  // The file is opened relative to the open folder, so the folder whose owner is compared below is
  // the one the file came from.
  k7::CFd file = dir.Valid() ? k7::OpenFileIn(dir.Get(), QFile::encodeName(fi.fileName()), O_RDONLY, 0, false) : k7::CFd();
  // Saved at once, because later calls may overwrite errno.
  const int openError = errno;
  if (!file.Valid() && openError == ENOENT) {
    // First start: every right for everybody but "Edit security", which only administrators
    // hold (RightsOf) until one of them stores a table.
    m_state = State::kDefault;
    m_entries.push_back({CAccessEntry::kEveryone, QString(), ACCESS_ALL & ~unsigned(ACCESS_EDIT_SECURITY)});
    return;
  }
  QString why;
  if (!file.Valid()) {
    // ELOOP is what open reports for a symbolic link that it was told not to follow.
    why = openError == ELOOP ? QStringLiteral("is a symbolic link")
                             : QStringLiteral("cannot be read: %1").arg(QString::fromLocal8Bit(strerror(openError)));
  } else {
    struct stat d {};
    // If the folder cannot be examined, uid_t(-1) stands for no account, and only root or the
    // server account is accepted as the file's owner.
    why = UntrustedFileReason(file.Get(), ::fstat(dir.Get(), &d) == 0 ? d.st_uid : uid_t(-1));
  }
  if (why.isEmpty()) {
    // a file that another member of the data folder's group could have put there is denied below
    QFile f;
    // The descriptor stays owned by `file`; QFile must not close it as well.
    if (!f.open(file.Get(), QIODevice::ReadOnly, QFileDevice::DontCloseHandle)) {
      why = QStringLiteral("cannot be read: %1").arg(f.errorString());
    } else {
      // Asking for one byte more than allowed tells a file of exactly the maximum size from one
      // that is too large.
      const QByteArray bytes = f.read(kMaxFileSize + 1);
      if (f.error() != QFileDevice::NoError)
        why = QStringLiteral("cannot be read: %1").arg(f.errorString());
      else if (bytes.size() > kMaxFileSize)
        why = QStringLiteral("is too large");
      else if (Decode(bytes, &m_entries, &why)) {
        m_state = State::kLoaded;
        return;
      }
    }
  }
  // Each failure above ends here with its reason in `why`. With the table empty, RightsOf still
  // gives root everything and administrators the right to edit security.
  m_state = State::kDenyAll;
  m_entries.clear();
  m_why = QStringLiteral("%1 %2; every right is denied except to root").arg(m_file, why);
  qCWarning(lcSecurity).noquote() << m_why;
}

bool CProgramSecurity::LoadDescriptor() {
  std::lock_guard l(m_lock);
  LoadLocked();
  // A missing file counts as success, since the default table then applies.
  return m_state != State::kDenyAll;
}

bool CProgramSecurity::Save() {
  QByteArray bytes;
  {
    std::lock_guard l(m_lock);
    // The table is encoded under the lock but written without it, so rights checks do not wait for
    // the disk.
    bytes = Encode(m_entries);
  }
  // Only into a folder that no one but its owner can change, through a new file (never a name
  // someone placed there) renamed over the old one. Everyone may read the rights (every GUI
  // checks them); only the writer may change them.
  const QFileInfo fi(m_file);
  const k7::CFd dir = k7::OpenPrivateFolder(fi.absolutePath());
  if (!dir.Valid() || !k7::ReplaceFileIn(dir.Get(), QFile::encodeName(fi.fileName()), bytes, 0644)) {
    qCWarning(lcSecurity).noquote() << m_file << "cannot be written:" << strerror(errno);
    return false;
  }
  std::lock_guard l(m_lock);
  // A successful save also ends a deny-all state; after a failure the state and reason stay as
  // they were.
  m_state = State::kLoaded;
  m_why.clear();
  return true;
}

CProgramSecurity::State CProgramSecurity::Status() const {
  std::lock_guard l(m_lock);
  return m_state;
}

QString CProgramSecurity::StatusText() const {
  std::lock_guard l(m_lock);
  return m_why;
}

std::vector<CAccessEntry> CProgramSecurity::Entries() const {
  std::lock_guard l(m_lock);
  return m_entries;
}

// Changes the table in memory; Save is what writes it. Entries beyond kMaxEntries are dropped from
// the end.
void CProgramSecurity::SetEntries(std::vector<CAccessEntry> entries) {
  if (entries.size() > size_t(kMaxEntries)) entries.resize(size_t(kMaxEntries));
  std::lock_guard l(m_lock);
  m_entries = std::move(entries);
}

unsigned CProgramSecurity::RightsOf(const CAccountInfo& account) const {
  if (!account.valid) return 0;
  if (account.uid == 0) return ACCESS_ALL;
  unsigned mask = 0;
  {
    std::lock_guard l(m_lock);
    for (const CAccessEntry& e : m_entries) {
      const bool applies = e.kind == CAccessEntry::kEveryone ||
                           (e.kind == CAccessEntry::kUser && e.name == account.name) ||
                           (e.kind == CAccessEntry::kGroup && account.groups.contains(e.name));
      // Rights add up and no entry takes one away. If everyone has 0x1 and a group of the account
      // has 0x4, the result is 0x5.
      if (applies) mask |= e.allow;
    }
  }
  // Removes bits that are not defined rights, which a stored entry might contain.
  mask &= ACCESS_ALL;
  // Administrators can always reopen the editor, whatever the table says.
  if (IsAdministrator(account)) mask |= ACCESS_EDIT_SECURITY;
  return mask;
}

bool CProgramSecurity::HasRight(const CAccountInfo& account, unsigned right) const {
  const unsigned mask = RightsOf(account);
  // A right of 0 asks whether the account has any right at all. Otherwise every requested bit is
  // needed: a mask of 0x5 satisfies 0x4 but not 0x6.
  return right == 0 ? mask != 0 : (mask & right) == right;
}

bool CProgramSecurity::HasRight(uid_t uid, unsigned right) const { return HasRight(Account(uid), right); }

bool CProgramSecurity::CheckAccess(unsigned right) { return CheckAccessFor(::getuid(), right); }

// Tries the process's own account, then the account set by SetLogonAccount, and asks the handler
// last, so a user who already has the right is not prompted.
bool CProgramSecurity::CheckAccessFor(uid_t ownUid, unsigned right) {
  if (HasRight(ownUid, right)) return true;
  const long logon = LogonAccount();
  // A negative value means that no logon account is set.
  if (logon >= 0 && HasRight(uid_t(logon), right)) return true;
  std::function<bool(unsigned)> handler;
  {
    std::lock_guard l(m_lock);
    // Copied under the lock and called after its release, so the handler may take its time or call
    // methods that lock. Without a handler the answer is no.
    handler = m_logonHandler;
  }
  return handler && handler(right);
}

void CProgramSecurity::SetLogonAccount(long uid) {
  std::lock_guard l(m_lock);
  m_logonUid = uid;
}

long CProgramSecurity::LogonAccount() const {
  std::lock_guard l(m_lock);
  return m_logonUid;
}

void CProgramSecurity::SetLogonHandler(std::function<bool(unsigned)> handler) {
  std::lock_guard l(m_lock);
  m_logonHandler = std::move(handler);
}

QString CProgramSecurity::RightsToText(unsigned mask) {
  QStringList names;
  for (int bit = 0; bit < 5; ++bit) {
    if (!(mask & (1u << bit))) continue;
    const QString t = LoadK7String(kRightTextIds[bit]);
    // Bits above the fifth are ignored and empty texts are left out, so no stray comma appears. A
    // mask of 5 joins texts 62098 and 62100.
    if (!t.isEmpty()) names << t;
  }
  return names.join(u',');
}

// Writes the header, the entries and then the checksum. Decode reads the same layout, so the two
// must change together.
QByteArray CProgramSecurity::Encode(const std::vector<CAccessEntry>& entries) {
  QByteArray out(kMagic, 8);
  // Limited before the count goes into the header, so the count matches the entries that follow.
  const size_t count = std::min(entries.size(), size_t(kMaxEntries));
  char head[4];
  PutU16(reinterpret_cast<uint8_t*>(head), uint16_t(kFormatVersion));
  PutU16(reinterpret_cast<uint8_t*>(head + 2), uint16_t(count));
  out.append(head, 4);
  for (size_t i = 0; i < count; ++i) {
    const CAccessEntry& e = entries[i];
    QByteArray name = e.kind == CAccessEntry::kEveryone ? QByteArray() : e.name.toUtf8();
    // The length has to fit into one byte.
    if (name.size() > 255) name.truncate(255);
    char eh[kEntryHead];
    eh[0] = char(e.kind);
    eh[1] = char(uint8_t(name.size()));
    PutU32(reinterpret_cast<uint8_t*>(eh + 2), e.allow);
    out.append(eh, kEntryHead);
    out.append(name);
  }
  char crc[4];
  // Covers everything before it, header included, so it has to be computed last.
  PutU32(reinterpret_cast<uint8_t*>(crc), Crc(out.constData(), out.size()));
  out.append(crc, 4);
  return out;
}

bool CProgramSecurity::Decode(const QByteArray& bytes, std::vector<CAccessEntry>* entries, QString* why) {
  entries->clear();
  // Every refusal goes through here and empties the output, so the caller never gets a partly read
  // table.
  auto bad = [&](const char* reason) {
    entries->clear();
    if (why) *why = QString::fromLatin1(reason);
    return false;
  };
  const auto* p = reinterpret_cast<const uint8_t*>(bytes.constData());
  const qsizetype n = bytes.size();
  if (n == 0) return bad("is empty");
  // The minimum of 16 bytes keeps the reads of the header and the checksum inside the buffer.
  if (n < kHeaderSize + 4 || std::memcmp(p, kMagic, 8) != 0) return bad("is not a rights file");
  // Compared before the version and the entries are looked at, so a damaged file is reported as
  // such.
  if (GetU32(p + n - 4) != Crc(bytes.constData(), n - 4)) return bad("has a wrong checksum");
  if (GetU16(p + 8) != kFormatVersion) return bad("has another format version");
  const int count = GetU16(p + 10);
  if (count > kMaxEntries) return bad("has too many entries");
  qsizetype pos = kHeaderSize;
  for (int i = 0; i < count; ++i) {
    // n - 4 is where the checksum begins. In the 22-byte file the only entry fits exactly: 12 + 6
    // = 18.
    if (pos + kEntryHead > n - 4) return bad("is cut short");
    const uint8_t kind = p[pos];
    const int len = p[pos + 1];
    const uint32_t allow = GetU32(p + pos + 2);
    pos += kEntryHead;
    // Relies on kGroup being the highest kind; a new kind above it has to be allowed here.
    if (kind > CAccessEntry::kGroup) return bad("holds an entry of an unknown kind");
    // An entry for everyone must have no name, and a user or group entry must have one.
    if ((kind == CAccessEntry::kEveryone) != (len == 0)) return bad("holds an entry without a name");
    if (pos + len > n - 4) return bad("is cut short");
    entries->push_back({CAccessEntry::Kind(kind), QString::fromUtf8(bytes.constData() + pos, len), allow});
    pos += len;
  }
  // The entries must end exactly where the checksum starts.
  if (pos != n - 4) return bad("has bytes after its entries");
  return true;
}

CAccountInfo CProgramSecurity::Account(uid_t uid) {
  std::vector<char> buf(PwBufferSize());
  passwd pw{};
  passwd* res = nullptr;
  while (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &res) == ERANGE) buf.resize(buf.size() * 2);
  // The strings in pw lie in buf, so they are copied into the result before buf goes away. For an
  // unknown uid res is null and the account invalid.
  return FromPasswd(res);
}

CAccountInfo CProgramSecurity::Account(const QString& name) {
  std::vector<char> buf(PwBufferSize());
  passwd pw{};
  passwd* res = nullptr;
  // The same local encoding with which FromPasswd reads names back.
  const QByteArray n = name.toLocal8Bit();
  while (::getpwnam_r(n.constData(), &pw, buf.data(), buf.size(), &res) == ERANGE) buf.resize(buf.size() * 2);
  return FromPasswd(res);
}

QString CProgramSecurity::AdminGroup() {
  const QString g = ComputerSetting(QStringLiteral("Security"), QStringLiteral("AdminGroup"));
  // A missing or blank setting means the group "sudo".
  return g.trimmed().isEmpty() ? QStringLiteral("sudo") : g.trimmed();
}

bool CProgramSecurity::IsAdministrator(const CAccountInfo& account) {
  // The primary group counts too, since getgrouplist includes it.
  return account.valid && (account.uid == 0 || account.groups.contains(AdminGroup()));
}
