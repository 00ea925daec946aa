/*
 * Turns stored job settings into attached log file handlers and back. Starting and stopping all
 * jobs runs on one worker thread, guarded by a busy flag. Each job then resolves its hosts,
 * borrows a PLC client shared between jobs, and asks the link for one handler per selected COM
 * port. Changes to a running job are passed on to its handlers without a restart. Job locks are
 * recursive because public methods call each other while holding them. On shutdown the worker must
 * finish first, then settings are saved, and only then are jobs stopped and clients dropped.
 */
#include "logging/CPro2LogJob.h"

#include "core/ByteOrder.h"
#include "core/CK7ToolApp.h"
#include "core/Cp1252.h"
#include "core/K7AppServices.h"
#include "core/K7Utilities.h"
#include "logging/Pro2LogFile.h"
#include "platform/K7Paths.h"
#include "server/K7ToolClient.h"

#include <QDir>
#include <QFileInfo>
#include <QLoggingCategory>

#include <chrono>

Q_LOGGING_CATEGORY(lcLogJobs, "logging.jobs")

namespace {

// ResolveHostAddress also returns this value when a lookup fails, so a failure has to be ruled out
// before the result is used as an address.
constexpr uint32_t kThisPc = 0xFFFFFFFFu;

// The application object must exist before any job is loaded or saved; the pointer is used
// unchecked.
CK7ToolApp& App() { return *K7App(); }

QString Str(const char* s) { return QString::fromLatin1(s); }

// Settings and request texts go into an INI file: no control characters, bounded length.
QString CleanText(QString s, int max = 260) {
  // A line break becomes a space, so a text cannot begin a new line in the INI file. The cut comes
  // last and counts UTF-16 units.
  for (QChar& c : s)
    if (c.unicode() < 0x20 || c.unicode() == 0x7F) c = u' ';
  return s.left(max);
}

// COM n is bit n % 8 of byte n / 8: COM 10 is bit 2 of byte 1. The limit of 128 keeps the index
// inside the 16 bytes.
bool IsSelected(const ComPortSet& s, uint32_t com) { return com < 128 && (s[com / 8] >> (com % 8)) & 1; }

}  // namespace

// ---- Link to the process's client ---------------------------------------------------------------

std::shared_ptr<CPro2LogFileHandler> IPro2LogJobLink::AddLogFileHandler(uint32_t address, uint16_t port, uint32_t com,
                                                                        const QString& pathTemplate,
                                                                        bool separateSeams) {
  // The handler is fully set up before AttachLogHandler, because the worker may use it from then
  // on. Null means no client or a refused attachment, and the handler is then dropped here.
  const auto client = GetGlobalClient();
  if (!client) return nullptr;
  auto h = std::make_shared<CPro2LogFileHandler>();
  // This PC's server sends its live log from port 0: the channel key must match.
  h->Configure(address, address == kThisPc ? 0 : port, com, pathTemplate, separateSeams);
  h->SetLogRoot(CPro2LogJobList::DefaultLogFolder());
  // Log files stay inside the server's folder, whatever links are placed on the way.
  h->SetConfinement(k7::DataFolder());
  // Configure got 0 for this PC's server, so the port the job really names is handed over
  // separately.
  h->SetNamePort(port);
  if (!client->AttachLogHandler(h, kLogHandlerFile)) return nullptr;
  return h;
}

void IPro2LogJobLink::RemoveLogFileHandler(const std::shared_ptr<CPro2LogFileHandler>& handler) {
  if (const auto client = GetGlobalClient())
    if (client->RemoveLogHandler(handler.get(), kLogHandlerFile, true)) return;
  handler->Close();  // no client or no worker: closed all the same
}

// Without a client both queries return false and leave the caller's output untouched.
bool IPro2LogJobLink::GetServerComPorts(uint32_t address, uint16_t port, uint8_t flags[100]) {
  const auto client = GetGlobalClient();
  return client && client->GetServerComPorts(address, port, flags);
}

bool IPro2LogJobLink::IsPro2Logable(uint32_t address, uint16_t port, uint32_t com, QByteArray* name) {
  const auto client = GetGlobalClient();
  return client && client->IsPro2Logable(address, port, com, name);
}

// ---- CPro2LogJobHost -------------------------------------------------------------------------

CPro2LogJobHost::CPro2LogJobHost(QString text, uint32_t address, uint16_t port)
    : m_text(std::move(text)), m_address(address), m_port(port) {}

// ---- CPro2LogJob -----------------------------------------------------------------------------

CPro2LogJob::CPro2LogJob(CPro2LogJobList* list, QString section, uint32_t handle)
    : m_list(list), m_section(std::move(section)), m_handle(handle) {
  // A job carries its stored settings as soon as it exists, which is why NewJob empties the
  // section before constructing one.
  Load();
}

// Stop reaches the link and the shared clients through m_list, so jobs have to be destroyed while
// those still exist. The list's Shutdown clears m_jobs before m_clients for this reason.
CPro2LogJob::~CPro2LogJob() { Stop(); }

