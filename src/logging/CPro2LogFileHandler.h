#pragma once
// CPro2LogFileHandler: writes the log units of one channel as Pro2 log files for a log job.
//
// A unit's file is created when the unit begins: the part number is fetched once from the
// job's PLC (when it has one) into the header's 2048-byte area, the name is built from the
// job's path template, missing folders are made and a free name is taken. When the unit ends
// the part number is written back to the PLC and the file is closed. A failed fetch or
// write-back leaves a status record 211 in the file; a file that cannot be created leaves
// record 212 in the server log window only.
//
// Names: the template's folder part is the job's folder; everything the tags put in is kept
// inside it ("." and ".." components become "_", outside values cannot add separators).
#include "logging/CFetchWriteClient.h"
#include "logging/CPro2LogHandler.h"

#include <QFile>
#include <QString>

#include <functional>
#include <memory>

class CPro2LogFileHandler final : public CPro2LogHandler {
 public:
  static constexpr int kPlcTimeoutMs = 2000;
  static constexpr int kServerInfoTimeoutMs = 1000;

  CPro2LogFileHandler() = default;
  ~CPro2LogFileHandler() override;

  int GetHandlerType() const override { return kLogHandlerFile; }
  const char* GetHandlerName() const override { return "CPro2LogFileHandler"; }

  // Channel, the job's folder with its file spec appended, and whether every seam gets a file.
  void Configure(uint32_t address, uint16_t port, uint32_t com, const QString& pathTemplate, bool separateSeams);
  void SetPathTemplate(const QString& pathTemplate);
  void SetSeparateSeams(bool on);
  // The job's shared PLC client (null: no part number) and its settings.
  void SetSpsClient(std::shared_ptr<CFetchWriteClient> client, const SpsSettings& settings);
  std::shared_ptr<CFetchWriteClient> TakeSpsClient();
  // Where the server log window's entries go (the worker's ring); from the worker's thread.
  void SetRingSink(std::function<void(const QByteArray& entry)> sink);
  // The port that "%PRT" shows when it differs from the channel's (this PC's server listens
  // on its port but sends its live log from port 0).
  void SetNamePort(uint16_t port);
  // Folder a relative template is taken below.
  void SetLogRoot(const QString& root);
  // Folder every log file must lie below (its folders are walked without following links);
  // "" for none.
  void SetConfinement(const QString& folder);

  // The file of the open unit ("" when none) and the last file created.
  QString OpenFilePath() const;
  QString LastFilePath() const;

 protected:
  bool BeginFile(uint64_t fileTime) override;
  bool WriteRecord() override;
  bool WriteSeam(uint64_t fileTime, uint32_t count, const std::vector<K7Messwert>& samples) override;
  bool EndFile(uint64_t fileTime) override;

 private:
  bool Append(const char* data, qint64 size);
  // Writes a status record with the code into the open file, keeping the record being built.
  void WriteStatusRecord(uint8_t code, uint64_t fileTime);
  QString ServerNameFor(const QString& pathTemplate);

  bool m_separateSeams = false;
  QString m_pathTemplate;
  QString m_logRoot;
  QString m_confinement;
  uint16_t m_namePort = 0;  // 0: the channel's port
  QString m_serverName;
  std::unique_ptr<QFile> m_file;
  QString m_filePath;  // of m_file (opened from a descriptor, so it has no name of its own)
  QString m_lastPath;
  SpsSettings m_sps;
  std::shared_ptr<CFetchWriteClient> m_spsClient;
  std::mutex m_spsLock;  // orders fetch, write-back and changes of client and settings
  bool m_partNumberFetched = false;
  int m_partNumberCount = 0;
  std::function<void(const QByteArray&)> m_ringSink;
};

// The 52-byte server log window entry of a record: u16 COM, u16 port, u32 server address,
// the record at 8, part name (20 bytes) at 24, u32 count at 44, u32 at 48.
QByteArray MakeWndLogEntry(uint16_t com, uint16_t port, uint32_t address, const CPro2LogHandler::Record& record,
                           const uint8_t* partName20 = nullptr, uint32_t count = 0, uint32_t last = 0);
