#pragma once
// The server's log jobs. A job names the COM ports of one or more servers (hosts) to be logged
// into one folder under one file-name spec, and whether each file gets a part number from a
// PLC. Running a job means one CPro2LogFileHandler per selected COM port of every host,
// attached through the process's client to the log worker of that channel.
//
// Settings (the server's settings file):
//   "Setup"/"Pro2LogJobs"     the job sections, comma-separated, in list order
//   "Setup"/"Pro2LogEnabled"  logging switched on (0/1)
//   "P2L%02d"                 one job: "Pro2JobName", "DoIncludeInPro2Log", "Pro2LogFilePath",
//                             "Pro2LogFileSpec", "SeparateSeams", the eleven "Pro2SPS…" keys,
//                             "Pro2LogHosts" ("host:port,…"), and per host "Pro2Log@host:port"
//                             with the 16-byte set of selected COM ports (bit n = COM n)
//
// Locks: list, then job; the host data are guarded by the job's lock.
#include "logging/CFetchWriteClient.h"
#include "logging/CPro2LogFileHandler.h"
#include "server/K7ToolNet.h"

#include <QString>

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

using ComPortSet = std::array<uint8_t, 16>;

// What a job needs of the process's client; the default goes through the global client.
class IPro2LogJobLink {
 public:
  virtual ~IPro2LogJobLink() = default;
  // A file handler for the channel, configured and attached to its worker; null on failure.
  virtual std::shared_ptr<CPro2LogFileHandler> AddLogFileHandler(uint32_t address, uint16_t port, uint32_t com,
                                                                 const QString& pathTemplate, bool separateSeams);
  virtual void RemoveLogFileHandler(const std::shared_ptr<CPro2LogFileHandler>& handler);
  // One byte per COM number 0..99 (bit value 2: the port exists).
  virtual bool GetServerComPorts(uint32_t address, uint16_t port, uint8_t flags[100]);
  virtual bool IsPro2Logable(uint32_t address, uint16_t port, uint32_t com, QByteArray* name);
};

class CPro2LogJobList;

class CPro2LogJobHost {
 public:
  CPro2LogJobHost(QString text, uint32_t address, uint16_t port);
  QString m_text;           // as written in the settings ("localhost", dotted, or a name)
  uint32_t m_address;       // network order; 0xFFFFFFFF this PC's server; 0 not resolved
  uint16_t m_port;
  ComPortSet m_available{};
  ComPortSet m_selected{};
  bool m_refreshNeeded = true;
  std::vector<std::shared_ptr<CPro2LogFileHandler>> m_handlers;

  QString Key() const { return QStringLiteral("%1:%2").arg(m_text).arg(m_port); }
};

class CPro2LogJob {
 public:
  // Hosts one job logs from: as many as the server list holds.
  static constexpr int kMaxHosts = 200;

  CPro2LogJob(CPro2LogJobList* list, QString section, uint32_t handle);
  ~CPro2LogJob();

  void Load();
  void Save();
  bool Start();
  bool Stop();

  uint32_t Handle() const { return m_handle; }
  QString Section() const { return m_section; }
  QString Name() const;
  void SetName(const QString& name);
  bool Included() const;
  bool SetIncluded(bool on);
  bool Running() const;
  QString Folder() const;
  QString FileSpec() const;
  // Both texts; false (nothing changed) when the folder lies outside the allowed log root.
  bool SetFileSpec(const QString& folder, const QString& spec);
  bool SeparateSeams() const;
  void SetSeparateSeams(bool on);
  SpsSettings Sps() const;
  void SetSpsConnection(uint32_t address, uint16_t fetchPort, uint16_t writePort);
  void SetSps(const SpsSettings& s);

