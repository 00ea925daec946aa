#pragma once
// Which hosts may talk to this server over TCP and UDP (setting "Network"/"AllowedHosts").
// The protocol has no accounts: any host that reaches the port can take a port's hold and
// write controller blocks, so an administrator limits the hosts instead.
//
// The setting is a list separated by commas or blanks of
//   any            every host (the protocol's own behaviour)
//   local          the networks of this PC's own interfaces, loopback included (the default)
//   a.b.c.d        one host
//   a.b.c.d/n      a network of n prefix bits
// Items that do not parse are logged and ignored; a list of nothing but such items allows
// nobody, so a typing error never opens the server wider. The local socket is not affected.
// The interfaces behind "local" are read again at most every 5 s (addresses come and go).
#include <QString>
#include <QStringList>

#include <cstdint>
#include <mutex>
#include <vector>

class CNetHostFilter {
 public:
  static constexpr const char* kDefault = "local";

  // Everything allowed (what a switch without a filter does).
  CNetHostFilter() = default;
  // Parses the setting's text; an empty text is the default.
  explicit CNetHostFilter(const QString& text);

  // `address` in wire form (the four bytes as they travel). `now` in ms, steady clock.
  bool Allows(uint32_t address, int64_t now) const;
  bool AllowsAny() const { return m_any; }
  // Items that did not parse (for the log).
  const QStringList& Rejected() const { return m_rejected; }

  struct Net {
    uint32_t network = 0;  // host order
    uint32_t mask = 0;     // host order
  };

 private:
  bool m_any = true;
  bool m_local = false;
  std::vector<Net> m_nets;
  QStringList m_rejected;
  mutable std::mutex m_localLock;
  mutable std::vector<Net> m_localNets;
  mutable int64_t m_localReadAt = -1;
};
