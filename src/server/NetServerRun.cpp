/*
 * Starts the packet switch, parks the calling thread in sigwait and takes the switch down on that
 * same thread. New threads inherit the signal mask, so the signals must be blocked before
 * CreateNetSwitch runs.
 */
#include "server/NetServerRun.h"

#include <csignal>
#include <cstdio>
#include <pthread.h>

int RunNetSwitchServer(const NetSwitchOptions& options, const std::function<void(CNetSwitch*)>& attach) {
  // Block the stop signals in every thread the switch starts; this thread takes them.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  if (!CreateNetSwitch(options)) {
    std::fprintf(stderr, "K7Tool server: the local socket is in use or not accessible\n");
    return 1;
  }
  if (attach) attach(GetNetSwitch());
  std::printf("K7Tool server listening on port %u\n", unsigned(GetNetSwitch()->Port()));
  std::fflush(stdout);
  int sig = 0;
  sigwait(&stop, &sig);
  DestroyNetSwitch();
  return 0;
}
