#include "logging/Pro2LogServices.h"

#include "logging/CPro2LogPollHandler.h"
#include "logging/CPro2LogWorkerMap.h"

namespace {

class CPro2LogServices final : public IPro2LogServices {
 public:
  std::unique_ptr<IPro2LogWorkerMap> MakeWorkerMap() override { return std::make_unique<CPro2LogWorkerMap>(); }
  std::shared_ptr<IPro2PollHandler> MakePollHandler() override { return std::make_shared<CPro2LogPollHandler>(); }
};

}  // namespace

void InstallPro2LogServices() { SetPro2LogServices(std::make_shared<CPro2LogServices>()); }
