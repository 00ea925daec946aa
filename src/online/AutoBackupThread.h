#pragma once
// The automatic backup in the server process: the scheduler (one pass at a time, on an
// injected clock, so that it can be driven without waiting), its thread, the server's answers
// to the settings requests, and the hooks that start the thread with the server and stop it
// first when the server stops.
#include "online/AutoBackup.h"

#include "core/CSyncEvent.h"
#include "core/K7Thread.h"

#include <QByteArray>
#include <QDateTime>
#include <QTimeZone>

#include <functional>

// Backs up every selected server once. `stop` answers true when the server is stopping.
using AutoBackupRun = std::function<void(const AutoBackupSettings& settings, const std::function<bool()>& stop)>;

class CAutoBackupScheduler {
 public:
  using Clock = std::function<QDateTime()>;  // now, UTC
  CAutoBackupScheduler(AutoBackupState& state, Clock clock, AutoBackupRun run,
                       QTimeZone zone = QTimeZone::systemTimeZone());

  enum class Step { kDisabled, kWaiting, kRan };
  // One pass: takes a stored change (reload request) first, then runs the backup when it is
  // due and records the run.
  Step RunOnce(const std::function<bool()>& stop = {});

 private:
  AutoBackupState& m_state;
  Clock m_clock;
  AutoBackupRun m_run;
  QTimeZone m_zone;
};

// One run over the selected servers of `settings`: "localhost" stands for 127.0.0.1, each
// backup goes to the expanded file name below the backup folder (refused when the folder lies
// outside `serverFolder` or the name would leave it). `backup` does one server ("address:port",
// file); `nowUtc` gives the time for each name.
void RunAutoBackup(const AutoBackupSettings& settings, const QString& serverFolder,
                   const std::function<QDateTime()>& nowUtc,
                   const std::function<void(const QString& address, const QString& file)>& backup);

// The scheduler's thread: a pass every 5000 ms, at once after a stored change; ends within one
// block read of a backup in progress when stopped.
class CAutoBackupThread {
 public:
  static constexpr int kPollMs = 5000;
  explicit CAutoBackupThread(AutoBackupState& state);
  ~CAutoBackupThread();
  bool Start();
  void Stop();
  // Wakes the thread for a pass now (a stored change).
  void Wake() { m_wake.Set(); }

 private:
  AutoBackupState& m_state;
  CSyncEvent m_wake{false, false};
  CThreadHolder m_thread;
};

// The server's answer to PACKET_ID_AUTOBACKUP_GET (the section, plus "ServerFolder") and
// PACKET_ID_AUTOBACKUP_SET (u32 1 stored, 0 refused for want of the right, 2 a value refused:
// a folder outside the server's folder or a number out of range).
QByteArray HandleAutoBackupRequest(uint16_t packetId, const QByteArray& payload, bool allowed);
enum : uint32_t { kAutoBackupRefused = 0, kAutoBackupStored = 1, kAutoBackupInvalid = 2 };

// Starts the thread with the server and stops it before everything else of the server stops;
// answers the settings requests. Called by main() after the other server services.
void InstallAutoBackup();