void CPro2LogJob::Load() {
  std::lock_guard l(m_lock);
  CK7ToolApp& a = App();
  // A job without hosts keeps its other settings (an empty host list reads as "nohosts").
  const QString hosts = a.GetProfileString(m_section, Str("Pro2LogHosts"), Str("nohosts"));
  m_folder = a.GetProfileString(m_section, Str("Pro2LogFilePath"), CPro2LogJobList::DefaultLogFolder());
  // The folder rule of SetFileSpec also holds for the stored value. The default replaces it in
  // memory and reaches the settings with the next Save.
  if (!CPro2LogJobList::IsAllowedLogFolder(m_folder)) {
    qCWarning(lcLogJobs) << m_section << "log folder outside the data folder in the settings, the default is used:" << m_folder;
    m_folder = CPro2LogJobList::DefaultLogFolder();
  }
  m_spec = a.GetProfileString(m_section, Str("Pro2LogFileSpec"), Str(CPro2LogJobList::kDefaultSpec));
  m_separateSeams = a.GetProfileInt(m_section, Str("SeparateSeams"), 0) != 0;
  m_hosts.clear();
  if (hosts != u"nohosts") {
    for (const QString& entry : hosts.split(u',', Qt::SkipEmptyParts)) {
      // "press1:2000" gives the text "press1" and port 2000. An entry without a colon, or with a
      // port that is not a number, gets port 0.
      const qsizetype colon = entry.indexOf(u':');
      const QString text = (colon < 0 ? entry : entry.left(colon)).trimmed();
      const uint16_t port = uint16_t(colon < 0 ? 0 : entry.mid(colon + 1).trimmed().toUInt());
      if (text.isEmpty()) continue;
      uint32_t address = ResolveHostAddress(text);
      if (address == 0xFFFFFFFFu && text != u"255.255.255.255") {
        // Kept as written: it may resolve later, and it is saved back unchanged.
        qCWarning(lcLogJobs) << m_section << "host" << text << "does not resolve now";
        address = 0;
      }
      // Loopback is turned into kThisPc here and in AddHost, RemoveHost and GetPortName, so that
      // this PC has one address when FindHost compares.
      if (address == WireAddressFromText("127.0.0.1")) address = kThisPc;
      auto host = std::make_unique<CPro2LogJobHost>(text, address, port);
      QByteArray set;
      // The key uses the host text as written, so the host object has to exist first. A stored set
      // that is not exactly 16 bytes is ignored and leaves no port selected.
      if (a.GetProfileBinary(m_section, Str("Pro2Log@") + host->Key(), &set) && set.size() == 16)
        std::memcpy(host->m_selected.data(), set.constData(), 16);
      m_hosts.push_back(std::move(host));
    }
  }
  m_name = a.GetProfileString(m_section, Str("Pro2JobName"), m_section);
  m_included = a.GetProfileInt(m_section, Str("DoIncludeInPro2Log"), 1) != 0;
  SpsSettings s;
  s.fetchPartNumber = a.GetProfileInt(m_section, Str("Pro2SPSGetPN"), 0) != 0;
  s.address = uint32_t(a.GetProfileInt(m_section, Str("Pro2SPSIPAddr"), 0));
  s.fetchPort = uint16_t(a.GetProfileInt(m_section, Str("Pro2SPSTCPPort"), 0));
  s.fetchArea = uint8_t(a.GetProfileInt(m_section, Str("Pro2SPSFetchType"), 0));
  s.fetchDb = uint8_t(a.GetProfileInt(m_section, Str("Pro2SPSDBNo"), 1));
  s.fetchStart = uint16_t(a.GetProfileInt(m_section, Str("Pro2SPSStart"), 0));
  s.writePort = uint16_t(a.GetProfileInt(m_section, Str("Pro2SPSWriteTCPPort"), 0));
  s.writeArea = uint8_t(a.GetProfileInt(m_section, Str("Pro2SPSWriteType"), 0));
  s.writeDb = uint8_t(a.GetProfileInt(m_section, Str("Pro2SPSWriteDBNo"), 1));
  s.writeStart = uint16_t(a.GetProfileInt(m_section, Str("Pro2SPSWriteStart"), 0));
  s.byteCount = uint16_t(a.GetProfileInt(m_section, Str("Pro2SPSnBytes"), 1));
  // An area above kMaxArea falls back to 0, and the byte count is brought into 1..kMaxBytes, so a
  // stored 0 becomes 1.
  if (s.fetchArea > SpsSettings::kMaxArea) s.fetchArea = 0;
  if (s.writeArea > SpsSettings::kMaxArea) s.writeArea = 0;
  s.byteCount = std::clamp<uint16_t>(s.byteCount, 1, SpsSettings::kMaxBytes);
  m_sps = s;
}

