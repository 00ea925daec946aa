#pragma once
// The server's side of the user rights: the switch's access check over the rights table, the
// logon request (a password checked with PAM; on success the connection counts as that account
// too), and the request that stores a new rights table. The client-side counterparts are at
// the end.
//
// PACKET_ID_LOGON (local socket only), request payload:
//   u16 name length, name (UTF-8), u16 password length, password bytes
// answer (12 bytes): u32 result (LogonResult), u32 uid of the account (0xFFFFFFFF unless
// granted), u32 milliseconds this attempt was held back for earlier failures of the peer.
//
// PACKET_ID_SECURITY_SET (local socket only), request payload: an "Access.BIN" image; answer
// u32 1 when the peer holds "Edit security" and the table was stored (the server then reloads
// it and announces PACKET_ID_SECURITY_UPD to every process), else u32 0.
#include "core/CProgramSecurity.h"

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

class CNetSwitch;
class CK7ToolClient;
class QWidget;

enum LogonResult : uint32_t {
  kLogonGranted = 0,
  kLogonRefused = 1,      // wrong password or account not usable
  kLogonNotPossible = 2,  // the server does not run as root and the account is not its own
  kLogonUnknownUser = 3,  // no longer answered: an unknown account is refused like a wrong password
  kLogonBadRequest = 4,
  kLogonBusy = 5,         // too many attempts waiting, or the server is stopping
};

// Makes the switch check every guarded request against K7Security() and reload it on
// PACKET_ID_SECURITY_UPD. Called when the process's switch is created.
void InstallServerSecurity(CNetSwitch* sw);

// Handles one logon request from a local process whose uid is peerUid. The payload's password
// bytes are wiped. Failed attempts of a peer hold its next attempt back (1 s, doubling to 16 s).
// On success *grantedUid is the account's uid. Returns the answer payload.
// `stopping` ends a wait early (the server shuts down; the answer is "busy"). At most
// kMaxPendingLogons attempts wait at a time; more are answered "busy" at once.
QByteArray HandleLogonRequest(long peerUid, QByteArray* payload, long* grantedUid,
                              const std::function<bool()>& stopping = {});
inline constexpr int kMaxPendingLogons = 16;

// Stores a new rights table when `allowed` (the peer holds "Edit security"). Returns the
// answer payload; *stored tells the switch to announce the change.
QByteArray HandleSecuritySetRequest(const QByteArray& payload, bool allowed, bool* stored);

// The PAM service the server checks passwords with (ComputerSetting "Security"/"PamService",
// default "k7tool"; without /etc/pam.d/k7tool PAM uses its "other" service).
QString PamServiceName();

// ---- Client side --------------------------------------------------------------------------

struct ClientLogonAnswer {
  LogonResult result = kLogonRefused;
  long uid = -1;
  uint32_t heldBackMs = 0;
};

// Asks the local server to check the password; the password bytes are wiped. No value when the
// server did not answer. On success the server counts this process's connection as the account.
std::optional<ClientLogonAnswer> LogonWithCredentials(CK7ToolClient& client, const QString& user,
                                                      QByteArray* password, uint32_t timeoutMs = 60000);

// Sends a rights table for the server to store; true when stored.
bool SendSecurityTable(CK7ToolClient& client, const std::vector<CAccessEntry>& entries);

// Wires the client side of a GUI process: SECURITY_UPD reloads K7Security(); the client's
// switching requests ask K7Security().CheckAccess; a denied check offers the logon dialog,
// whose account the server checks (LogonWithCredentials). A wrong entry shows the dialog
// again until a granting account or Cancel.
void InstallClientSecurity();

// The Security command (34009): the rights editor, read-only without "Edit security"; an
// accepted change goes to the local server, which stores it and announces it to every
// process. Without a server a root process stores the file itself. True when stored.
bool OnSecurityCommand(QWidget* owner);
