/*
 * Turns edits of the server's log job list into request packets over one client connection and
 * unpacks the answers. A LogCfgToken must first be granted by the server; its Request then carries
 * the calls of the jobs it hands out and lets nothing through while the token is zero. A
 * RemoteLogJob keeps only a reference to that token and a 32-bit handle, which leads its payloads,
 * so the token has to outlive its jobs. Nothing is cached here: each getter asks the server again.
 */
#include "logging/LogConfigClient.h"

#include "core/ByteOrder.h"
#include "core/K7AppServices.h"
#include "server/IpcPacket.h"
#include "server/K7ToolClient.h"

#include <cstring>

namespace {

constexpr unsigned kRightLogSettings = 0x08;  // "Change log settings"
constexpr uint32_t kTestTimeoutMs = 15000;
constexpr uint32_t kStateTimeoutMs = 1000;
constexpr int64_t kAny = CK7ToolClient::kAnyAnswerSize;
constexpr int64_t kNoWait = 0;

// The non-const form calls data(), which detaches a shared QByteArray, so writes don't reach other
// copies. Either pointer is good only until the array is resized or destroyed.
uint8_t* B(QByteArray& b) { return reinterpret_cast<uint8_t*>(b.data()); }
const uint8_t* B(const QByteArray& b) { return reinterpret_cast<const uint8_t*>(b.constData()); }

}  // namespace

QByteArray LogCfgText(const QString& text) {
  // Two bytes per UTF-16 unit plus two for the NUL, which the zero fill already supplies: "AB"
  // gives 6 bytes, an empty text gives 2.
  QByteArray b(qsizetype(2 * text.size() + 2), 0);
  for (qsizetype i = 0; i < text.size(); ++i) PutU16(B(b) + 2 * i, text[i].unicode());
  return b;
}

QString LogCfgTextOf(const QByteArray& block, qsizetype at) {
  QString s;
  // Needs both bytes of a unit inside the block, so an odd last byte is ignored and a start at or
  // past the end yields an empty text.
  for (qsizetype i = at; i + 1 < block.size(); i += 2) {
    const char16_t c = GetU16(B(block) + i);
    if (c == 0) return s;
    s += QChar(c);
  }
  return {};  // no NUL inside the block: nothing trustworthy
}

// ---- LogCfgToken -----------------------------------------------------------------------------

LogCfgToken::LogCfgToken(std::shared_ptr<CK7ToolClient> client) : m_client(std::move(client)) {
  if (!m_client) return;
  const auto& check = K7AppServices().checkAccess;
  // When no access check is installed, the request goes out and the server alone decides.
  if (check && !check(kRightLogSettings)) return;
  const auto answer = m_client->ServerRequest(PACKET_ID_LOGCFG, {}, kAny, kTimeoutMs);
  // Only an 8-byte answer can grant the right. Any other length leaves the token zero, and so does
  // an answer whose value is 0.
  if (answer && answer->size() == 8) m_token = GetU64(B(*answer));
}

LogCfgToken::~LogCfgToken() {
  // Sent only for a granted token, so a refused one never gives back a right it didn't get.
  if (m_token != 0 && m_client) m_client->ServerRequest(PACKET_ID_LOGCFGDONE, {}, kNoWait, kTimeoutMs);
}

std::optional<QByteArray> LogCfgToken::Request(uint16_t packetId, const QByteArray& payload, int64_t answerSize,
                                               uint32_t timeoutMs) {
  if (m_token == 0 || !m_client) return std::nullopt;
  return m_client->ServerRequest(packetId, payload, answerSize, timeoutMs);
}

// True says that the request was accepted for sending, not that the server has saved: no answer is
// awaited.
bool LogCfgToken::Save() { return Request(PACKET_ID_LOGCFGSAVE, {}, kNoWait).has_value(); }

std::optional<bool> LogCfgToken::IsLogging() {
  const auto a = Request(PACKET_ID_LOGCFGISLOGGING, {}, 1);
  return a ? std::optional<bool>(a->at(0) != 0) : std::nullopt;
}

bool LogCfgToken::LoggingOn() {
  const auto a = Request(PACKET_ID_LOGCFGLOG_ON, {}, 1);
  return a && a->at(0) != 0;
}

bool LogCfgToken::LoggingOff() {
  const auto a = Request(PACKET_ID_LOGCFGLOG_OFF, {}, 1);
  return a && a->at(0) != 0;
}

bool LogCfgToken::DeleteJob(uint32_t index) {
  QByteArray p(4, 0);
  PutU32(B(p), index);
  const auto a = Request(PACKET_ID_LOGCFGDELJOB, p, 4);
  return a && GetU32(B(*a)) == 1;
}

uint32_t LogCfgToken::JobCount() {
  const auto a = Request(PACKET_ID_LOGCFGJOBCNT, {}, 4);
  // 0 stands for an empty list as well as for a failed request.
  return a ? GetU32(B(*a)) : 0;
}

