/*
 * Compares, deduplicates and orders server entries. Identity rests on address and port alone, so
 * two names for one server are duplicates, while the ordering starts with the name. Sorting
 * therefore need not bring duplicates together, and both removals compare entries pairwise.
 */
#include "server/ServerList.h"

#include <QtEndian>

#include <algorithm>
#include <cstring>

namespace {

constexpr uint32_t kLoopback = 0x0100007Fu;  // 127.0.0.1 in network order, as stored

// Maps both spellings of the local server to one value; other addresses pass unchanged.
uint32_t Canonical(uint32_t address) { return address == kLoopback ? kThisPcAddress : address; }

}  // namespace

bool SameServer(const ServerInfo& a, const ServerInfo& b) {
  return Canonical(a.address) == Canonical(b.address) && a.port == b.port;
}

void RemoveDuplicates(std::vector<ServerInfo>& list) {
  std::vector<ServerInfo> out;
  out.reserve(list.size());
  for (const ServerInfo& s : list)
    if (std::none_of(out.begin(), out.end(), [&](const ServerInfo& o) { return SameServer(o, s); })) out.push_back(s);
  list = std::move(out);
}

void RemoveDuplicates(const std::vector<ServerInfo>& list, std::vector<ServerInfo>& other) {
  std::erase_if(other, [&](const ServerInfo& o) {
    return std::any_of(list.begin(), list.end(), [&](const ServerInfo& s) { return SameServer(s, o); });
  });
}

bool CompareServerInfo(const ServerInfo& a, const ServerInfo& b) {
  const QByteArray& x = a.block.computerName;
  const QByteArray& y = b.block.computerName;
  const int n = std::memcmp(x.constData(), y.constData(), size_t(std::min(x.size(), y.size())));
  if (n != 0) return n < 0;  // memcmp compares unsigned bytes
  // The shorter name goes first when it is a prefix: "PC1" precedes "PC10".
  if (x.size() != y.size()) return x.size() < y.size();
  // Unsigned host-order addresses: a difference of two addresses in 32 bits is no ordering.
  const uint32_t ha = qFromBigEndian(a.address), hb = qFromBigEndian(b.address);
  if (ha != hb) return ha < hb;
  return a.port < b.port;
}
