#pragma once
// K7_COM with live logging of Rududori2 controllers that can log (kind 6). While a client
// subscribes, the live-logging thread keeps the controller logged on, keeps the parameter
// image in step (with the per-port cache file), turns pushed telegrams into Pro2LogMessage
// records and adds a status record every second; the delivery thread hands the records to
// the owner (the port worker), which sends them to every subscribed client. Stops are
// cooperative: a stop flag and a wake-up, then a join (logged when it takes over 6000 ms).
#include "core/CSyncEvent.h"
#include "core/K7Thread.h"
#include "devicecomm/CPro2RecordQueue.h"
#include "devicecomm/K7_COM.h"

#include <QByteArray>

#include <atomic>

class CPro2LiveCom : public K7_COM {
 public:
  explicit CPro2LiveCom(unsigned comNumber);
  ~CPro2LiveCom() override;

  // Starts live logging for owner. When logging runs already: true only for the same owner.
  // Otherwise the port is reopened in kind 5 and the live-logging thread started.
  bool StartPro2Logging(CPro2LogOwner* owner);
  // Ends live logging and logs the controller off ("PRL2LOGOF"); true when there was nothing
  // to stop or the controller confirmed.
  bool StopPro2Logging() override;
  bool LoggingThreadRunning() const override;

  // Whether the controller on the port can log live; name receives its name (30 characters at
  // most, trailing blanks removed).
  bool IsPro2Logable(QByteArray* name);
  // The "n" record for a client that has just subscribed.
  Pro2LogMessage MakeDeviceInfoRecord();
  // Queues a record for delivery; false when it was dropped.
  bool QueueRecord(const Pro2LogMessage& record);

  // Brings the image in step with the controller: from the cache file when the controller's
  // identity blocks match it, else by reading the status block, the headers and every part in
  // use (change records for parts that differ from the cache). Runs on the live-logging thread.
  bool SyncParamImage();
  // 0 no usable cache file; 1 a cache file of another controller state (copied to copyOut);
  // 2 same identity: the image was replaced by the cache content.
  int LoadParamCache(ParamImage* copyOut);
  bool WriteParamCache();

  bool IsLoggedOn() const { return m_loggedOn; }
  // The port's record queue (its delivery runs while the live-logging thread does).
  CPro2RecordQueue& RecordQueue() { return m_queue; }

 protected:
  void HandlePushedTelegram(const std::uint8_t* telegram, int length) override;
  void DeviceNameChanged() override;

 private:
  unsigned LiveLogThreadProc(CWorkerThread& self);
  void LiveLogLoop(CWorkerThread& self);
  bool StopRequested() const;
  bool SendLogOn();
  void QueueStatus(std::int32_t code, std::int32_t value);

  CThreadHolder m_liveThread;
  CSyncEvent m_stopEvent{true, false};
  CPro2RecordQueue m_queue;
  std::atomic<CPro2LogOwner*> m_owner{nullptr};
};
