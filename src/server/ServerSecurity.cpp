#include "server/ServerSecurity.h"

#include "core/ByteOrder.h"
#include "core/CIniFile.h"
#include "core/CLogonDlg.h"
#include "core/CRightsEditDlg.h"
#include "core/K7MessageBox.h"
#include "server/K7ToolClient.h"
#include "server/K7ToolNet.h"
#include "server/PamLogon.h"

#include <QApplication>
#include <QLoggingCategory>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

Q_LOGGING_CATEGORY(lcServerSecurity, "server.security")

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint32_t kFirstDelayMs = 1000;
constexpr uint32_t kMaxDelayMs = 16000;
// Answers of the logon for a right, shown in a message box.
constexpr unsigned kIdsUntrustedServer = 65270;
constexpr unsigned kIdsNoLogonAnswer = 65271;
constexpr unsigned kIdsOwnAccountOnly = 65272;

// Failed logons per peer uid: the next attempt of that uid waits until the delay has passed
// since the last failure. Kept across connections, so reconnecting does not reset it.
struct FailureRecord {
  int failures = 0;
  Clock::time_point last;
  // Held for a whole attempt (wait and check): the attempts of one uid run one after the other,
  // so opening more connections does not buy more guesses per delay.
  std::shared_ptr<std::mutex> turn = std::make_shared<std::mutex>();
};
std::mutex g_failLock;
std::map<long, FailureRecord> g_failures;
// One PAM check at a time: pam_unix is not meant for parallel use in one process, and a peer
// that opens many connections gains nothing.
std::mutex g_pamLock;
std::atomic<int> g_pendingLogons{0};

uint32_t DelayFor(int failures) {
  if (failures <= 0) return 0;
  return std::min<uint32_t>(kMaxDelayMs, kFirstDelayMs << std::min(failures - 1, 8));
}

QByteArray LogonAnswer(LogonResult r, long uid, uint32_t heldBackMs) {
  QByteArray a(12, 0);
  auto* p = reinterpret_cast<uint8_t*>(a.data());
  PutU32(p, r);
  PutU32(p + 4, uid >= 0 ? uint32_t(uid) : 0xFFFFFFFFu);
  PutU32(p + 8, heldBackMs);
  return a;
}

// A text from a peer for one log line: in double quotes, with control characters, quotes and
// backslashes written as escapes, at most 64 characters.
QString LogText(const QString& text) {
  QString out = QStringLiteral("\"");
  int n = 0;
  for (const QChar c : text) {
    if (++n > 64) {
      out += QStringLiteral("...");
      break;
    }
    if (c == u'"' || c == u'\\') out += QStringLiteral("\\") + c;
    else if (c.category() == QChar::Other_Control || c.category() == QChar::Other_Format ||
             c.category() == QChar::Separator_Line || c.category() == QChar::Separator_Paragraph)
      out += QStringLiteral("\\u%1").arg(c.unicode(), 4, 16, QLatin1Char('0'));
    else out += c;
  }
  return out + u'"';
}

}  // namespace

QString PamServiceName() {
  // Never from a file a group member could edit: a service whose stack passes root callers
  // (pam_rootok) would let any password through.
  const QString s = ComputerSetting(QStringLiteral("Security"), QStringLiteral("PamService")).trimmed();
  return s.isEmpty() ? QStringLiteral("k7tool") : s;
}

void InstallServerSecurity(CNetSwitch* sw) {
  CProgramSecurity& security = K7Security();
  if (security.Status() == CProgramSecurity::State::kDenyAll)
    qCWarning(lcServerSecurity).noquote() << security.StatusText();
  sw->SetAccessCheck([](long uid, unsigned right) {
    if (uid < 0) return false;
    // Ending every process of the PC stays with root and the server's own account.
    if (right == 0x80000000u) return uid == 0 || uid == long(::geteuid());
    return K7Security().HasRight(uid_t(uid), right);
  });
  sw->SetSecurityReload([] {
    if (!K7Security().LoadDescriptor()) qCWarning(lcServerSecurity).noquote() << K7Security().StatusText();
  });
}

