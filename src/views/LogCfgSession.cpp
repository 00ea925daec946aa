/*
 * Reads the server's log jobs into plain structures and keeps a dialog's busy display in step with
 * its requests. ReadLogConfig walks the job list and has ReadLogJob fill in each entry; both ask
 * the server through the token. CLogCfgRunner::Run calls Begin before a request and End when its
 * result arrives, and the m_pending count they share decides what the dialog shows.
 */
#include "views/LogCfgSession.h"

#include "core/K7Strings.h"
#include "core/K7Utilities.h"

#include <QLabel>
#include <QPushButton>
#include <QWidget>

namespace {
constexpr unsigned kIdsWorking = 64346;  // "Asking the K7Tool server..."
}  // namespace

LogCfgSnapshot ReadLogConfig(LogCfgToken& token) {
  LogCfgSnapshot s;
  const auto logging = token.IsLogging();
  if (!logging) return s;
  s.answered = true;
  s.logging = *logging;
  const uint32_t count = token.JobCount();
  // The cap bounds the number of requests whatever count the server reports. Jobs that cannot be
  // read are left out, so `index` keeps the server's position: if job 1 of three fails,
  // s.jobs[1].index is 2.
  for (uint32_t i = 0; i < count && i < 100; ++i) {
    const auto job = token.GetJob(i);
    if (!job) continue;
    auto info = ReadLogJob(token, job->Handle(), false);
    if (!info) continue;
    info->index = i;
    s.jobs.push_back(std::move(*info));
  }
  return s;
}

std::optional<LogJobInfo> ReadLogJob(LogCfgToken& token, uint32_t handle, bool available) {
  if (handle == 0) return std::nullopt;
  RemoteLogJob job(token, handle);
  LogJobInfo info;
  info.handle = handle;
  // This first answer decides whether the job can be read at all; the switches and settings read
  // after it fall back to defaults instead of failing the job.
  const auto included = job.Included();
  if (!included) return std::nullopt;  // the job went, or the server does not answer
  info.included = *included;
  info.name = job.Name();
  info.folder = job.Folder();
  info.spec = job.FileSpec();
  info.separateSeams = job.SeparateSeams().value_or(false);
  info.sps = job.Sps().value_or(SpsSettings{});
  const uint32_t hosts = job.HostCount();
  for (uint32_t n = 0; n < hosts && n < 200; ++n) {
    const auto address = job.HostAddress(n);
    if (!address) continue;
    LogJobInfo::Host h;
    h.address = address->address;
    h.port = address->port;
    if (available) {
      // When the ports cannot be read, the host is still listed, with both sets empty.
      if (const auto ports = job.HostPorts(n)) {
        h.available = ports->first;
        h.selected = ports->second;
      }
    } else if (const auto selected = job.SelectedPorts(n)) {
      h.selected = *selected;
    }
    info.hosts.push_back(h);
  }
  return info;
}

QString LogHostText(uint32_t address, uint16_t port) {
  return QStringLiteral("%1:%2").arg(IpAddressToText(address)).arg(port);
}

// The client is copied into m_client before it is moved into the token; this relies on m_client
// being declared first.
CLogCfgSession::CLogCfgSession(std::shared_ptr<CK7ToolClient> client)
    : m_client(client), m_token(std::make_unique<LogCfgToken>(std::move(client))) {}

CLogCfgSession::~CLogCfgSession() = default;

CLogCfgRunner::CLogCfgRunner(QWidget* owner, std::shared_ptr<CLogCfgSession> session)
    : m_owner(owner), m_session(std::move(session)) {}

void CLogCfgRunner::Attach(QLabel* hint, std::function<void(bool)> busyChanged) {
  m_hint = hint;
  m_busyChanged = std::move(busyChanged);
  if (m_hint) m_idleHint = m_hint->text();
}

CLogCfgRunner::~CLogCfgRunner() {
  // Answers still under way are dropped with the dialog; the wait cursor goes with it.
  m_live.Renew();
}

// While requests run the text is only remembered, and End shows it.
void CLogCfgRunner::SetHint(const QString& text) {
  m_idleHint = text;
  if (m_hint && m_pending == 0) m_hint->setText(text);
}

void CLogCfgRunner::Begin() {
  // Overlapping requests count as one busy period: with two, m_pending goes 1, 2, 1, 0 and
  // m_busyChanged is called once with true and once with false.
  if (m_pending++ > 0) return;
  if (m_owner) m_owner->setCursor(Qt::WaitCursor);
  if (m_hint) m_hint->setText(LoadK7String(kIdsWorking));
  if (m_busyChanged) m_busyChanged(true);
}

void CLogCfgRunner::End() {
  if (--m_pending > 0) return;
  m_pending = 0;
  if (m_owner) m_owner->unsetCursor();
  if (m_hint) m_hint->setText(m_idleHint);
  if (m_busyChanged) m_busyChanged(false);
}

QLabel* LogDlgLabel(unsigned textId, int control, QWidget* parent) {
  auto* l = new QLabel(LoadK7String(textId), parent);
  l->setObjectName(QStringLiteral("label%1").arg(control));
  return l;
}

QPushButton* LogDlgButton(unsigned textId, int control, QWidget* parent) {
  auto* b = new QPushButton(LoadK7String(textId), parent);
  b->setObjectName(QStringLiteral("button%1").arg(control));
  return b;
}
