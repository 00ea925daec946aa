/*
 * Puts the records and seams built by the base class into log files on disk. BeginFile opens the
 * base unit, fetches the part number, creates the file and writes its header; WriteRecord and
 * WriteSeam append to it; EndFile sends the part number back and closes it. An event that arrives
 * with no unit open gets a file of its own, opened and closed around that one write. These four
 * run with m_lock held and may take m_spsLock inside it, so the lock order is m_lock first. The
 * base's header image carries the part number from fetch to write-back.
 */
#include "logging/CPro2LogFileHandler.h"

#include "core/ByteOrder.h"
#include "core/K7Utilities.h"
#include "logging/Pro2LogFile.h"
#include "platform/K7Paths.h"
#include "server/K7ToolClient.h"

#include <QDir>
#include <QLoggingCategory>

#include <cstring>
#include <unistd.h>

Q_LOGGING_CATEGORY(lcLogFile, "logging.file")

using namespace pro2log;

// The record fills bytes 8 to 23, so the part name follows it directly at 8 + 16 = 24. A null name
// leaves its 20 bytes zero.
QByteArray MakeWndLogEntry(uint16_t com, uint16_t port, uint32_t address, const CPro2LogHandler::Record& record,
                           const uint8_t* partName20, uint32_t count, uint32_t last) {
  QByteArray e(52, 0);
  auto* p = reinterpret_cast<uint8_t*>(e.data());
  PutU16(p, com);
  PutU16(p + 2, port);
  PutU32(p + 4, address);
  std::memcpy(p + 8, record.data(), record.size());
  if (partName20) std::memcpy(p + 24, partName20, 20);
  PutU32(p + 44, count);
  PutU32(p + 48, last);
  return e;
}

// Close is called here, not left to the base destructor, because its status 7 record goes through
// the virtual WriteRecord, which no longer reaches this class once the base destructor runs.
// EndFile refuses to work after Close, so the file is closed directly.
CPro2LogFileHandler::~CPro2LogFileHandler() {
  Close();
  std::lock_guard l(m_lock);
  if (m_file) m_file->close();  // without write-back: the unit did not end
}

void CPro2LogFileHandler::Configure(uint32_t address, uint16_t port, uint32_t com, const QString& pathTemplate,
                                    bool separateSeams) {
  Init(address, port, com);
  SetPathTemplate(pathTemplate);
  SetSeparateSeams(separateSeams);
}

void CPro2LogFileHandler::SetPathTemplate(const QString& pathTemplate) {
  std::lock_guard l(m_lock);
  m_pathTemplate = pathTemplate;
}

void CPro2LogFileHandler::SetSeparateSeams(bool on) {
  std::lock_guard l(m_lock);
  m_separateSeams = on;
}

void CPro2LogFileHandler::SetNamePort(uint16_t port) {
  std::lock_guard l(m_lock);
  m_namePort = port;
}

void CPro2LogFileHandler::SetLogRoot(const QString& root) {
  std::lock_guard l(m_lock);
  m_logRoot = root;
}

void CPro2LogFileHandler::SetConfinement(const QString& folder) {
  std::lock_guard l(m_lock);
  m_confinement = folder;
}

void CPro2LogFileHandler::SetRingSink(std::function<void(const QByteArray&)> sink) {
  std::lock_guard l(m_lock);
  m_ringSink = std::move(sink);
}

// Takes m_spsLock alone, so a change of client waits for a PLC transfer under way but not for file
// writing.
void CPro2LogFileHandler::SetSpsClient(std::shared_ptr<CFetchWriteClient> client, const SpsSettings& settings) {
  std::lock_guard l(m_spsLock);
  m_spsClient = std::move(client);
  m_sps = settings;
}

// Leaves the handler without a client: later files get no part number, and a number already
// fetched counts as a failed write-back when its unit ends.
std::shared_ptr<CFetchWriteClient> CPro2LogFileHandler::TakeSpsClient() {
  std::lock_guard l(m_spsLock);
  return std::exchange(m_spsClient, nullptr);
}

// m_filePath keeps its old value after the file is closed, so m_file decides.
QString CPro2LogFileHandler::OpenFilePath() const {
  std::lock_guard l(m_lock);
  return m_file ? m_filePath : QString();
}

QString CPro2LogFileHandler::LastFilePath() const {
  std::lock_guard l(m_lock);
  return m_lastPath;
}

