// The small table files beside the pools (default gases, gas aliases, the alarm and
// measurement lists of the earlier program generation) and the save-all at the end of a run.
#include "core/ByteOrder.h"
#include "core/CK7ToolApp.h"
#include "core/K7Strings.h"
#include "core/K7Utilities.h"
#include "devicetree/CK7DeviceTree.h"
#include "devicetree/PoolFiles.h"

#include <QFile>

#include <cerrno>
#include <cstring>
#include <functional>

namespace {

constexpr unsigned kIdsLoadDevicePool = 63008;
constexpr unsigned kIdsSaveDevicePool = 63009;
constexpr unsigned kIdsLoadAlarms = 63010;
constexpr unsigned kIdsLoadMeasures = 63012;
constexpr unsigned kIdsLoadPartPool = 63014;
constexpr unsigned kIdsSavePartPool = 63015;
constexpr unsigned kIdsLoadGases = 63018;
constexpr unsigned kIdsSaveGases = 63019;
// SaveAll writes the entries HOST0 to HOST199 and no more; servers beyond that are left out.
constexpr int kMaxHosts = 200;

// The whole file; false when it does not exist (nothing is created).
bool ReadExisting(const QString& path, QByteArray* data) {
  if (!QFile::exists(path)) return false;
  CFileObject file(path, CFileObject::kGenericRead, CFileObject::kShareRead, CFileObject::kOpenExisting);
  const std::int64_t length = file.GetLength();
  // Checked before the buffer is sized, so an oversized file ends in the file-size error and not
  // in a huge allocation.
  if (length > std::int64_t(0x7FFF0000)) throw CFileException::FromStringId(kIdsInvalidFileSize, path);
  data->resize(qsizetype(length));
  // An empty file is a success with empty data; a read that falls short is reported as an
  // unexpected end of file.
  if (length > 0 && !file.Read(data->data(), std::size_t(length)))
    throw CFileException(CFileException::kEndOfFile, 0, path);
  return true;
}

// Cursor over a table file: each step checked against what remains (64-bit).
struct TableCursor {
  const QByteArray& data;
  const QString& path;
  std::uint64_t pos = 0;
  // Cannot wrap below zero: Take moves `pos` only after checking that the step fits.
  std::uint64_t Remaining() const { return std::uint64_t(data.size()) - pos; }
  // Returns a pointer into `data` itself, so it holds only while that array lives unchanged. The
  // step is compared with the remainder instead of adding it to `pos`, which a very large `n`
  // could overflow.
  const std::uint8_t* Take(std::uint64_t n) {
    if (n > Remaining()) throw CFileException(CFileException::kEndOfFile, 0, path);
    const auto* p = reinterpret_cast<const std::uint8_t*>(data.constData()) + pos;
    pos += n;
    return p;
  }
};

}  // namespace

// Reads `path` through `body`, asking on a file error: Retry reads again, Backup reads the
// ".bak" copy, anything else gives false. A missing main file is no error: `missing` answers.
static bool ReadTableFile(IDeviceTreeHost& host, const QString& path, bool missing,
                          const std::function<bool(const QByteArray&, const QString&)>& body,
                          const std::function<void()>& onFailure = {}) {
  if (path.isEmpty()) return missing;
  QString current = path;
  // Each pass reads `current` once. Errors thrown by `body` land in the same handler as open and
  // read errors, so a file with a bad layout also leads to the question.
  for (;;) {
    try {
      QByteArray data;
      if (!ReadExisting(current, &data)) {
        // Only the main file may be absent. A missing backup was asked for by the user, so it
        // raises an error and the question comes again.
        if (current == path) return missing;
        throw CFileException(CFileException::kFileNotFound, ENOENT, current);
      }
      return body(data, current);
    } catch (const CFileException& e) {
      // Undoes what `body` has already applied before the user is asked, so that a second reading
      // starts from the earlier state.
      if (onFailure) onFailure();
      const int answer = host.AskFileLoadError(e);
      // Retry reads `current` again, which stays the backup once Backup has been chosen.
      if (answer == CFileOpDlg::kRetry) continue;
      if (answer == CFileOpDlg::kBackup && !GetBackupFileName(path).isEmpty()) {
        current = GetBackupFileName(path);
        continue;
      }
      return false;
    }
  }
}

