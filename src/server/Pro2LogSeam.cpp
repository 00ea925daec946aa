/*
 * Keeps the process's logging services behind a mutex and packs poll items into 14 bytes. Callers
 * get a shared reference of their own, so services replaced meanwhile live on until they drop it.
 */
#include "server/Pro2LogSeam.h"

#include "server/IpcPacket.h"

#include <mutex>

namespace {
std::mutex g_servicesLock;
std::shared_ptr<IPro2LogServices> g_services;
}  // namespace

std::array<uint8_t, kPollItemSize> Pro2PollItem::Encode() const {
  std::array<uint8_t, kPollItemSize> out{};
  out[0] = kind;
  out[1] = subCode;
  PutU32(out.data() + 2, value);
  PutU64(out.data() + 6, fileTime);
  return out;
}

void SetPro2LogServices(std::shared_ptr<IPro2LogServices> services) {
  std::lock_guard l(g_servicesLock);
  g_services = std::move(services);
}

std::shared_ptr<IPro2LogServices> Pro2LogServices() {
  std::lock_guard l(g_servicesLock);
  return g_services;
}