std::unique_ptr<RemoteLogJob> LogCfgToken::GetJob(uint32_t index) {
  QByteArray p(4, 0);
  PutU32(B(p), index);
  const auto a = Request(PACKET_ID_LOGCFGGETJOB, p, kAny);
  // Any answer length is accepted by the request, so the size is checked before the handle is
  // read. Handle 0 means no job and becomes nullptr.
  const uint32_t h = a && a->size() >= 4 ? GetU32(B(*a)) : 0;
  return h ? std::make_unique<RemoteLogJob>(*this, h) : nullptr;
}

std::unique_ptr<RemoteLogJob> LogCfgToken::AddJob() {
  const auto a = Request(PACKET_ID_LOGCFGADDJOB, {}, 4);
  const uint32_t h = a ? GetU32(B(*a)) : 0;
  return h ? std::make_unique<RemoteLogJob>(*this, h) : nullptr;
}

std::optional<bool> LogCfgToken::IsBusy() {
  if (m_token == 0 || !m_client) return std::nullopt;
  // Goes to the client directly with the short timeout, so a poll holds its thread for about 1 s
  // rather than 10 s.
  const auto a = m_client->ServerRequest(PACKET_ID_GETSTATE, {}, kServerStateSize, kStateTimeoutMs);
  return a ? std::optional<bool>(a->at(1) != 0) : std::nullopt;
}

// ---- RemoteLogJob ----------------------------------------------------------------------------

QByteArray RemoteLogJob::H() const {
  QByteArray p(4, 0);
  PutU32(B(p), m_handle);
  return p;
}

QByteArray RemoteLogJob::HostPayload(uint32_t hostIndex, uint32_t address, uint16_t port, uint32_t com) const {
  // Layout: handle at 0, host index at 4, address at 8, port at 12, com at 14, and a flag at 18
  // that stays zero here and is set in the answer on success.
  QByteArray p = H() + QByteArray(15, 0);  // 19 bytes
  PutU32(B(p) + 4, hostIndex);
  PutU32(B(p) + 8, address);
  PutU16(B(p) + 12, port);
  PutU32(B(p) + 14, com);
  return p;
}

QByteArray RemoteLogJob::NamePayload(const QString& name) const { return H() + LogCfgText(name); }

QByteArray RemoteLogJob::FileSpecPayload(const QString& folder, const QString& spec) const {
  // The NUL of the folder separates the two texts. Folder "A" and spec "B" give 4 + 4 + 4 = 12
  // bytes.
  return H() + LogCfgText(folder) + LogCfgText(spec);
}

uint32_t RemoteLogJob::HostCount() {
  const auto a = m_token.Request(PACKET_ID_JOBGETSIZE, H(), kAny);
  return a && a->size() >= 4 ? GetU32(B(*a)) : 0;
}

bool RemoteLogJob::SaveConfig() { return m_token.Request(PACKET_ID_JOBSAVECFG, H(), kNoWait).has_value(); }

QString RemoteLogJob::Name() {
  const auto a = m_token.Request(PACKET_ID_JOBJOBNAME, H(), kAny);
  return a ? LogCfgTextOf(*a) : QString();
}

QString RemoteLogJob::Folder() {
  const auto a = m_token.Request(PACKET_ID_JOBLOGPATH, H(), kAny);
  return a ? LogCfgTextOf(*a) : QString();
}

QString RemoteLogJob::FileSpec() {
  const auto a = m_token.Request(PACKET_ID_JOBPATHSPEC, H(), kAny);
  return a ? LogCfgTextOf(*a) : QString();
}

std::optional<RemoteLogJob::Host> RemoteLogJob::HostAddress(uint32_t hostIndex) {
  const auto a = m_token.Request(PACKET_ID_JOBSVRIP, HostPayload(hostIndex, 0, 0, 0), 19);
  // The answer has the layout of the request, with address and port filled in; flag 0 means there
  // is no such result.
  if (!a || a->at(18) == 0) return std::nullopt;
  return Host{GetU32(B(*a) + 8), GetU16(B(*a) + 12)};
}

std::optional<std::pair<ComPortBits, ComPortBits>> RemoteLogJob::HostPorts(uint32_t hostIndex) {
  // Handle 4, host index 4, two port sets of 16 at 8 and 24, and the flag at 40: 41 bytes.
  QByteArray p = H() + QByteArray(37, 0);  // 41 bytes
  PutU32(B(p) + 4, hostIndex);
  const auto a = m_token.Request(PACKET_ID_JOBCOMPRESENCE, p, 41);
  if (!a || a->at(40) == 0) return std::nullopt;
  std::pair<ComPortBits, ComPortBits> out;
  std::memcpy(out.first.data(), a->constData() + 8, 16);
  std::memcpy(out.second.data(), a->constData() + 24, 16);
  return out;
}

std::optional<ComPortBits> RemoteLogJob::SelectedPorts(uint32_t hostIndex) {
  // Same scheme with one port set at 8, which moves the flag to 24. SetSelectedPorts must keep to
  // these offsets too.
  QByteArray p = H() + QByteArray(21, 0);  // 25 bytes
  PutU32(B(p) + 4, hostIndex);
  const auto a = m_token.Request(PACKET_ID_JOBGETCOMLOGGED, p, 25);
  if (!a || a->at(24) == 0) return std::nullopt;
  ComPortBits out;
  std::memcpy(out.data(), a->constData() + 8, 16);
  return out;
}