bool CK7DeviceTree::LoadDefaultGases() {
  if (m_paths.defaultGases.isEmpty()) return false;
  // Without the file the built-in table stays in force.
  return ReadTableFile(*m_host, m_paths.defaultGases, true, [&](const QByteArray& data, const QString& path) {
    // The exact size is required before the copy, so the table is either replaced as a whole or
    // left untouched.
    if (data.size() != qsizetype(kGasTableSize)) throw CFileException::FromStringId(kIdsInvalidFileSize, path);
    std::memcpy(m_defaultGases.data(), data.constData(), kGasTableSize);
    return true;
  });
}

bool CK7DeviceTree::LoadGasTable() {
  // Without a path the answer is false, and LoadAll logs it; a path whose file is missing counts
  // as success.
  if (m_paths.gasTable.isEmpty()) return false;
  return ReadTableFile(*m_host, m_paths.gasTable, true, [&](const QByteArray& data, const QString& path) {
    // Tested before the first insert, so a file with a partial record adds nothing. An empty file
    // passes and inserts nothing.
    if (data.size() % qsizetype(kGasRecordSize) != 0) throw CFileException::FromStringId(kIdsInvalidFileSize, path);
    for (qsizetype at = 0; at + qsizetype(kGasRecordSize) <= data.size(); at += qsizetype(kGasRecordSize))
      InsertGasEntry(std::span<const std::uint8_t, kGasRecordSize>(
                         reinterpret_cast<const std::uint8_t*>(data.constData()) + at, kGasRecordSize),
                     false);
    return true;
  });
}

bool CK7DeviceTree::SaveGasTable() {
  const QByteArray table = GetGasAliasTable();
  // The first 4 bytes of the table are not written, as LoadGasTable expects records from offset 0.
  // With nothing after them the existing file is left alone.
  if (table.size() <= 4 || m_paths.gasTable.isEmpty()) return false;
  const QString path = m_paths.gasTable;
  const QString temp = path + QStringLiteral(".tmp");
  try {
    {
      // The new content goes to a temporary file first, so a failed write leaves the current file
      // and its backup as they were.
      CFileObject file(temp, CFileObject::kGenericWrite, 0, CFileObject::kCreateAlways, CFileObject::kWriteThrough);
      file.Write(table.constData() + 4, std::size_t(table.size() - 4));
    }
    const QString backup = GetBackupFileName(path);
    if (QFile::exists(path) && !backup.isEmpty()) {
      // QFile::rename does not overwrite, so the previous backup has to go before the current file
      // can take its name.
      QFile::remove(backup);
      QFile::rename(path, backup);
    }
    CFileObject file(temp, CFileObject::kGenericRead, CFileObject::kShareRead, CFileObject::kOpenExisting);
    return file.MoveTo(path);
  } catch (const CFileException& e) {
    QFile::remove(temp);
    m_host->WriteLog(LogType::Err, e.GetErrorMessage());
    return false;
  }
}