void CPro2LogJob::Save() {
  std::lock_guard l(m_lock);
  CK7ToolApp& a = App();
  a.WriteProfileString(m_section, Str("Pro2JobName"), m_name);
  a.WriteProfileInt(m_section, Str("DoIncludeInPro2Log"), m_included ? 1 : 0);
  a.WriteProfileString(m_section, Str("Pro2LogFilePath"), m_folder);
  a.WriteProfileString(m_section, Str("Pro2LogFileSpec"), m_spec);
  a.WriteProfileInt(m_section, Str("SeparateSeams"), m_separateSeams ? 1 : 0);
  const SpsSettings& s = m_sps;
  a.WriteProfileInt(m_section, Str("Pro2SPSGetPN"), s.fetchPartNumber);
  // The address is stored as a signed number with the same bits: 0xC0A80105 is written as
  // -1062731515, and the cast in Load restores it.
  a.WriteProfileInt(m_section, Str("Pro2SPSIPAddr"), int32_t(s.address));
  a.WriteProfileInt(m_section, Str("Pro2SPSTCPPort"), s.fetchPort);
  a.WriteProfileInt(m_section, Str("Pro2SPSFetchType"), s.fetchArea);
  a.WriteProfileInt(m_section, Str("Pro2SPSDBNo"), s.fetchDb);
  a.WriteProfileInt(m_section, Str("Pro2SPSStart"), s.fetchStart);
  a.WriteProfileInt(m_section, Str("Pro2SPSWriteTCPPort"), s.writePort);
  a.WriteProfileInt(m_section, Str("Pro2SPSWriteType"), s.writeArea);
  a.WriteProfileInt(m_section, Str("Pro2SPSWriteDBNo"), s.writeDb);
  a.WriteProfileInt(m_section, Str("Pro2SPSWriteStart"), s.writeStart);
  a.WriteProfileInt(m_section, Str("Pro2SPSnBytes"), s.byteCount);
  QStringList keys;
  // Only the hosts still in the job are written. The port set of a removed host is not touched
  // here; RemoveHost clears it.
  for (const auto& h : m_hosts) {
    keys << h->Key();
    a.WriteProfileBinary(m_section, Str("Pro2Log@") + h->Key(),
                         QByteArrayView(reinterpret_cast<const char*>(h->m_selected.data()), 16));
  }
  a.WriteProfileString(m_section, Str("Pro2LogHosts"), keys.join(u','));
}

QString CPro2LogJob::PathTemplate() const {
  std::lock_guard l(m_lock);
  return pro2log::AppendLogPath(m_folder, m_spec);
}

// The caller holds the job's lock. The new handler is returned but not entered in the host, so
// SetHostSelectedPorts can still give it up when a later port fails.
std::shared_ptr<CPro2LogFileHandler> CPro2LogJob::MakeHandler(CPro2LogJobHost& host, uint32_t com) {
  auto h = m_list->Link().AddLogFileHandler(host.m_address, host.m_port, com, PathTemplate(), m_separateSeams);
  if (h && m_client) h->SetSpsClient(m_client, m_sps);
  return h;
}

// The caller holds the job's lock. False means the host already has handlers or a port could not
// be attached. Handlers made before the failing port stay in m_handlers until UnbindHost removes
// them.
bool CPro2LogJob::BindHost(CPro2LogJobHost& host) {
  if (!host.m_handlers.empty()) return false;
  // A host that did not resolve in Load gets another lookup at each start. Once found, the address
  // is kept for later starts.
  if (host.m_address == 0) {
    host.m_address = ResolveHostAddress(host.m_text);
    if (host.m_address == 0xFFFFFFFFu) {
      host.m_address = 0;
      qCWarning(lcLogJobs) << m_section << "host" << host.m_text << "does not resolve: not logged";
      return true;  // the other hosts still log
    }
    if (host.m_address == WireAddressFromText("127.0.0.1")) host.m_address = kThisPc;
  }
  for (uint32_t com = 1; com <= 99; ++com) {
    if (!IsSelected(host.m_selected, com)) continue;
    auto h = MakeHandler(host, com);
    if (!h) return false;
    host.m_handlers.push_back(std::move(h));
  }
  return true;
}

// The PLC client is taken from each handler before the handler is detached, so none still holds it
// when Stop gives up the job's reference.
bool CPro2LogJob::UnbindHost(CPro2LogJobHost& host) {
  for (const auto& h : host.m_handlers) {
    h->TakeSpsClient();
    m_list->Link().RemoveLogFileHandler(h);
  }
  host.m_handlers.clear();
  return true;
}

bool CPro2LogJob::Start() {
  std::lock_guard l(m_lock);
  // A job left out of logging counts as a success, so StartAll does not report it as failed.
  if (!m_included) return true;
  if (m_running) return true;
  // The client must be there before the hosts are bound, because MakeHandler passes m_client to
  // every handler it makes.
  if (m_sps.fetchPartNumber && m_sps.address != 0) m_client = m_list->GetSharedClient(m_sps);
  for (const auto& host : m_hosts)
    if (!BindHost(*host)) return false;
  m_running = true;
  return true;
}

