// The client object's log-handler functions over the installed log services, without a server
// (subscriptions simply fail): type checks, and the workers surviving the replacement of the
// process's client, so that a remote port can still remove its poll handler afterwards.
#include "support/TestSupport.h"

#include "logging/CPro2LogPollHandler.h"
#include "logging/Pro2LogServices.h"
#include "server/K7ToolClient.h"

TEST(ClientLogHandlers, WorkersSurviveTheClientsReplacement) {
  k7test::ScopedK7Env env;
  InstallPro2LogServices();
  const auto first = CreateGlobalClient();
  const auto handler = first->AddLogPollHandler(kThisPcAddress, 5551, 5, kPollAlarms);
  ASSERT_TRUE(handler);
  EXPECT_EQ(handler->GetHandlerType(), kLogHandlerPoll);
  // The port of this PC's server is not part of the channel.
  EXPECT_EQ(std::dynamic_pointer_cast<CPro2LogPollHandler>(handler)->ServerPort(), 0);
  // A handler of another type than asked is neither attached nor removed.
  EXPECT_EQ(first->AttachLogHandler(handler, kLogHandlerFile), nullptr);
  EXPECT_FALSE(first->RemoveLogHandler(handler.get(), kLogHandlerFile, true));
  EXPECT_TRUE(IsValidLogHandler(handler.get()));

  ResetGlobalClient();
  const auto second = GetGlobalClient();
  ASSERT_NE(second, first);
  EXPECT_TRUE(second->RemoveLogPollHandler(handler.get()));
  EXPECT_FALSE(IsValidLogHandler(handler.get()));
  EXPECT_FALSE(second->RemoveLogPollHandler(handler.get()));

  DestroyGlobalClient();
  SetPro2LogServices(nullptr);
  // Without log services there are no poll handlers.
  CK7ToolClient bare;
  EXPECT_FALSE(bare.AddLogPollHandler(kThisPcAddress, 0, 5, kPollAlarms));
}