// One reader for both legacy list files: blocks of a 30-byte device name, a u32 count and the
// entries (12-byte alarms, or seams of 270 + 8 × max(values, 1) bytes). The lengths are walked
// block by block; each block goes to the pool device of that name. A block whose device is
// not in the pool keeps the file from being deleted at the end of the run.
bool CK7DeviceTree::ReadLegacyLists(const QString& path, bool measure) {
  const std::uint32_t bit = measure ? TreeFlag::kMeasureNode : TreeFlag::kAlarmNode;
  // The lists of the devices changed so far, as they were before, for a failure.
  std::vector<std::pair<TreeHandle, std::vector<std::uint8_t>>> before;
  // Goes backwards because a device can occur in several blocks. With payloads P0 and then P1
  // saved for one device, P1 is put back first and P0 last, which is the state before the reading.
  // The keep flag set here is not cleared by a later successful retry.
  auto restore = [&] {
    for (auto it = before.rbegin(); it != before.rend(); ++it) {
      const TreeHandle node = FindListNode(it->first, bit);
      if (node != TREE_NONE) m_tree.SetItem(node, m_tree.GetItemFlags(node), it->second);
    }
    before.clear();
    (measure ? m_keepMeasureFile : m_keepAlarmFile) = true;
  };
  return ReadTableFile(
      *m_host, path, true,
      [&](const QByteArray& data, const QString& current) {
        TableCursor in{data, current};
        // 34 bytes are the name and the count; a shorter remainder at the end of the file is
        // ignored.
        while (in.Remaining() >= 34) {
          const std::uint8_t* head = in.Take(34);
          const std::uint32_t count = GetU32(head + 30);
          QByteArray block(reinterpret_cast<const char*>(head), 34);
          if (measure) {
            // Seams vary in length, so each one must be walked to find the next. The fixed 278
            // bytes are the 270-byte header and room for one value, present even when the count is
            // 0.
            for (std::uint32_t i = 0; i < count; ++i) {
              const std::uint8_t* seam = in.Take(278);
              const std::uint32_t values = GetU32(seam + 266);
              block.append(reinterpret_cast<const char*>(seam), 278);
              if (values >= 2) {
                // The first value is already in the 278 bytes. With 3 values, 8 × 3 - 8 = 16 more
                // follow, giving 294 = 270 + 24. The 64-bit product keeps a large count from
                // wrapping past the check in Take.
                const std::uint64_t more = 8ull * values - 8;
                block.append(reinterpret_cast<const char*>(in.Take(more)), qsizetype(more));
              }
            }
          } else {
            // 5 alarms take 60 bytes. A count larger than the file can hold makes Take throw
            // before anything is appended.
            const std::uint64_t n = 12ull * count;
            block.append(reinterpret_cast<const char*>(in.Take(n)), qsizetype(n));
          }
          const TreeHandle device = FindPoolDeviceByName(TrimmedField(std::span<const std::uint8_t>(head, 30)));
          const TreeHandle node = FindListNode(device, bit);
          // The block has been consumed in full by now, so skipping it leaves the cursor at the
          // next device's name.
          if (node == TREE_NONE) {
            (measure ? m_keepMeasureFile : m_keepAlarmFile) = true;
            m_host->WriteLog(LogType::Wrn,
                             FormatResString(65293, current, TrimmedField(std::span<const std::uint8_t>(head, 30))));
            continue;
          }
          // Copied before the append changes the list; `restore` depends on this copy.
          const auto old = m_tree.PayloadView(node);
          before.emplace_back(device, std::vector<std::uint8_t>(old.begin(), old.end()));
          if (measure)
            AppendMeasureRecords(device, block);
          else
            AppendAlarmRecords(device, block);
        }
        return true;
      },
      restore);
}

bool CK7DeviceTree::LoadAlarmMessages() { return ReadLegacyLists(m_paths.alarms, false); }

bool CK7DeviceTree::LoadMeasureData() { return ReadLegacyLists(m_paths.measures, true); }

static bool DeleteLegacyFile(IDeviceTreeHost& host, const QString& path, bool keep) {
  if (path.isEmpty()) return true;
  // A kept file keeps its backup too, and the log names it. The answer is true on each path, also
  // when there was nothing to remove.
  if (keep) {
    host.WriteLog(LogType::Wrn, FormatResString(65294, path));
    return true;
  }
  QFile::remove(path);
  const QString backup = GetBackupFileName(path);
  if (!backup.isEmpty()) QFile::remove(backup);
  return true;
}

bool CK7DeviceTree::DeleteAlarmMessagesFile() { return DeleteLegacyFile(*m_host, m_paths.alarms, m_keepAlarmFile); }