bool CPro2LogJob::Stop() {
  // m_running is not checked, so this also detaches the handlers left by a Start that failed
  // halfway. On a stopped job it finds nothing to do.
  std::lock_guard l(m_lock);
  bool ok = true;
  // UnbindHost stands before "&& ok" so that it runs for every host, even after one has failed.
  for (const auto& host : m_hosts) ok = UnbindHost(*host) && ok;
  // The reference is given back before the reset, as ReleaseSharedClient needs the pointer to find
  // the client in the list.
  if (m_client) m_list->ReleaseSharedClient(m_client);
  m_client.reset();
  m_running = false;
  return ok;
}

QString CPro2LogJob::Name() const {
  std::lock_guard l(m_lock);
  return m_name;
}

void CPro2LogJob::SetName(const QString& name) {
  std::lock_guard l(m_lock);
  m_name = CleanText(name, 127);
}

bool CPro2LogJob::Included() const {
  std::lock_guard l(m_lock);
  return m_included;
}

bool CPro2LogJob::SetIncluded(bool on) {
  std::lock_guard l(m_lock);
  if (m_included == on) return true;
  // The flag has to be set before Start, which does nothing for a job that is not included. With
  // logging off only the flag changes, and StartAll reads it later.
  m_included = on;
  if (!m_list->IsLoggingOn()) return true;
  return on ? Start() : Stop();
}

bool CPro2LogJob::Running() const {
  std::lock_guard l(m_lock);
  return m_running;
}

QString CPro2LogJob::Folder() const {
  std::lock_guard l(m_lock);
  return m_folder;
}

QString CPro2LogJob::FileSpec() const {
  std::lock_guard l(m_lock);
  return m_spec;
}

bool CPro2LogJob::SetFileSpec(const QString& folderIn, const QString& specIn) {
  const QString folder = CleanText(folderIn, 1024);
  const QString spec = CleanText(specIn, 1024);
  if (!CPro2LogJobList::IsAllowedLogFolder(folder)) {
    qCWarning(lcLogJobs) << m_section << "refused log folder outside the data folder:" << folder;
    return false;
  }
  std::lock_guard l(m_lock);
  // The comparison ignores case, so a change from "Seam.log" to "SEAM.log" is reported as done but
  // the old spelling stays.
  if (m_folder.compare(folder, Qt::CaseInsensitive) == 0 && m_spec.compare(spec, Qt::CaseInsensitive) == 0)
    return true;
  m_folder = folder;
  m_spec = spec;
  // Attached handlers get the new template directly; a stopped job has its template built when
  // Start makes the handlers.
  if (m_running) {
    const QString t = PathTemplate();
    for (const auto& host : m_hosts)
      for (const auto& h : host->m_handlers) h->SetPathTemplate(t);
  }
  return true;
}

bool CPro2LogJob::SeparateSeams() const {
  std::lock_guard l(m_lock);
  return m_separateSeams;
}

void CPro2LogJob::SetSeparateSeams(bool on) {
  std::lock_guard l(m_lock);
  if (m_separateSeams == on) return;
  m_separateSeams = on;
  for (const auto& host : m_hosts)
    for (const auto& h : host->m_handlers) h->SetSeparateSeams(on);
}

SpsSettings CPro2LogJob::Sps() const {
  std::lock_guard l(m_lock);
  return m_sps;
}

// This stores the values without calling the attached handlers or exchanging m_client. MakeHandler
// passes them to handlers made later. SetSpsConnection compares with what is stored here, so an
// address set this way first looks unchanged to it.
void CPro2LogJob::SetSps(const SpsSettings& s) {
  std::lock_guard l(m_lock);
  m_sps = s;
}

void CPro2LogJob::SetSpsConnection(uint32_t address, uint16_t fetchPort, uint16_t writePort) {
  // The "no address" value becomes 0, which Start and TestSps read as "no PLC".
  if (address == 0xFFFFFFFFu) address = 0;
  std::lock_guard l(m_lock);
  if (address == m_sps.address && fetchPort == m_sps.fetchPort && writePort == m_sps.writePort) return;
  if (!m_running) {
    m_sps.address = address;
    m_sps.fetchPort = fetchPort;
    m_sps.writePort = writePort;
    return;
  }
  // In a running job the client is exchanged in a fixed order: every handler gives up the old one,
  // the job releases its reference, and the client for the new address and ports is handed to all
  // of them.
  for (const auto& host : m_hosts)
    for (const auto& h : host->m_handlers) h->TakeSpsClient();
  if (m_client) m_list->ReleaseSharedClient(m_client);
  m_client.reset();
  m_sps.address = address;
  m_sps.fetchPort = fetchPort;
  m_sps.writePort = writePort;
  // With part numbers off or address 0, m_client stays null, and the loop below passes that null
  // on to the handlers.
  if (m_sps.fetchPartNumber && address != 0) m_client = m_list->GetSharedClient(m_sps);
  for (const auto& host : m_hosts)
    for (const auto& h : host->m_handlers) h->SetSpsClient(m_client, m_sps);
}