// Flushes each time so that readers following the file see the data. The error is logged before it
// is cleared, and clearing it lets the next append start afresh.
bool CPro2LogFileHandler::Append(const char* data, qint64 size) {
  if (!m_file) return false;
  if (m_file->write(data, size) != size || !m_file->flush()) {
    qCWarning(lcLogFile) << "append to" << m_filePath << "failed:" << m_file->errorString();
    m_file->unsetError();
    return false;
  }
  return true;
}

// Borrows the shared record and restores it afterwards, and calls Append directly, so
// WriteRecord's unit handling is not entered again.
void CPro2LogFileHandler::WriteStatusRecord(uint8_t code, uint64_t t) {
  Record& r = RecordRef();
  const Record saved = r;  // the event being written stays as it was
  r = {};
  PutU64(r.data(), t);
  r[8] = kRecStatus;
  r[12] = code;
  r[15] = uint8_t(ComNumber());
  Append(reinterpret_cast<const char*>(r.data()), kRecordSize);
  r = saved;
}

// Asks the server only when the template uses the tag, and keeps a non-empty answer for later
// files. The address used as a fallback is not kept, so the next file asks again.
QString CPro2LogFileHandler::ServerNameFor(const QString& pathTemplate) {
  if (!pathTemplate.contains(QLatin1String("%SVR"), Qt::CaseInsensitive)) return QString();
  if (!m_serverName.isEmpty()) return m_serverName;
  const uint32_t address = ServerAddress();
  if (const auto client = GetGlobalClient()) {
    ServerInfo info;
    const QByteArray host = address == kThisPcAddress ? QByteArray() : WireAddressText(address);
    if (client->GetServerInfo(host, ServerPort(), &info, kServerInfoTimeoutMs)) {
      m_serverName = QString::fromLocal8Bit(info.block.computerName);
      if (!m_serverName.isEmpty()) return m_serverName;
    }
  }
  return IpAddressToText(address);  // for this file only
}

bool CPro2LogFileHandler::BeginFile(uint64_t t) {
  if (!CPro2LogHandler::BeginFile(t)) return false;
  auto& header = HeaderRef();
  // The header image outlives the unit. Without this wipe a shorter part number would keep the
  // tail of the previous one.
  std::fill(header.begin() + kPartNumberAt, header.end(), 0);
  int count = 0;
  {
    std::lock_guard l(m_spsLock);
    if (m_spsClient) count = std::min<int>(m_spsClient->Fetch(header.data() + kPartNumberAt, kPlcTimeoutMs, m_sps),
                                           int(kPartNumberSize));
  }
  const bool fetchFailed = count < 0;
  m_partNumberFetched = count > 0;
  m_partNumberCount = std::max(count, 0);
  // Signature and header length both follow this flag and must stay in step. A failed fetch (count
  // below 0) also takes the long form; no client gives 0 and the short form.
  const bool longForm = count < 0 || count > int(kShortPartNumberSize);
  std::memcpy(header.data(), longForm ? "PRO2LOG3" : "K7PR2LOG", 8);
  std::memcpy(header.data() + kShortPartNumberAt, header.data() + kPartNumberAt, kShortPartNumberSize);

  SpecValues v;
  v.serverAddress = ServerAddress();
  v.serverPort = m_namePort ? m_namePort : ServerPort();
  v.serverName = ServerNameFor(m_pathTemplate);
  v.deviceName = QByteArray(reinterpret_cast<const char*>(header.data() + kDeviceNameAt), 32);
  v.partNumber = header.data() + kPartNumberAt;
  v.partNumberCount = m_partNumberCount;
  v.com = ComNumber();
  v.localTime = LocalTimeOfFileTime(t);
  const QString root = m_logRoot.isEmpty() ? QDir(k7::DataFolder()).filePath(QStringLiteral("Pro2Log")) : m_logRoot;
  const QString wanted = NativeLogPath(ExpandLogFileSpec(m_pathTemplate, v), root);
  // A new file (never an existing one, never through a link), below the confinement folder.
  QString path;
  const int fd = CreateLogFile(wanted, m_confinement, &path);
  auto file = std::make_unique<QFile>();
  bool created = fd >= 0 && file->open(fd, QIODevice::WriteOnly, QFileDevice::AutoCloseHandle);
  // The QFile owns the descriptor only after a successful open; until then it has to be closed
  // here.
  if (fd >= 0 && !created) ::close(fd);
  const qint64 size = qint64(longForm ? kHeaderSizeLong : kHeaderSizeShort);
  if (created && file->write(reinterpret_cast<const char*>(header.data()), size) != size) {
    file->close();
    QFile::remove(path);
    created = false;
  }
  if (!created) {
    qCWarning(lcLogFile) << "cannot create log file" << wanted;
    // A local record is used because the shared one still holds the event that asked for the file.
    Record r{};
    PutU64(r.data(), t);
    r[8] = kRecAlarm;
    r[12] = kCodeFileCreateError;
    r[15] = uint8_t(ComNumber());
    if (m_ringSink) m_ringSink(MakeWndLogEntry(ComNumber(), ServerPort(), ServerAddress(), r));
    m_partNumberFetched = false;
    // The base version is named explicitly: it reverses the unit opening made at the top, without
    // the write-back and file closing of this class.
    CPro2LogHandler::EndFile(t);  // the unit stays closed; the next event tries again
    return false;
  }
  file->flush();
  m_file = std::move(file);
  m_filePath = path;
  m_lastPath = path;
  if (fetchFailed) WriteStatusRecord(kCodePlcError, t);
  return true;
}