QByteArray HandleLogonRequest(long peerUid, QByteArray* payload, long* grantedUid,
                              const std::function<bool()>& stopping) {
  *grantedUid = -1;
  if (++g_pendingLogons > kMaxPendingLogons) {
    --g_pendingLogons;
    WipeBytes(payload);
    return LogonAnswer(kLogonBusy, -1, 0);
  }
  struct Pending {
    ~Pending() { --g_pendingLogons; }
  } pending;
  const auto* p = reinterpret_cast<const uint8_t*>(payload->constData());
  const qsizetype n = payload->size();
  QString user;
  QByteArray password;
  bool ok = n >= 2;
  if (ok) {
    const int nameLen = GetU16(p);
    ok = 2 + nameLen + 2 <= n;
    if (ok) {
      user = QString::fromUtf8(payload->constData() + 2, nameLen);
      const int pwLen = GetU16(p + 2 + nameLen);
      ok = 4 + nameLen + pwLen == n && !user.isEmpty();
      if (ok) password = QByteArray(payload->constData() + 4 + nameLen, pwLen);
    }
  }
  WipeBytes(payload);
  if (!ok) {
    WipeBytes(&password);
    return LogonAnswer(kLogonBadRequest, -1, 0);
  }

  // Hold the attempt back while the peer's last failure is recent.
  uint32_t heldBack = 0;
  std::shared_ptr<std::mutex> turn;
  {
    std::lock_guard l(g_failLock);
    turn = g_failures[peerUid].turn;
  }
  std::lock_guard myTurn(*turn);
  {
    std::unique_lock l(g_failLock);
    const FailureRecord rec = g_failures[peerUid];
    l.unlock();
    if (rec.failures > 0) {
      const auto until = rec.last + std::chrono::milliseconds(DelayFor(rec.failures));
      const auto now = Clock::now();
      if (until > now) {
        heldBack = uint32_t(std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count());
        // Waits in short steps so that a stopping server need not wait for the delay.
        while (Clock::now() < until) {
          if (stopping && stopping()) {
            WipeBytes(&password);
            return LogonAnswer(kLogonBusy, -1, heldBack);
          }
          std::this_thread::sleep_for(std::min<Clock::duration>(until - Clock::now(), std::chrono::milliseconds(100)));
        }
      }
    }
  }

  PamCheck check;
  {
    std::lock_guard l(g_pamLock);
    check = PamCheckPassword(PamServiceName(), user, &password);
  }
  LogonResult result = kLogonRefused;
  long uid = -1;
  switch (check) {
    case PamCheck::kGranted:
      result = kLogonGranted;
      uid = long(CProgramSecurity::Account(user).uid);
      break;
    case PamCheck::kRefused: result = kLogonRefused; break;
    case PamCheck::kNotPossible: result = kLogonNotPossible; break;
  }
  {
    std::lock_guard l(g_failLock);
    if (result == kLogonGranted) {
      g_failures[peerUid].failures = 0;
    } else if (result != kLogonNotPossible) {
      FailureRecord& rec = g_failures[peerUid];
      ++rec.failures;
      rec.last = Clock::now();
    }
  }
  // The name is the peer's text: quoted and escaped, so that it cannot forge log lines.
  const QString shown = LogText(user);
  if (result == kLogonNotPossible)
    qCWarning(lcServerSecurity).noquote()
        << QStringLiteral("logon as %1 for uid %2: this server does not run as root and can check only "
                          "the password of its own account")
               .arg(shown)
               .arg(peerUid);
  else
    qCInfo(lcServerSecurity).noquote()
        << QStringLiteral("logon as %1 for uid %2 %3").arg(shown).arg(peerUid).arg(uid >= 0 ? "granted" : "refused");
  *grantedUid = uid;
  return LogonAnswer(result, uid, heldBack);
}

QByteArray HandleSecuritySetRequest(const QByteArray& payload, bool allowed, bool* stored) {
  *stored = false;
  std::vector<CAccessEntry> entries;
  QString why;
  if (!allowed) {
    qCWarning(lcServerSecurity) << "a new rights table from a process without \"Edit security\" was refused";
  } else if (!CProgramSecurity::Decode(payload, &entries, &why)) {
    qCWarning(lcServerSecurity).noquote() << "a new rights table was refused: it" << why;
  } else {
    K7Security().SetEntries(std::move(entries));
    *stored = K7Security().Save();
  }
  QByteArray a(4, 0);
  PutU32(reinterpret_cast<uint8_t*>(a.data()), *stored ? 1 : 0);
  return a;
}