bool RemoteLogJob::SetSelectedPorts(uint32_t hostIndex, const ComPortBits& ports) {
  QByteArray p = H() + QByteArray(21, 0);
  PutU32(B(p) + 4, hostIndex);
  std::memcpy(B(p) + 8, ports.data(), 16);
  const auto a = m_token.Request(PACKET_ID_JOBSETCOMLOGGED, p, 25);
  return a && a->at(24) != 0;
}

bool RemoteLogJob::AddHost(uint32_t address, uint16_t port) {
  const auto a = m_token.Request(PACKET_ID_JOBADDSVR, HostPayload(0, address, port, 0), 19);
  return a && a->at(18) != 0;
}

bool RemoteLogJob::RemoveHost(uint32_t address, uint16_t port) {
  const auto a = m_token.Request(PACKET_ID_JOBDELSVR, HostPayload(0, address, port, 0), 19);
  return a && a->at(18) != 0;
}

bool RemoteLogJob::SetName(const QString& name) {
  return m_token.Request(PACKET_ID_JOBSETNAME, NamePayload(name), kNoWait).has_value();
}

bool RemoteLogJob::SetIncluded(bool on) {
  // One flag byte follows the 4-byte handle, so the result in the answer is at offset 4.
  const auto a = m_token.Request(PACKET_ID_JOBINCLUDE, H() + QByteArray(1, char(on)), 5);
  return a && a->at(4) != 0;
}

std::optional<bool> RemoteLogJob::Included() {
  const auto a = m_token.Request(PACKET_ID_JOBINCLUDED, H(), kAny);
  return a && !a->isEmpty() ? std::optional<bool>(a->at(0) != 0) : std::nullopt;
}

// Finds the host by address and port, not by index; the index field is sent as 0.
QString RemoteLogJob::PortName(uint32_t address, uint16_t port, uint32_t com) {
  const auto a = m_token.Request(PACKET_ID_JOBISLOGABLE, HostPayload(0, address, port, com), kAny);
  return a ? LogCfgTextOf(*a) : QString();
}

bool RemoteLogJob::SetFileSpec(const QString& folder, const QString& spec) {
  return m_token.Request(PACKET_ID_JOBSETPATHSPEC, FileSpecPayload(folder, spec), kNoWait).has_value();
}

std::optional<SpsSettings> RemoteLogJob::Sps() {
  // The 19 settings bytes go out as zeros to make room; the answer carries them after the handle,
  // 4 + 19 = 23.
  const auto a = m_token.Request(PACKET_ID_JOBGETSPSSETTIG, H() + QByteArray(19, 0), 23);
  if (!a) return std::nullopt;
  return SpsSettings::Decode(B(*a) + 4);
}

bool RemoteLogJob::SetSps(const SpsSettings& settings) {
  const auto e = settings.Encode();
  const QByteArray p = H() + QByteArray(reinterpret_cast<const char*>(e.data()), qsizetype(e.size()));
  // Any answer counts as success; its content isn't compared with what was sent.
  return m_token.Request(PACKET_ID_JOBSETSPSSETTIG, p, 23).has_value();
}

std::optional<bool> RemoteLogJob::SeparateSeams() {
  const auto a = m_token.Request(PACKET_ID_JOBGETSEPSEAMS, H(), kAny);
  return a && !a->isEmpty() ? std::optional<bool>(a->at(0) != 0) : std::nullopt;
}

bool RemoteLogJob::SetSeparateSeams(bool on) {
  const auto a = m_token.Request(PACKET_ID_JOBSETSEPSEAMS, H() + QByteArray(1, char(on)), 5);
  return a && a->at(4) == 1;
}

RemoteLogJob::TestResult RemoteLogJob::TestSps(const QByteArray& data) {
  TestResult r;
  QByteArray p = H() + QByteArray(2076, 0);  // 2080 bytes
  // Shorter data is padded with zeros by the fill above, longer data is cut at 2048 bytes so that
  // it can't run into the result fields.
  std::memcpy(B(p) + 4, data.constData(), size_t(std::min<qsizetype>(data.size(), 2048)));
  const auto a = m_token.Request(PACKET_ID_JOBSETTESTSPS, p, 2080, kTestTimeoutMs);
  // Without an answer the defaults are returned: empty data, zero times and result -1.
  if (!a) return r;
  r.data = a->mid(4, 2048);
  // The fields follow the data, 4 + 2048 = 2052: two 4-byte times, two 8-byte statuses, then the
  // result at 2076, which ends the block at 2080.
  r.fetchMs = GetU32(B(*a) + 2052);
  r.writeMs = GetU32(B(*a) + 2056);
  r.fetchStatus = GetU64(B(*a) + 2060);
  r.writeStatus = GetU64(B(*a) + 2068);
  r.fetchText = CFetchWriteClient::StatusText(r.fetchStatus);
  r.writeText = CFetchWriteClient::StatusText(r.writeStatus);
  r.result = int32_t(GetU32(B(*a) + 2076));
  return r;
}
