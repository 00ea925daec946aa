#pragma once
// What the client object and the remote port need of the log-handler family. The family (log
// handlers, workers and the worker map) lives in the logging library, above this one; it
// implements these interfaces and installs its services with SetPro2LogServices when the
// program or a test starts. Without them a process simply has no log workers: live-log
// packets go to the router hook of K7ToolClient.h, and no poll handler can be made.
//
// Handlers are shared: a worker keeps the handlers attached to it, and whoever created one
// (a remote port) keeps it too. Removing a handler closes it; a closed handler is no longer
// valid and every holder drops it.
#include <QByteArray>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>

// Handler types as GetHandlerType reports them.
enum Pro2LogHandlerType : int {
  kLogHandlerBase = 0,
  kLogHandlerFile = 1,
  kLogHandlerPoll = 3,
  kLogHandlerWindow = 4,
  kLogHandlerLiveLog = 5,
};

// Poll options: which events a poll handler keeps for its reader.
enum Pro2PollOption : uint32_t {
  kPollAlarms = 1,
  kPollAllSeamEvents = 2,  // without it only the seam events that become records of type 7/8
  kPollSeamData = 4,
};

constexpr uint8_t kPollItemSeamData = 26;   // value: sample count; sub-code part × 4 + group
constexpr uint8_t kPollItemSeamBlock = 27;  // carries the seam block, right after kind 26
constexpr size_t kPollItemSize = 14;
// Pro2SeamBlock: FILETIME 0, part 8, block × 4 + group 9, PartRecord 10 (256), u32 count 266,
// count × 8-byte K7MESSWERT from 270.
constexpr size_t kSeamBlockHeaderSize = 270;
constexpr size_t kSeamBlockCountAt = 266;
constexpr size_t kSeamBlockPartRecordAt = 10;

// One live-log event kept for a poller. Its 14-byte form (what a state read hands out) is
// kind, sub-code, u32 value, FILETIME (100 ns since 1601, UTC).
struct Pro2PollItem {
  uint8_t kind = 0;
  uint8_t subCode = 0;
  uint32_t value = 0;
  uint64_t fileTime = 0;
  QByteArray seamBlock;  // kind 27 only: the Pro2SeamBlock

  std::array<uint8_t, kPollItemSize> Encode() const;
};

class IPro2LogHandler {
 public:
  virtual ~IPro2LogHandler() = default;
  virtual int GetHandlerType() const = 0;
  // False once the handler was closed.
  virtual bool IsValid() const = 0;
};

// True for a handler that exists and was not closed.
inline bool IsValidLogHandler(const IPro2LogHandler* handler) { return handler && handler->IsValid(); }

// The poll handler as a remote port reads it. The queue is filled by the worker's delivery
// thread and emptied by one reader; both sides take the handler's queue lock.
class IPro2PollHandler : public virtual IPro2LogHandler {
 public:
  // Channel: server address (network order, 0xFFFFFFFF this PC's server), port (0 for this
  // PC's server), COM number; options: Pro2PollOption bits.
  virtual void Configure(uint32_t address, uint16_t port, uint32_t com, uint32_t options) = 0;
  virtual void SetOptions(uint32_t options) = 0;
  virtual bool HasItems() const = 0;
  // The oldest item, left in the queue.
  virtual std::optional<Pro2PollItem> PeekHead() const = 0;
  // Drops the oldest item (with its seam block).
  virtual void RemoveHead() = 0;
  // The controller's name as the last device information gave it: 31 characters and a NUL.
  virtual std::array<char, 32> GetDeviceName() const = 0;
  // A Pro2SeamBlock of the samples collected so far for the current seam; empty when none.
  virtual QByteArray BuildSeamBlock() const = 0;
};

// The worker of one channel, as far as the client needs to name it.
class IPro2LogWorker {
 public:
  virtual ~IPro2LogWorker() = default;
  virtual uint32_t ServerAddress() const = 0;
  virtual uint16_t ServerPort() const = 0;
  virtual uint16_t ComNumber() const = 0;
};

// The log workers of one process, keyed by (server address, port, COM).
class IPro2LogWorkerMap {
 public:
  virtual ~IPro2LogWorkerMap() = default;
  // Adds the handler to the worker of its channel, making the worker when there is none.
  virtual IPro2LogWorker* AttachHandler(const std::shared_ptr<IPro2LogHandler>& handler) = 0;
  // Removes the handler from its worker (closing it when asked) and the worker when it has no
  // handler left. False when no worker had it.
  virtual bool DetachHandler(const IPro2LogHandler* handler, bool close) = 0;
  // Queues one received message (first byte its kind) on the worker of the channel and takes
  // it over (message is left empty). False when no worker serves the channel.
  virtual bool RouteMessage(uint16_t com, uint16_t port, uint32_t address, QByteArray& message) = 0;
  // Moves every worker into the other map; this one is left empty.
  virtual void MoveTo(IPro2LogWorkerMap& other) = 0;
};

class IPro2LogServices {
 public:
  virtual ~IPro2LogServices() = default;
  virtual std::unique_ptr<IPro2LogWorkerMap> MakeWorkerMap() = 0;
  // A new poll handler, not yet configured.
  virtual std::shared_ptr<IPro2PollHandler> MakePollHandler() = 0;
};

void SetPro2LogServices(std::shared_ptr<IPro2LogServices> services);
std::shared_ptr<IPro2LogServices> Pro2LogServices();