int CPro2LogJob::GetHostCount() const {
  std::lock_guard l(m_lock);
  return int(m_hosts.size());
}

// An index out of range returns false and leaves the outputs alone. Indexes follow the order of
// m_hosts, so removing a host moves the later ones down by one.
bool CPro2LogJob::GetHostAddress(int n, uint32_t* address, uint16_t* port) const {
  std::lock_guard l(m_lock);
  if (n < 0 || n >= int(m_hosts.size())) return false;
  *address = m_hosts[size_t(n)]->m_address;
  *port = m_hosts[size_t(n)]->m_port;
  return true;
}

bool CPro2LogJob::GetHostPorts(int n, ComPortSet* available, ComPortSet* selected) {
  std::lock_guard l(m_lock);
  if (n < 0 || n >= int(m_hosts.size())) return false;
  CPro2LogJobHost& h = *m_hosts[size_t(n)];
  // The server is asked only while the flag is set. A failed query leaves the flag and the old
  // set, so the next call tries again; a host without an address is not asked.
  if (h.m_refreshNeeded && h.m_address != 0) {
    uint8_t flags[100] = {};
    if (m_list->Link().GetServerComPorts(h.m_address, h.m_port, flags)) {
      h.m_available = {};
      for (uint32_t com = 1; com <= 99; ++com)
        if (flags[com] & 2) h.m_available[com / 8] |= uint8_t(1u << (com % 8));
      h.m_refreshNeeded = false;
    }
  }
  *available = h.m_available;
  *selected = h.m_selected;
  return true;
}

bool CPro2LogJob::GetHostSelectedPorts(int n, ComPortSet* selected) const {
  std::lock_guard l(m_lock);
  if (n < 0 || n >= int(m_hosts.size())) return false;
  *selected = m_hosts[size_t(n)]->m_selected;
  return true;
}

bool CPro2LogJob::SetHostSelectedPorts(int n, const ComPortSet& set) {
  std::lock_guard l(m_lock);
  if (n < 0 || n >= int(m_hosts.size())) return false;
  CPro2LogJobHost& host = *m_hosts[size_t(n)];
  // With COM 1 and 2 selected and a new set of 2 and 3, COM 3 gets a handler, COM 1 loses its own,
  // and COM 2 logs on undisturbed. A stopped job or unresolved host only stores the set, which
  // BindHost uses at the next start.
  if (m_running && host.m_address != 0) {
    // New ports first: when one cannot be bound, everything stays as it was.
    std::vector<std::shared_ptr<CPro2LogFileHandler>> added;
    for (uint32_t com = 1; com <= 99; ++com) {
      if (!IsSelected(set, com) || IsSelected(host.m_selected, com)) continue;
      auto h = MakeHandler(host, com);
      if (!h) {
        for (const auto& a : added) m_list->Link().RemoveLogFileHandler(a);
        return false;
      }
      added.push_back(std::move(h));
    }
    // Then the ports no longer selected lose their handlers.
    std::erase_if(host.m_handlers, [&](const std::shared_ptr<CPro2LogFileHandler>& h) {
      if (IsSelected(set, h->ComNumber())) return false;
      h->TakeSpsClient();
      m_list->Link().RemoveLogFileHandler(h);
      return true;
    });
    host.m_handlers.insert(host.m_handlers.end(), added.begin(), added.end());
  }
  // Stored last, so that a failed attachment above leaves the old selection in force.
  host.m_selected = set;
  return true;
}

// The caller must hold the job's lock while it uses the result, since RemoveHost destroys the
// host.
CPro2LogJobHost* CPro2LogJob::FindHost(uint32_t address, uint16_t port) {
  for (const auto& h : m_hosts)
    if (h->m_address == address && h->m_port == port) return h.get();
  return nullptr;
}

bool CPro2LogJob::AddHost(uint32_t address, uint16_t port) {
  if (address == WireAddressFromText("127.0.0.1")) address = kThisPc;
  // Address 0 marks an unresolved host and cannot be added. A pair of address and port already in
  // the job is refused too.
  if (address == 0) return false;
  std::lock_guard l(m_lock);
  if (FindHost(address, port)) return false;
  auto host = std::make_unique<CPro2LogJobHost>(IpAddressToText(address), address, port);
  QByteArray set;
  if (App().GetProfileBinary(m_section, Str("Pro2Log@") + host->Key(), &set) && set.size() == 16)
    std::memcpy(host->m_selected.data(), set.constData(), 16);
  // Only a running job attaches handlers at once; otherwise they wait for Start.
  if (m_running) BindHost(*host);
  m_hosts.push_back(std::move(host));
  return true;
}

