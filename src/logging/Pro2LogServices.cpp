/*
 * Connects the log workers and poll handlers to the rest of the process through two hooks: a
 * factory object for new worker maps and poll handlers, and a function that gathers what existing
 * workers have already logged.
 */
#include "logging/Pro2LogServices.h"

#include "logging/CPro2LogPollHandler.h"
#include "logging/CPro2LogWorkerMap.h"
#include "server/IpcPacket.h"
#include "server/K7ToolClient.h"
#include "server/K7ToolNet.h"

namespace {

class CPro2LogServices final : public IPro2LogServices {
 public:
  std::unique_ptr<IPro2LogWorkerMap> MakeWorkerMap() override { return std::make_unique<CPro2LogWorkerMap>(); }
  std::shared_ptr<IPro2PollHandler> MakePollHandler() override { return std::make_shared<CPro2LogPollHandler>(); }
};

// Channels and rings of this process's workers for a server log window that opens.
std::vector<std::pair<uint16_t, QByteArray>> LogWindowBacklogOfWorkers() {
  std::vector<std::pair<uint16_t, QByteArray>> out;
  const auto client = GetGlobalClient();
  // Without a client, or with a worker map of another class, the backlog is simply empty.
  const auto map = client ? std::dynamic_pointer_cast<CPro2LogWorkerMap>(client->LogWorkers()) : nullptr;
  if (!map) return out;
  map->ForEachWorker([&](CPro2LogWorker& w) {
    // Each worker's channel info comes before its ring entries, so a channel is named before its
    // messages.
    out.emplace_back(uint16_t(PACKET_ID_LOGLISTNAME), w.GetChannelInfo());
    for (QByteArray& e : w.RingEntries()) out.emplace_back(uint16_t(PACKET_ID_LOGLISTMESSAGE), std::move(e));
  });
  return out;
}

}  // namespace

void InstallPro2LogServices() {
  SetPro2LogServices(std::make_shared<CPro2LogServices>());
  SetLogWindowBacklog(LogWindowBacklogOfWorkers);
}