bool CPro2LogFileHandler::WriteRecord() {
  if (Stopped()) return false;
  const Record& r = RecordRef();
  if (r[8] == kRecStatus) {
    // Any status record cancels the write-back for the current unit.
    m_partNumberFetched = false;
    if (r[12] == 204) return true;  // progress of a synchronisation: never in a file
    // The name is looked up again for the next file that needs it.
    if (r[12] == 200) m_serverName.clear();
  }
  bool opened = false;
  if (!UnitOpen()) {
    opened = BeginFile(GetU64(r.data()));
    m_partNumberFetched = false;
    if (!opened) return false;
  }
  const bool ok = Append(reinterpret_cast<const char*>(RecordRef().data()), kRecordSize);
  // Ending the unit here also clears the base's end request, so OnSeamEvent does not end it a
  // second time after this call.
  if (opened || (RecordRef()[8] == kRecSeamEnd && m_separateSeams)) EndFile(GetU64(RecordRef().data()));
  return ok;
}

bool CPro2LogFileHandler::WriteSeam(uint64_t t, uint32_t count, const std::vector<K7Messwert>& samples) {
  // The base call fills the shared record with the seam's type 1 record, which becomes the start
  // of the block below.
  if (!CPro2LogHandler::WriteSeam(t, count, samples)) return false;
  bool opened = false;
  if (!UnitOpen()) {
    opened = BeginFile(t);
    m_partNumberFetched = false;
    if (!opened) return false;
  }
  QByteArray block;
  block.reserve(qsizetype(kRecordSize + kSeamInfoSize + kSampleSize * samples.size()));
  block.append(reinterpret_cast<const char*>(RecordRef().data()), kRecordSize);
  std::array<uint8_t, kSeamInfoSize> info = SeamInfo();
  // The count is set in a copy of the seam info, so it matches the samples that follow and the
  // base's own image stays unchanged.
  PutU32(info.data(), uint32_t(samples.size()));
  block.append(reinterpret_cast<const char*>(info.data()), kSeamInfoSize);
  for (const K7Messwert& s : samples) block.append(reinterpret_cast<const char*>(s.data()), kSampleSize);
  const bool ok = Append(block.constData(), block.size());
  if (opened) EndFile(t);
  return ok;
}

bool CPro2LogFileHandler::EndFile(uint64_t t) {
  if (Stopped()) return false;
  // The write-back comes before the file is closed because its failure record still has to go into
  // it.
  if (m_partNumberFetched && m_file) {
    std::lock_guard l(m_spsLock);
    const bool written =
        m_spsClient && m_spsClient->Write(HeaderRef().data() + kPartNumberAt, kPlcTimeoutMs, m_sps);
    if (!written) WriteStatusRecord(kCodePlcError, t);  // the file's last record
  }
  m_partNumberFetched = false;
  bool ok = CPro2LogHandler::EndFile(t);
  if (m_file) {
    if (!m_file->flush()) ok = false;
    m_file->close();
    m_file.reset();
  }
  return ok;
}