  int GetHostCount() const;
  bool GetHostAddress(int n, uint32_t* address, uint16_t* port) const;
  bool GetHostPorts(int n, ComPortSet* available, ComPortSet* selected);
  bool GetHostSelectedPorts(int n, ComPortSet* selected) const;
  bool SetHostSelectedPorts(int n, const ComPortSet& set);
  bool AddHost(uint32_t address, uint16_t port);
  bool RemoveHost(uint32_t address, uint16_t port);
  QString GetPortName(uint32_t address, uint16_t port, uint32_t com);
  // FETCH into the buffer and WRITE it back (only when the FETCH succeeded); the FETCH result.
  int32_t TestSps(uint8_t* buffer2048, uint32_t* fetchMs, uint32_t* writeMs, uint64_t* fetchStatus,
                  uint64_t* writeStatus);

  QString PathTemplate() const;
  // The handlers of every host (for tests and the benchmark).
  std::vector<std::shared_ptr<CPro2LogFileHandler>> Handlers() const;

 private:
  bool BindHost(CPro2LogJobHost& host);
  bool UnbindHost(CPro2LogJobHost& host);
  std::shared_ptr<CPro2LogFileHandler> MakeHandler(CPro2LogJobHost& host, uint32_t com);
  CPro2LogJobHost* FindHost(uint32_t address, uint16_t port);

  CPro2LogJobList* const m_list;
  const QString m_section;
  const uint32_t m_handle;
  mutable std::recursive_mutex m_lock;
  bool m_running = false;
  bool m_separateSeams = false;
  std::shared_ptr<CFetchWriteClient> m_client;
  QString m_name;
  bool m_included = true;
  std::vector<std::unique_ptr<CPro2LogJobHost>> m_hosts;
  QString m_folder;
  QString m_spec;
  SpsSettings m_sps;
};

class CPro2LogJobList final : public ILogJobList {
 public:
  static constexpr int kMaxJobs = 100;
  static constexpr const char* kDefaultSpec = "%IP\\%K7[%COM] - %YYYY-%MON-%DD %H24.%MIN.%SS.LOG";

  explicit CPro2LogJobList(std::shared_ptr<IPro2LogJobLink> link = nullptr);
  ~CPro2LogJobList() override;

  void Load();

  // ILogJobList
  bool IsLoggingOn() const override { return m_loggingOn.load(); }
  bool IsBusy() const override { return m_busy.load(); }
  bool StartLoggingAsync() override;
  bool StopLoggingAsync() override;
  int JobCount() const override;
  QByteArray JobName(int index) const override;
  bool JobIncluded(int index) const override;
  bool SetJobIncluded(int index, bool on) override;
  void Save() override;
  void Shutdown() override;
  bool HandleLogConfigRequest(const IpcPacket& request, QByteArray* answer) override;

  CPro2LogJob* GetJob(int index) const;
  CPro2LogJob* FindJob(uint32_t handle) const;
  CPro2LogJob* NewJob();
  bool RemoveJob(int index);
  // Waits until a start or stop of all jobs has finished.
  void WaitIdle();

  // Shared PLC clients: one per (address, FETCH port, WRITE port).
  std::shared_ptr<CFetchWriteClient> GetSharedClient(const SpsSettings& s);
  void ReleaseSharedClient(const std::shared_ptr<CFetchWriteClient>& client);
  size_t SharedClientCount() const;

  IPro2LogJobLink& Link() { return *m_link; }
  // The folder of new jobs and of relative folders; folders must lie inside the data folder.
  static QString DefaultLogFolder();
  static bool IsAllowedLogFolder(const QString& folder);

 private:
  bool StartAll();
  void StopAll();
  void RunAsync(bool start);
  void SaveAll();

  std::shared_ptr<IPro2LogJobLink> m_link;
  mutable std::recursive_mutex m_lock;
  std::vector<std::unique_ptr<CPro2LogJob>> m_jobs;
  mutable std::mutex m_clientLock;
  std::vector<std::shared_ptr<CFetchWriteClient>> m_clients;
  std::atomic<bool> m_loggingOn{false};
  std::atomic<bool> m_busy{false};
  std::atomic<bool> m_shutdown{false};
  std::atomic<bool> m_shutdownDone{false};
  uint32_t m_nextHandle = 1;
  std::mutex m_threadLock;
  std::thread m_thread;
};

// Puts a log-job list into the server of this process: loaded when the server starts, shut
// down before it stops. Called once at program start, after the server services are set.
void InstallPro2LogJobs();