bool CPro2LogJob::RemoveHost(uint32_t address, uint16_t port) {
  if (address == WireAddressFromText("127.0.0.1")) address = kThisPc;
  std::lock_guard l(m_lock);
  for (auto it = m_hosts.begin(); it != m_hosts.end(); ++it) {
    if ((*it)->m_address != address || (*it)->m_port != port) continue;
    UnbindHost(**it);
    // Save no longer writes this host's port set once it is gone, so the set is cleared here.
    // Otherwise AddHost would bring the old selection back.
    App().WriteProfileString(m_section, Str("Pro2Log@") + (*it)->Key(), QString());
    m_hosts.erase(it);
    return true;
  }
  return false;
}

QString CPro2LogJob::GetPortName(uint32_t address, uint16_t port, uint32_t com) {
  if (address == WireAddressFromText("127.0.0.1")) address = kThisPc;
  uint32_t hostAddress = 0;
  uint16_t hostPort = 0;
  {
    // The address and port are copied under the lock and the server is asked after its release, so
    // a slow answer does not hold up the job. m_available is filled by GetHostPorts; until that
    // has succeeded, the name comes back empty.
    std::lock_guard l(m_lock);
    CPro2LogJobHost* h = FindHost(address, port);
    if (!h || com < 1 || com > 99 || !IsSelected(h->m_available, com)) return QString();
    hostAddress = h->m_address;
    hostPort = h->m_port;
  }
  QByteArray name;
  if (!m_list->Link().IsPro2Logable(hostAddress, hostPort, com, &name)) return QString();
  return FromCp1252(name);
}

int32_t CPro2LogJob::TestSps(uint8_t* buffer, uint32_t* fetchMs, uint32_t* writeMs, uint64_t* fetchStatus,
                             uint64_t* writeStatus) {
  // The test works on a copy of the settings and does not hold the job's lock during the exchange
  // with the PLC. With part numbers off or no address it returns 0 with the times and statuses
  // zeroed and the buffer untouched.
  SpsSettings s = Sps();
  *fetchMs = *writeMs = 0;
  *fetchStatus = *writeStatus = 0;
  if (!s.fetchPartNumber || s.address == 0) return 0;
  // This may be the very client a running job uses, if address and both ports match. The reference
  // taken here is given back once at the end, whether or not the FETCH succeeded.
  const auto client = m_list->GetSharedClient(s);
  using Clock = std::chrono::steady_clock;
  auto t0 = Clock::now();
  const int32_t result = client->Fetch(buffer, 5000, s);
  *fetchMs = uint32_t(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count());
  *fetchStatus = client->GetStatus();
  if (result >= 0) {
    // The same bytes go back, as the log files do; never after a failed FETCH.
    t0 = Clock::now();
    client->Write(buffer, 5000, s);
    *writeMs = uint32_t(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count());
    *writeStatus = client->GetStatus();
  } else {
    *writeStatus = *fetchStatus;  // not tried: the reason is the FETCH's
  }
  m_list->ReleaseSharedClient(client);
  return result;
}

// The copied pointers keep the handlers alive even if the job stops while the caller still uses
// them.
std::vector<std::shared_ptr<CPro2LogFileHandler>> CPro2LogJob::Handlers() const {
  std::lock_guard l(m_lock);
  std::vector<std::shared_ptr<CPro2LogFileHandler>> out;
  for (const auto& h : m_hosts) out.insert(out.end(), h->m_handlers.begin(), h->m_handlers.end());
  return out;
}

// ---- CPro2LogJobList ---------------------------------------------------------------------------

CPro2LogJobList::CPro2LogJobList(std::shared_ptr<IPro2LogJobLink> link)
    : m_link(link ? std::move(link) : std::make_shared<IPro2LogJobLink>()) {}

// After an explicit Shutdown this second call returns at once.
CPro2LogJobList::~CPro2LogJobList() { Shutdown(); }

QString CPro2LogJobList::DefaultLogFolder() { return QDir(k7::DataFolder()).filePath(QStringLiteral("Pro2Log")); }

// Relative folders start at the default folder. With the data folder "/data", "..\Other" becomes
// "/data/Other" and is allowed, while "..\..\x" becomes "/x" and is refused. Only the text is
// compared; links on the disk are not followed here.
bool CPro2LogJobList::IsAllowedLogFolder(const QString& folder) {
  if (folder.isEmpty()) return false;
  QString f = folder;
  f.replace(u'\\', u'/');
  const QString root = QDir::cleanPath(QDir(k7::DataFolder()).absolutePath());
  const QString clean = QDir::cleanPath(QDir::isAbsolutePath(f) ? f : QDir(DefaultLogFolder()).filePath(f));
  // cleanPath leaves a ".." that it cannot resolve, and such a path is refused.
  if (clean.split(u'/').contains(QStringLiteral(".."))) return false;
  // The added slash keeps a neighbour such as "/data2" from passing as a folder inside "/data".
  return clean == root || clean.startsWith(root + u'/');
}