bool CK7DeviceTree::DeleteMeasureDataFile() { return DeleteLegacyFile(*m_host, m_paths.measures, m_keepMeasureFile); }

void CK7DeviceTree::LoadAll() {
  // The result is not logged, since the built-in gases serve when nothing is loaded.
  LoadDefaultGases();
  BuildRoots();
  if (!LoadDevicePool()) LogText(LogType::Err, kIdsLoadDevicePool);
  // The alarm and measurement lists must follow the device pool: their blocks are matched to pool
  // devices by name, and unmatched ones are skipped. A failed step is logged and the next one
  // still runs.
  if (!LoadAlarmMessages()) LogText(LogType::Err, kIdsLoadAlarms);
  if (!LoadMeasureData()) LogText(LogType::Err, kIdsLoadMeasures);
  if (!LoadPartPool()) LogText(LogType::Err, kIdsLoadPartPool);
  BuildGasList();
  if (!LoadGasTable()) LogText(LogType::Err, kIdsLoadGases);
}

void CK7DeviceTree::SaveAll() {
  CK7ToolApp* app = K7App();
  const QString setup = QStringLiteral("Setup");
  const TreeHandle selected = m_host->SelectedItem();
  if (selected != TREE_NONE && m_tree.IsValid(selected))
    app->WriteProfileString(setup, QStringLiteral("LastSelectedItemName"), GetItemPath(selected));
  // Each save runs whether or not the one before it succeeded.
  if (!SavePartPool()) LogText(LogType::Err, kIdsSavePartPool);
  if (!SaveDevicePool()) LogText(LogType::Err, kIdsSaveDevicePool);
  if (!SaveGasTable()) LogText(LogType::Err, kIdsSaveGases);

  // Servers: "local" tells whether this PC's ports are listed, HOST0.. the remote servers.
  const QString ports = QStringLiteral("Ports");
  // Starts at 0 and becomes 1 only if the walk below meets the entry for this PC.
  app->WriteProfileInt(ports, QStringLiteral("local"), 0);
  app->WriteProfileString(ports, QStringLiteral("HOST0"), QString());
  int next = 0;
  // Ends at the first sibling whose flags are not exactly those of a host node.
  for (TreeHandle h = FindTopNode(kKindPorts); h != TREE_NONE && m_tree.GetItemFlags(h) == kHostNodeFlags;
       h = m_tree.GetNextSiblingItem(h)) {
    const auto host = m_tree.PayloadView(h);
    // The payload needs a 4-byte address and a 2-byte port number.
    if (host.size() < 6) continue;
    const std::uint32_t address = GetU32(host.data());
    // This address value marks the PC itself, which takes no HOST number. This PC followed by
    // servers A and B gives HOST0 = A and HOST1 = B.
    if (address == 0xFFFFFFFFu) {
      app->WriteProfileInt(ports, QStringLiteral("local"), 1);
    } else if (next < kMaxHosts) {
      app->WriteProfileString(ports, QStringLiteral("HOST%1").arg(next++),
                              QStringLiteral("%1:%2").arg(IpAddressToText(address)).arg(GetU16(host.data() + 4)));
    }
  }
  // Blanks the unused numbers, so servers removed since an earlier save do not remain in the
  // profile. With two servers, HOST2 to HOST199 are emptied.
  for (int i = next; i < kMaxHosts; ++i) app->WriteProfileString(ports, QStringLiteral("HOST%1").arg(i), QString());

  m_host->BackupWatchFiles();
  app->WriteProfileInt(setup, QStringLiteral("K7ErrorAutoDelete"), m_deleteAlarms ? 1 : 0);
  const int splitter = m_host->SplitterPosition();
  // A negative position is not stored, so the earlier value stays.
  if (splitter >= 0) app->WriteProfileInt(QStringLiteral("MAIN_WINDOW"), QStringLiteral("SPLITTER"), splitter);
}
