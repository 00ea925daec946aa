#pragma once
// The client side of the log configuration requests: the edit right (LogCfgToken) and one
// job of the server's list (RemoteLogJob). Every call is one synchronous request to the local
// server and returns its answer by value (nullopt, false, 0 or an empty text when the server
// does not answer in time or refuses). The calls wait up to 10 s (15 s for the PLC test), so
// they belong on a worker thread, never on the GUI thread; the token and its jobs may move to
// that thread and back, but are used by one thread at a time.
//
// Texts travel as UTF-16 with a NUL; the 16-byte port sets and the 19-byte PLC settings as
// the server's parser reads them.
#include "logging/CFetchWriteClient.h"

#include <QByteArray>
#include <QString>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>

class CK7ToolClient;

using ComPortBits = std::array<uint8_t, 16>;

class RemoteLogJob;

class LogCfgToken {
 public:
  static constexpr uint32_t kTimeoutMs = 10000;

  // Asks the local server for the edit right when the current user holds "Change log
  // settings"; without it, or when another connection holds the right, the token stays zero
  // and nothing else is ever sent.
  explicit LogCfgToken(std::shared_ptr<CK7ToolClient> client);
  // Gives the edit right back (without waiting for an answer) when it was granted.
  ~LogCfgToken();
  LogCfgToken(const LogCfgToken&) = delete;
  LogCfgToken& operator=(const LogCfgToken&) = delete;

  bool IsHeld() const { return m_token != 0; }
  uint64_t Value() const { return m_token; }

  bool Save();
  std::optional<bool> IsLogging();
  bool LoggingOn();
  bool LoggingOff();
  bool DeleteJob(uint32_t index);
  uint32_t JobCount();
  std::unique_ptr<RemoteLogJob> GetJob(uint32_t index);
  std::unique_ptr<RemoteLogJob> AddJob();
  // The job list is busy starting or stopping (GETSTATE byte 1, 1 s).
  std::optional<bool> IsBusy();

  // The request as the token sends it; nullopt without the edit right or an answer.
  std::optional<QByteArray> Request(uint16_t packetId, const QByteArray& payload, int64_t answerSize,
                                    uint32_t timeoutMs = kTimeoutMs);

 private:
  std::shared_ptr<CK7ToolClient> m_client;
  uint64_t m_token = 0;
};

// One job of the server's list, named by the server's handle. Valid while its token lives.
class RemoteLogJob {
 public:
  RemoteLogJob(LogCfgToken& token, uint32_t handle) : m_token(token), m_handle(handle) {}
  uint32_t Handle() const { return m_handle; }

  struct Host {
    uint32_t address = 0;
    uint16_t port = 0;
  };
  struct TestResult {
    QByteArray data;  // 2048 bytes: what the PLC returned
    uint32_t fetchMs = 0, writeMs = 0;
    uint64_t fetchStatus = 0, writeStatus = 0;
    QString fetchText, writeText;
    int32_t result = -1;
  };

  uint32_t HostCount();
  bool SaveConfig();
  QString Name();
  QString Folder();
  QString FileSpec();
  std::optional<Host> HostAddress(uint32_t hostIndex);
  // Available and selected COM ports of a host.
  std::optional<std::pair<ComPortBits, ComPortBits>> HostPorts(uint32_t hostIndex);
  std::optional<ComPortBits> SelectedPorts(uint32_t hostIndex);
  bool SetSelectedPorts(uint32_t hostIndex, const ComPortBits& ports);
  bool AddHost(uint32_t address, uint16_t port);
  bool RemoveHost(uint32_t address, uint16_t port);
  bool SetName(const QString& name);
  bool SetIncluded(bool on);
  std::optional<bool> Included();
  QString PortName(uint32_t address, uint16_t port, uint32_t com);
  bool SetFileSpec(const QString& folder, const QString& spec);
  std::optional<SpsSettings> Sps();
  bool SetSps(const SpsSettings& settings);
  std::optional<bool> SeparateSeams();
  bool SetSeparateSeams(bool on);
  // Fetches from and writes to the job's PLC through the server (15 s). `data` (at most 2048
  // bytes) is what is written; result -1 when the request failed.
  TestResult TestSps(const QByteArray& data);

  // Payloads exactly as sent (the tests hold them against the server's parser).
  QByteArray HostPayload(uint32_t hostIndex, uint32_t address, uint16_t port, uint32_t com) const;
  QByteArray NamePayload(const QString& name) const;
  QByteArray FileSpecPayload(const QString& folder, const QString& spec) const;

 private:
  QByteArray H() const;
  LogCfgToken& m_token;
  uint32_t m_handle;
};

// UTF-16 text with its NUL, and back (an empty block is an empty text; no NUL: empty).
QByteArray LogCfgText(const QString& text);
QString LogCfgTextOf(const QByteArray& block, qsizetype at = 0);