void CPro2LogJobList::Load() {
  std::lock_guard l(m_lock);
  // StartAll gives up when logging is already on, so the flag starts as off and the stored setting
  // is applied at the end.
  m_loggingOn = false;
  m_shutdown = false;
  m_jobs.clear();
  const QString names = App().GetProfileString(Str("Setup"), Str("Pro2LogJobs"), QString());
  for (const QString& raw : names.split(u',', Qt::SkipEmptyParts)) {
    const QString section = raw.trimmed();
    if (section.isEmpty()) continue;
    // Handles count up from 1 and are not reset by a reload, so an old handle does not lead to a
    // newly loaded job. FindJob treats 0 as no job.
    m_jobs.push_back(std::make_unique<CPro2LogJob>(this, section, m_nextHandle++));
  }
  // The lock is still held here, so the worker waits in StartAll until this Load has returned with
  // the list complete.
  if (App().GetProfileInt(Str("Setup"), Str("Pro2LogEnabled"), 0) != 0) StartLoggingAsync();
}

void CPro2LogJobList::Save() {
  // After Shutdown the list is empty, and saving it would overwrite the stored job names with
  // nothing. Shutdown itself calls SaveAll to get past this check.
  if (m_shutdown) return;
  SaveAll();
}

void CPro2LogJobList::SaveAll() {
  std::lock_guard l(m_lock);
  App().WriteProfileInt(Str("Setup"), Str("Pro2LogEnabled"), m_loggingOn ? 1 : 0);
  QStringList sections;
  for (const auto& j : m_jobs) {
    j->Save();
    sections << j->Section();
  }
  App().WriteProfileString(Str("Setup"), Str("Pro2LogJobs"), sections.join(u','));
}

void CPro2LogJobList::Shutdown() {
  if (m_shutdownDone.exchange(true)) return;
  m_shutdown = true;  // no new start or stop from here on
  // The wait comes before m_lock is taken: the worker needs that lock to finish, and holding it
  // here would block both for good.
  WaitIdle();
  {
    std::lock_guard l(m_lock);
    SaveAll();  // with logging as it is, so that the next start resumes it
    if (m_loggingOn)
      for (const auto& j : m_jobs) j->Stop();
    m_loggingOn = false;
    m_jobs.clear();
  }
  // The clients go last, because Stop and the job destructors above still give back their
  // references.
  std::lock_guard c(m_clientLock);
  m_clients.clear();
}

void CPro2LogJobList::WaitIdle() {
  std::lock_guard l(m_threadLock);
  if (m_thread.joinable()) m_thread.join();
}

void CPro2LogJobList::RunAsync(bool start) {
  std::lock_guard t(m_threadLock);
  // Assigning to a std::thread that is still joinable ends the program, so the finished run has to
  // be joined first.
  if (m_thread.joinable()) m_thread.join();  // the previous run has cleared busy already
  m_thread = std::thread([this, start] {
    if (start) StartAll();
    else StopAll();
  });
}

bool CPro2LogJobList::StartLoggingAsync() {
  // The exchange tests and claims the busy flag in one step, so of two simultaneous calls only one
  // starts a run. StartAll and StopAll clear it at their end.
  if (m_shutdown || m_busy.exchange(true)) return false;
  RunAsync(true);
  return true;
}

bool CPro2LogJobList::StopLoggingAsync() {
  if (m_shutdown || m_busy.exchange(true)) return false;
  RunAsync(false);
  return true;
}

bool CPro2LogJobList::StartAll() {
  bool ok = true;
  {
    std::lock_guard l(m_lock);
    if (m_loggingOn) {
      m_busy = false;
      return false;
    }
    m_loggingOn = true;
    // A job that cannot start is reported; the others log all the same.
    for (const auto& j : m_jobs)
      if (!j->Start()) {
        qCWarning(lcLogJobs) << "log job" << j->Section() << "could not start";
        ok = false;
      }
  }
  Save();
  // Cleared after Save, so the next run cannot be accepted before this one has written its
  // settings.
  m_busy = false;
  return ok;
}

void CPro2LogJobList::StopAll() {
  {
    std::lock_guard l(m_lock);
    if (m_loggingOn) {
      // Switched off before the jobs stop, so the Save below stores logging as off.
      m_loggingOn = false;
      for (const auto& j : m_jobs) j->Stop();
    }
  }
  Save();
  m_busy = false;
}

int CPro2LogJobList::JobCount() const {
  std::lock_guard l(m_lock);
  return int(m_jobs.size());
}

// The lock covers only the lookup. The pointer is valid until RemoveJob, Load or Shutdown destroys
// the job.
CPro2LogJob* CPro2LogJobList::GetJob(int index) const {
  std::lock_guard l(m_lock);
  return index >= 0 && index < int(m_jobs.size()) ? m_jobs[size_t(index)].get() : nullptr;
}