std::optional<ClientLogonAnswer> LogonWithCredentials(CK7ToolClient& client, const QString& user,
                                                      QByteArray* password, uint32_t timeoutMs) {
  const QByteArray name = user.toUtf8();
  // A process that took the server's socket name would read the password: it goes only to a
  // server that runs as root, as the server's account or as this user.
  if (!client.ServerIsTrusted()) {
    qCWarning(lcServerSecurity) << "the local server runs as an unexpected account: no password is sent to it";
    WipeBytes(password);
    return std::nullopt;
  }
  if (name.size() > 0xFFFF || password->size() > 1024) {
    WipeBytes(password);
    return ClientLogonAnswer{kLogonBadRequest, -1, 0};
  }
  QByteArray req(4 + name.size() + password->size(), 0);
  auto* p = reinterpret_cast<uint8_t*>(req.data());
  PutU16(p, uint16_t(name.size()));
  std::memcpy(p + 2, name.constData(), size_t(name.size()));
  PutU16(p + 2 + name.size(), uint16_t(password->size()));
  std::memcpy(p + 4 + name.size(), password->constData(), size_t(password->size()));
  WipeBytes(password);
  auto a = client.ServerRequest(PACKET_ID_LOGON, req, 12, timeoutMs);
  WipeBytes(&req);
  if (!a) return std::nullopt;
  const auto* q = reinterpret_cast<const uint8_t*>(a->constData());
  ClientLogonAnswer out;
  out.result = LogonResult(GetU32(q));
  out.uid = out.result == kLogonGranted ? long(GetU32(q + 4)) : -1;
  out.heldBackMs = GetU32(q + 8);
  return out;
}

bool SendSecurityTable(CK7ToolClient& client, const std::vector<CAccessEntry>& entries) {
  auto a = client.ServerRequest(PACKET_ID_SECURITY_SET, CProgramSecurity::Encode(entries), 4, 10000);
  return a && GetU32(reinterpret_cast<const uint8_t*>(a->constData())) == 1;
}

namespace {

// Shows the logon dialog until the server accepts an account that holds the right, or Cancel.
bool LogonForRight(unsigned right) {
  const auto client = GetGlobalClient();
  if (!client || !K7HasDisplay()) return false;
  for (;;) {
    CLogonDlg dlg(QApplication::activeWindow(), CProgramSecurity::RightsToText(right));
    if (dlg.exec() != QDialog::Accepted) return false;
    QByteArray password = dlg.TakePassword();
    if (!client->ServerIsTrusted()) {
      WipeBytes(&password);
      AppMessageBoxRes(nullptr, kIdsUntrustedServer, kMbOk | kMbIconError);
      return false;
    }
    const auto a = LogonWithCredentials(*client, dlg.UserName(), &password);
    if (!a) {
      AppMessageBoxRes(nullptr, kIdsNoLogonAnswer, kMbOk | kMbIconError);
      return false;
    }
    if (a->result == kLogonNotPossible) {
      AppMessageBoxRes(nullptr, kIdsOwnAccountOnly, kMbOk | kMbIconError);
      return false;
    }
    if (a->result == kLogonGranted) {
      K7Security().SetLogonAccount(a->uid);
      if (K7Security().HasRight(uid_t(a->uid), right)) return true;
    }
  }
}

}  // namespace

void InstallClientSecurity() {
  SetSecurityReloadHandler([] { K7Security().LoadDescriptor(); });
  SetClientAccessCheck([](unsigned right) { return K7Security().CheckAccess(right); });
  K7Security().SetLogonHandler(&LogonForRight);
}

bool OnSecurityCommand(QWidget* owner) {
  const bool granted = K7Security().CheckAccess(ACCESS_EDIT_SECURITY);
  return RunSecurityEditor(owner, K7Security().Entries(), granted, [](const std::vector<CAccessEntry>& entries) {
    if (const auto client = GetGlobalClient(); client && client->IsConnected())
      return SendSecurityTable(*client, entries);
    if (::geteuid() != 0) return false;
    K7Security().SetEntries(entries);
    if (!K7Security().Save()) return false;
    BroadcastSecurityUpd();
    return true;
  });
}
