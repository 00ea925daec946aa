#pragma once
// The automatic backup's settings (section "AutoBackup" of the server's "SYSTEM.ini"), its
// records of servers, the two file-name expanders and the schedule. Nothing here touches a
// thread or a window: the scheduler thread (AutoBackupThread.h) and the dialog
// (CDlgAutoBackup.h) build on it.
//
// Keys (all values written as unsigned decimals or text):
//   AutoBackupEnabled                       "1" on, "0" off
//   AutoBackupDateD/M/Y, AutoBackupTimeH/M  start time, the local wall-clock time the user
//                                           entered (converted to UTC by the scheduler)
//   AutoBackupLastDateD/M/Y, ...LastTimeH/M the last run, UTC (a record for the user)
//   AutoBackupFrequenz                      runs per period unit, 1..99
//   AutoBackupPeriod                        0 hours, 1 days, 2 weeks, 3 months of 30 days
//   AutoBackupPath                          backup folder (inside the server's folder)
//   AutoBackupFileSpec                      sub-folder and file-name template
//   AutoBackupIPs                           selected servers: "name;address;port|" each
//   AutoBackupAddIPs                        servers added by hand:
//                                           "version;name;connected to;address;port|" each
#include "server/IpcPacket.h"

#include <QDateTime>
#include <QString>
#include <QTimeZone>

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

inline constexpr const char* kAutoBackupSection = "AutoBackup";
inline constexpr const char* kDefaultBackupFileSpec = "%YYYY-%MON-%DD\\%YYYY-%MON-%DD_%SVR_%IP_%H24:%MIN.K7B";
inline constexpr int kMaxAutoBackupText = 4096;  // characters of one value
inline constexpr int kMaxAddedServers = 200;

// A wall-clock time as the keys hold it (no zone, seconds 0).
struct AutoBackupClock {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0;
  bool IsValid() const;
  QDateTime In(const QTimeZone& zone) const;  // invalid for an impossible date
  static AutoBackupClock Of(const QDateTime& t);
};

struct AutoBackupSettings {
  bool enabled = false;
  AutoBackupClock start;    // local wall-clock time
  AutoBackupClock lastRun;  // UTC
  int frequency = 1;
  int period = 1;
  QString path, fileSpec, ips, addIps;
};

// The process's record with the two flags the scheduler acts on. `reloadRequest` is set by a
// stored change; `lastRunValid` tells the scheduler to measure from the last run of this
// process instead of the start time (cleared with every stored change and at start).
struct AutoBackupState {
  std::mutex lock;  // guards settings and lastRunUtc
  AutoBackupSettings settings;
  QDateTime lastRunUtc;
  std::atomic<bool> reloadRequest{false};
  std::atomic<bool> lastRunValid{false};
};
AutoBackupState& GlobalAutoBackupState();

// Reads the section from the process's settings file (the server's "SYSTEM.ini").
AutoBackupSettings LoadAutoBackupSettings();
// Writes the five last-run keys from `utc` (minutes) and returns them.
void SaveAutoBackupLastRun(const QDateTime& utc);

// The section as "key=value" pairs, for the settings requests.
using AutoBackupValues = std::map<QString, QString>;
AutoBackupValues ReadAutoBackupValues();
// The keys a change request may write (every key but the last-run ones).
const std::vector<QString>& WritableAutoBackupKeys();
// Request payload form: UTF-8 lines "key=value" (a value holds no line break).
QByteArray EncodeAutoBackupValues(const AutoBackupValues& values);
AutoBackupValues DecodeAutoBackupValues(const QByteArray& payload);

// ---- Records ---------------------------------------------------------------------------------

struct AutoBackupServer {
  QString name, address, port;  // address: dotted IPv4 or "localhost"; port: decimal
};
// Records end with "|", fields are separated by ";". Empty records are skipped, empty fields
// kept in place; a record with too few fields is skipped (not the ones after it).
std::vector<AutoBackupServer> ParseSelectedServers(const QString& text);
QString FormatSelectedServers(const std::vector<AutoBackupServer>& servers);
std::vector<ServerInfo> ParseAddedServers(const QString& text);  // marked added by hand
QString FormatAddedServers(const std::vector<ServerInfo>& servers);
// The address field of an added server: the four network-order bytes read as a little-endian
// number (192.168.1.5 is 83994816).
uint32_t AddressFieldValue(uint32_t networkOrderAddress);
uint32_t AddressFromField(uint32_t value);

// ---- Expanders -------------------------------------------------------------------------------

// The dialog's preview: `text` is the folder joined with the template. Tags are matched
// ignoring letter case; "%IP" gives "localhost" for 127.0.0.1.
QString ExpandFileSpecPreview(const QString& text, uint32_t address, uint16_t port, const QString& server,
                              const QDateTime& time);
// The file name of one server's backup (relative to the backup folder): tags matched with
// exact letter case, in a fixed order; the server name, address and port are reduced to plain
// name parts first. Folder separators are "\" or "/".
QString ExpandBackupFileName(const QString& fileSpec, const QString& server, const QString& address,
                             const QString& port, const QDateTime& utc);
// The full path of the backup file, or nothing when the expanded name would leave the backup
// folder (an absolute name, a ".." component) or is empty.
std::optional<QString> BackupFilePath(const QString& folder, const QString& fileSpec, const QString& server,
                                      const QString& address, const QString& port, const QDateTime& utc);
// True when `folder` lies inside the server's folder (or is it), also after following the links
// of the part that exists.
bool IsAllowedBackupFolder(const QString& folder, const QString& serverFolder);

// ---- Schedule --------------------------------------------------------------------------------

// Milliseconds between runs; 0 for a period outside 0..3 (never due). A frequency outside
// 1..99 counts as 1.
int64_t AutoBackupIntervalMs(int period, int frequency);
// True when a run is due at `nowUtc`: one interval after the last run of this process (when
// `lastRunUtc` is valid) or after the start time, a local wall-clock time of `zone`.
bool IsAutoBackupDue(const AutoBackupSettings& s, const QDateTime& lastRunUtc, const QDateTime& nowUtc,
                     const QTimeZone& zone);