CPro2LogJob* CPro2LogJobList::FindJob(uint32_t handle) const {
  std::lock_guard l(m_lock);
  for (const auto& j : m_jobs)
    if (handle != 0 && j->Handle() == handle) return j.get();
  return nullptr;
}

QByteArray CPro2LogJobList::JobName(int index) const {
  const CPro2LogJob* j = GetJob(index);
  return j ? j->Name().toLocal8Bit() : QByteArray();
}

bool CPro2LogJobList::JobIncluded(int index) const {
  const CPro2LogJob* j = GetJob(index);
  return j && j->Included();
}

bool CPro2LogJobList::SetJobIncluded(int index, bool on) {
  CPro2LogJob* j = GetJob(index);
  return j && j->SetIncluded(on);
}

CPro2LogJob* CPro2LogJobList::NewJob() {
  CPro2LogJob* made = nullptr;
  {
    std::lock_guard l(m_lock);
    // Takes the first free section from P2L00 to P2L99. A section that still has hosts in the
    // settings is passed over even if no listed job uses it, so its contents survive. With none
    // free the result is null.
    for (int n = 0; n < kMaxJobs && !made; ++n) {
      const QString section = QStringLiteral("P2L%1").arg(n, 2, 10, QLatin1Char('0'));
      const bool used = std::any_of(m_jobs.begin(), m_jobs.end(), [&](const auto& j) {
        return j->Section().compare(section, Qt::CaseInsensitive) == 0;
      });
      if (used || App().GetProfileString(section, Str("Pro2LogHosts"), Str("nohosts")) != u"nohosts") continue;
      App().DeleteProfileSection(section);  // a new job starts from the defaults
      m_jobs.push_back(std::make_unique<CPro2LogJob>(this, section, m_nextHandle++));
      made = m_jobs.back().get();
      // The new job has no hosts yet, but it is marked as running, so hosts added later are
      // attached at once.
      if (m_loggingOn) made->Start();
    }
  }
  if (made) Save();
  return made;
}

bool CPro2LogJobList::RemoveJob(int index) {
  {
    std::lock_guard l(m_lock);
    if (index < 0 || index >= int(m_jobs.size())) return false;
    // The section name is copied because it is needed after the job has been erased.
    const QString section = m_jobs[size_t(index)]->Section();
    m_jobs[size_t(index)]->Stop();
    m_jobs.erase(m_jobs.begin() + index);
    App().DeleteProfileSection(section);
  }
  Save();
  return true;
}

// The clients have their own lock, so a job can call this while holding its lock without taking
// the list's lock in the wrong order. Only address and ports are compared; the other PLC settings
// are passed with each request.
std::shared_ptr<CFetchWriteClient> CPro2LogJobList::GetSharedClient(const SpsSettings& s) {
  std::lock_guard l(m_clientLock);
  for (const auto& c : m_clients)
    if (c->Address() == s.address && c->FetchPort() == s.fetchPort && c->WritePort() == s.writePort) {
      c->m_references.fetch_add(1);
      return c;
    }
  auto c = std::make_shared<CFetchWriteClient>(s);
  c->m_references = 1;
  m_clients.push_back(c);
  return c;
}

void CPro2LogJobList::ReleaseSharedClient(const std::shared_ptr<CFetchWriteClient>& client) {
  std::lock_guard l(m_clientLock);
  // fetch_sub returns the count before the subtraction: 2 means another user remains, 1 means this
  // was the last and the client leaves the list.
  if (client->m_references.fetch_sub(1) > 1) return;
  std::erase(m_clients, client);
}

size_t CPro2LogJobList::SharedClientCount() const {
  std::lock_guard l(m_clientLock);
  return m_clients.size();
}

// ---- Server start and stop ------------------------------------------------------------------------

namespace {
std::mutex g_jobsLock;
std::unique_ptr<CPro2LogJobList> g_jobs;
}  // namespace

void InstallPro2LogJobs() {
  CK7AppServices& s = K7AppServices();
  if (s.startServer) {
    // The lambda captures the previous service before the assignment replaces it; otherwise it
    // would call itself. A failed start creates no list, and a server without a net switch runs
    // without one.
    s.startServer = [start = s.startServer](quint16 port) {
      if (!start(port)) return false;
      std::lock_guard l(g_jobsLock);
      if (CNetSwitch* sw = GetNetSwitch()) {
        g_jobs = std::make_unique<CPro2LogJobList>();
        sw->SetLogJobList(g_jobs.get());
        g_jobs->Load();
      }
      return true;
    };
  }
  if (s.stopServer) {
    // The jobs are shut down while the server still runs. The net switch loses its pointer before
    // the list is destroyed, and the previous stop service is called last, with the lock released.
    s.stopServer = [stop = s.stopServer] {
      {
        std::lock_guard l(g_jobsLock);
        if (g_jobs) {
          g_jobs->Shutdown();
          if (CNetSwitch* sw = GetNetSwitch()) sw->SetLogJobList(nullptr);
          g_jobs.reset();
        }
      }
      stop();
    };
  }
}
