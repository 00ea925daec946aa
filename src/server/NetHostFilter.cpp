/*
 * Turns the allowed-hosts text into address ranges and tests addresses against them. The
 * constructor sorts each item into a flag, a network or the rejected list. Allows tries the cheap
 * checks first and the interface networks last, which it caches under m_localLock. Comparisons are
 * made in host order, so a wire address goes through HostOrder first.
 */
#include "server/NetHostFilter.h"

#include <QRegularExpression>
#include <QStringList>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

namespace {

constexpr int64_t kLocalRefreshMs = 5000;

uint32_t HostOrder(uint32_t wire) {
  in_addr a{};
  a.s_addr = wire;  // the wire form is the network-order value of s_addr
  return ntohl(a.s_addr);
}

bool ParseAddress(const QString& text, uint32_t* hostOrder) {
  in_addr a{};
  if (::inet_pton(AF_INET, text.toLatin1().constData(), &a) != 1) return false;
  *hostOrder = ntohl(a.s_addr);
  return true;
}

bool InAny(const std::vector<CNetHostFilter::Net>& nets, uint32_t host) {
  for (const auto& n : nets)
    if ((host & n.mask) == n.network) return true;
  return false;
}

}  // namespace

CNetHostFilter::CNetHostFilter(const QString& text) : m_any(false) {
  QString t = text.trimmed();
  if (t.isEmpty()) t = QLatin1String(kDefault);
  for (const QString& item : t.split(QRegularExpression(QStringLiteral("[,;\\s]+")), Qt::SkipEmptyParts)) {
    if (item.compare(QLatin1String("any"), Qt::CaseInsensitive) == 0) {
      m_any = true;
      continue;
    }
    if (item.compare(QLatin1String("local"), Qt::CaseInsensitive) == 0) {
      m_local = true;
      continue;
    }
    const qsizetype slash = item.indexOf(u'/');
    uint32_t host = 0;
    int bits = 32;
    bool ok = ParseAddress(slash < 0 ? item : item.left(slash), &host);
    if (ok && slash >= 0) bits = item.mid(slash + 1).toInt(&ok);
    if (!ok || bits < 0 || bits > 32) {
      m_rejected << item;
      continue;
    }
    // Shifting a 32-bit value by 32 is undefined, so /0 gets its mask directly. /24 gives ~0 << 8
    // = 0xFFFFFF00. The host bits are cleared in the stored network because InAny compares it with
    // a masked address.
    const uint32_t mask = bits == 0 ? 0 : ~uint32_t(0) << (32 - bits);
    m_nets.push_back(Net{host & mask, mask});
  }
}

bool CNetHostFilter::Allows(uint32_t address, int64_t now) const {
  if (m_any) return true;
  const uint32_t host = HostOrder(address);
  if (InAny(m_nets, host)) return true;
  if (!m_local) return false;
  std::lock_guard l(m_localLock);
  if (m_localReadAt < 0 || now - m_localReadAt > kLocalRefreshMs) {
    // Stored before the read, so when getifaddrs fails the list stays empty, and hosts known only
    // through "local" are refused until a call more than 5,000 ms later.
    m_localReadAt = now;
    m_localNets.clear();
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) == 0) {
      for (ifaddrs* i = list; i; i = i->ifa_next) {
        if (!i->ifa_addr || !i->ifa_netmask || i->ifa_addr->sa_family != AF_INET) continue;
        const uint32_t a = ntohl(reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr);
        const uint32_t m = ntohl(reinterpret_cast<const sockaddr_in*>(i->ifa_netmask)->sin_addr.s_addr);
        m_localNets.push_back(Net{a & m, m});
      }
      ::freeifaddrs(list);
    }
  }
  return InAny(m_localNets, host);
}
