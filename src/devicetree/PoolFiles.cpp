// Reading and writing the device pool and the part pool (see PoolFiles.h for the format).
#include "devicetree/PoolFiles.h"

#include "core/ByteOrder.h"
#include "core/CMd5.h"
#include "core/Cp1252.h"
#include "core/K7Strings.h"
#include "core/K7Utilities.h"
#include "devicetree/CK7DeviceTree.h"

#include <QElapsedTimer>
#include <QFile>

#include <sys/mman.h>

#include <cerrno>
#include <cstring>
#include <future>
#include <system_error>
#include <vector>

namespace {

constexpr std::uint32_t kPresetBit = TreeFlag::kPreset;
constexpr unsigned kIdsBadMeasures = 62069;
constexpr unsigned kIdsBadAlarms = 62070;
constexpr qint64 kProgressMs = 1500;
static_assert(kPoolDeviceTailSize == DeviceImage::kSize - DeviceImage::kStatusOffset);

// Parts of a read: the whole file is held in memory and walked with a cursor whose every
// step is checked against what remains, in 64-bit arithmetic.
class PoolCursor {
 public:
  PoolCursor(QByteArrayView data, QString path) : m_data(data), m_path(std::move(path)) {}
  std::uint64_t Pos() const { return m_pos; }
  std::uint64_t Size() const { return std::uint64_t(m_data.size()); }
  std::uint64_t Remaining() const { return Size() - m_pos; }
  void Seek(std::uint64_t pos) { m_pos = std::min(pos, Size()); }
  // The next n bytes; an end-of-file exception when fewer remain.
  const std::uint8_t* Take(std::uint64_t n) {
    if (n > Remaining()) throw CFileException(CFileException::kEndOfFile, 0, m_path);
    const auto* p = reinterpret_cast<const std::uint8_t*>(m_data.data()) + m_pos;
    m_pos += n;
    return p;
  }
  std::uint32_t U32() { return GetU32(Take(4)); }
  // The n bytes that lie `skip` bytes ahead, without moving; null when the file ends first.
  const std::uint8_t* Peek(std::uint64_t skip, std::uint64_t n) const {
    if (skip > Remaining() || n > Remaining() - skip) return nullptr;
    return reinterpret_cast<const std::uint8_t*>(m_data.data()) + m_pos + skip;
  }

 private:
  QByteArrayView m_data;
  QString m_path;
  std::uint64_t m_pos = 0;
};

// An 8-bit name up to its first zero byte.
QString NameFromBytes(const std::uint8_t* p, std::uint64_t n) {
  const auto* c = reinterpret_cast<const char*>(p);
  const std::size_t len = std::size_t(std::find(c, c + n, '\0') - c);
  return FromCp1252(QByteArrayView(c, qsizetype(len)));
}

// Bytes of a list block that its count describes; 0 when the block is too short for them.
std::size_t ListSize(const std::uint8_t* p, std::uint64_t n, bool measure) {
  return DescribedListSize(std::span<const std::uint8_t>(p, std::size_t(n)), measure);
}

// The 16-block flag of an image tail follows the device record's tag.
void SetSixteenBlockFlag(std::uint8_t* tail, bool full) {
  std::uint8_t& features = tail[StatusField::kFeatureFlags];
  features = full ? std::uint8_t(features | DeviceImage::kSixteenProgramsBit)
                  : std::uint8_t(features & ~DeviceImage::kSixteenProgramsBit);
}

// The image tail as a reader makes it from a device record alone.
std::array<std::uint8_t, kPoolDeviceTailSize> PlainTail(bool full) {
  std::array<std::uint8_t, kPoolDeviceTailSize> tail{};
  SetSixteenBlockFlag(tail.data(), full);
  tail[StatusField::kFirmwareCode] = 100;
  return tail;
}

// The device tail carried by the measurement list that follows a device record at the
// cursor, or null when that list carries none.
const std::uint8_t* PeekDeviceTail(const PoolCursor& in) {
  const std::uint8_t* head = in.Peek(0, 8);
  if (!head || GetU32(head) != PoolTag::kMeasureList) return nullptr;
  const std::uint64_t n = GetU32(head + 4);
  const std::uint8_t* block = in.Peek(8, n);
  if (!block) return nullptr;
  const std::size_t listed = ListSize(block, n, true);
  if (listed == 0 || n != listed + sizeof kPoolDeviceTailMark + kPoolDeviceTailSize ||
      std::memcmp(block + listed, kPoolDeviceTailMark, sizeof kPoolDeviceTailMark) != 0)
    return nullptr;
  return block + listed + sizeof kPoolDeviceTailMark;
}

// Output of a pool file: bytes are gathered in a buffer and written in large pieces, and
// every byte from offset 60 on is fed to the digest in whole 64 KB blocks.
class PoolWriter {
 public:
  explicit PoolWriter(CFileObject& file) : m_file(file) { m_buffer.reserve(1 << 20); }
  void Put(const void* data, std::size_t n) {
    const auto* p = static_cast<const std::uint8_t*>(data);
    for (std::size_t i = 0; i < n;) {
      // Digest: only what lies at or after offset 60.
      const std::size_t chunk = std::min<std::size_t>(n - i, 1 << 20);
      Digest(p + i, chunk);
      m_buffer.insert(m_buffer.end(), p + i, p + i + chunk);
      m_written += chunk;
      i += chunk;
      if (m_buffer.size() >= (1 << 20)) Flush();
    }
  }
  void PutU32(std::uint32_t v) {
    std::uint8_t b[4];
    ::PutU32(b, v);
    Put(b, 4);
  }
  void Flush() {
    if (!m_buffer.empty()) m_file.Write(m_buffer.data(), m_buffer.size());
    m_buffer.clear();
  }
  QString FinalHex() { return m_md5.FinalHex(); }

 private:
  void Digest(const std::uint8_t* p, std::size_t n) {
    std::uint64_t at = m_written;
    if (at + n <= kPoolDigestStart) return;
    if (at < kPoolDigestStart) {
      const std::size_t skip = std::size_t(kPoolDigestStart - at);
      p += skip;
      n -= skip;
    }
    while (n > 0) {
      const std::size_t room = kPoolDigestBlock - m_blockFill;
      const std::size_t take = std::min(room, n);
      if (m_blockFill == 0 && take == kPoolDigestBlock) {
        m_md5.Update(p, std::uint32_t(take));  // a whole block straight from the caller
      } else {
        m_block.resize(kPoolDigestBlock);
        std::memcpy(m_block.data() + m_blockFill, p, take);
        m_blockFill += take;
        if (m_blockFill == kPoolDigestBlock) {
          m_md5.Update(m_block.data(), std::uint32_t(kPoolDigestBlock));
          m_blockFill = 0;
        }
      }
      p += take;
      n -= take;
    }
  }

  CFileObject& m_file;
  std::vector<std::uint8_t> m_buffer;
  std::vector<std::uint8_t> m_block;
  std::size_t m_blockFill = 0;
  std::uint64_t m_written = 0;
  CMd5 m_md5;
};

// The digest of a file being read, worked out beside the record walk on a thread of its own
// (it only reads the mapped bytes). Without a header there is nothing to check.
class DigestCheck {
 public:
  void Start(QByteArrayView data, const QString& expected) {
    m_expected = expected;
    try {
      m_future = std::async(std::launch::async, [data] { return PoolFileDigest(data); });
    } catch (const std::system_error&) {
      m_result = PoolFileDigest(data);  // no thread to be had: worked out here
    }
  }
  bool Matches() {
    if (!m_future.valid()) return m_expected.isEmpty() || m_result == m_expected;
    m_result = m_future.get();
    return m_result == m_expected;
  }

 private:
  QString m_expected;
  QString m_result;
  std::future<QString> m_future;
};

// The whole file in memory: mapped read-only, or read when it cannot be mapped.
class FileMapping {
 public:
  FileMapping(CFileObject& file, std::size_t length) : m_length(length) {
    // Populated at once: one call maps every page instead of a fault per page.
    void* p = ::mmap(nullptr, length, PROT_READ, MAP_PRIVATE | MAP_POPULATE, file.Fd(), 0);
    if (p != MAP_FAILED) {
      m_map = p;
      return;
    }
    m_copy.resize(qsizetype(length));
    if (!file.Read(m_copy.data(), length))
      throw CFileException(CFileException::kEndOfFile, 0, file.GetFilePath());
  }
  ~FileMapping() {
    if (m_map) ::munmap(m_map, m_length);
  }
  FileMapping(const FileMapping&) = delete;
  FileMapping& operator=(const FileMapping&) = delete;
  QByteArrayView Bytes() const {
    return m_map ? QByteArrayView(static_cast<const char*>(m_map), qsizetype(m_length)) : QByteArrayView(m_copy);
  }

 private:
  void* m_map = nullptr;
  std::size_t m_length;
  QByteArray m_copy;
};

}  // namespace

QString PoolFileDigest(QByteArrayView file) {
  CMd5 md5;
  const qsizetype size = file.size();
  for (qsizetype at = qsizetype(kPoolDigestStart); size - at >= qsizetype(kPoolDigestBlock); at += qsizetype(kPoolDigestBlock))
    md5.Update(file.data() + at, std::uint32_t(kPoolDigestBlock));
  return md5.FinalHex();
}

// ---- Reading --------------------------------------------------------------------------------

bool CK7DeviceTree::ReadDevicePool(TreeHandle target, const QString& path, bool askOnError, bool preset) {
  return ReadPoolFile(target, path, askOnError, preset, false);
}

bool CK7DeviceTree::ReadPartPool(TreeHandle target, const QString& path, bool askOnError, bool preset) {
  return ReadPoolFile(target, path, askOnError, preset, true);
}

bool CK7DeviceTree::ReadPoolFile(TreeHandle target, const QString& path, bool askOnError, bool preset, bool partPool) {
  for (;;) {
    std::vector<TreeHandle> rollback;
    const int adjustedBefore = m_adjustedDevices;
    try {
      const bool ok = ReadPoolOnce(target, path, askOnError, preset, partPool, &rollback);
      if (m_adjustedDevices > adjustedBefore)
        m_host->WriteLog(LogType::Msg, FormatResString(65291, int(m_adjustedDevices - adjustedBefore), path));
      return ok;
    } catch (const CFileException& e) {
      // Everything the read put directly under the target goes, with its subtree.
      for (TreeHandle h : rollback) DeleteItem(h);
      if (!askOnError) return false;
      int answer = CFileOpDlg::kIgnore;
      const QString backup = GetBackupFileName(path);
      if (!(e.GetCause() == CFileException::kFileNotFound && !FileExists(backup))) answer = m_host->AskFileLoadError(e);
      if (answer == CFileOpDlg::kRetry) continue;
      // A preset's backup is still a preset: its items must never reach the user's pool.
      if (answer == CFileOpDlg::kBackup) return ReadPoolFile(target, backup, true, preset, partPool);
      return false;
    }
  }
}

bool CK7DeviceTree::ReadPoolOnce(TreeHandle target, const QString& path, bool askOnError, bool preset, bool partPool,
                                 std::vector<TreeHandle>* rollback) {
  if (path.isEmpty()) return false;
  QElapsedTimer progress;
  progress.start();
  // A missing file is not created: it counts as not found. The file is mapped for the read
  // (the digest and the records are two passes over it); it stays open, and so share-locked
  // against our writers, until the read ends.
  CFileObject file(path, CFileObject::kGenericRead, CFileObject::kShareRead, CFileObject::kOpenExisting);
  const std::int64_t length = file.GetLength();
  if (length == 0) {
    if (askOnError) throw CFileException(CFileException::kFileNotFound, ENOENT, path);
    throw CFileException::FromStringId(kIdsInvalidFileSize, path);
  }
  if (length < 4 || length > std::int64_t(0x7FFF0000)) throw CFileException::FromStringId(kIdsInvalidFileSize, path);
  FileMapping mapping(file, std::size_t(length));
  const QByteArrayView data = mapping.Bytes();
  PoolCursor in(data, path);

  const std::uint32_t devFlags = preset ? 0x10800000u : 0x38000000u;
  const std::uint32_t listFlags = preset ? kPresetBit : 0u;
  std::vector<std::uint8_t> image(DeviceImage::kSize);
  auto imageSpan = std::span<const std::uint8_t, DeviceImage::kSize>(image.data(), DeviceImage::kSize);
  auto insertDevice = [&](const std::uint8_t* record, std::size_t size, bool full, TreeHandle parent,
                          const std::uint8_t* tail = nullptr) {
    std::memcpy(image.data(), record, size);
    std::fill(image.begin() + std::ptrdiff_t(size), image.end(), std::uint8_t(0));
    if (tail) {
      std::memcpy(image.data() + DeviceImage::kStatusOffset, tail, kPoolDeviceTailSize);
      SetSixteenBlockFlag(image.data() + DeviceImage::kStatusOffset, full);
    } else {
      const auto plain = PlainTail(full);
      std::copy(plain.begin(), plain.end(), image.begin() + DeviceImage::kStatusOffset);
    }
    return InsertDeviceImage(imageSpan, parent, kKindDevicePool, devFlags, devFlags, listFlags, listFlags);
  };
  auto insertPart = [&](const std::uint8_t* record, std::uint32_t flags, TreeHandle parent) {
    const PartItem item = PartItem::FromRecord(std::span<const std::uint8_t, 256>(record, 256));
    return InsertNode(flags, item.bytes, parent, PartRecordName(item.Record()), 11);
  };

  if (in.U32() != PoolTag::kTaggedMark) {
    if (!askOnError) return false;
    in.Seek(0);
    const std::uint64_t record = partPool ? 256 : kPoolDevice32K;
    if (in.Size() % record != 0) throw CFileException::FromStringId(kIdsInvalidFileSize, path);
    while (in.Remaining() >= record) {
      const TreeHandle h = partPool ? insertPart(in.Take(record), preset ? 0x3080100Au : 0x3800100Au, target)
                                    : insertDevice(in.Take(record), std::size_t(record), false, target);
      if (h != TREE_NONE) rollback->push_back(h);
    }
    if (partPool) SortChildren(target);
    return true;
  }

  DigestCheck digest;
  try {
    TreeHandle current = target;
    TreeHandle lastDevice = TREE_NONE;
    while (in.Remaining() >= 4) {
      if (progress.elapsed() > kProgressMs) {
        m_host->ShowProgress(QStringLiteral("%1%").arg(in.Pos() * 100 / in.Size()));
        progress.restart();
      }
      const std::uint32_t tag = in.U32();
      switch (tag) {
        case PoolTag::kFolderBegin: {
          const std::uint32_t n = in.U32();
          const std::uint8_t* bytes = in.Take(n);
          const QString name = NameFromBytes(bytes, n);
          if (in.Pos() == kPoolDigestStart && n == 48 && name.size() == 42 &&
              name.left(10).compare(QLatin1String("DELETE ME "), Qt::CaseInsensitive) == 0) {
            // The digest is worked out on another thread while the records are read; the read
            // counts only when it matches (see DigestCheck).
            digest.Start(data, name.right(32));
            in.Seek(kPoolHeaderSize);
            break;
          }
          const TreeHandle folder = InsertFolder(current, name, partPool);
          if (folder == TREE_NONE) throw CFileException(CFileException::kGeneric, ENOMEM, path);
          if (preset) ChangeItemFlags(folder, kPresetBit, 0x28000000u);
          if (current == target) rollback->push_back(folder);
          current = folder;
          break;
        }
        case PoolTag::kFolderEnd:
          // An end without its begin would climb out of the target, where the rollback cannot
          // reach: it is ignored.
          if (current == target) break;
          if (partPool) SortChildren(current);
          current = m_tree.GetParentItem(current);
          break;
        case PoolTag::kDevice32K:
        case PoolTag::kDeviceFull: {
          if (partPool) throw CFileException::FromStringId(kIdsInvalidFile, path);
          const bool full = tag == PoolTag::kDeviceFull;
          const std::size_t size = full ? kPoolDeviceFull : kPoolDevice32K;
          const std::uint8_t* record = in.Take(size);
          lastDevice = insertDevice(record, size, full, current, PeekDeviceTail(in));
          if (current == target && lastDevice != TREE_NONE) rollback->push_back(lastDevice);
          break;
        }
        case PoolTag::kMeasureList:
        case PoolTag::kAlarmList: {
          if (partPool) throw CFileException::FromStringId(kIdsInvalidFile, path);
          const std::uint32_t n = in.U32();
          if (n == 0) break;
          const std::uint8_t* block = in.Take(n);
          const bool measure = tag == PoolTag::kMeasureList;
          if (ListSize(block, n, measure) == 0) {
            m_host->ShowMessage(measure ? kIdsBadMeasures : kIdsBadAlarms);
            break;
          }
          // A list without entries (one that only carries a device tail) adds nothing.
          if (lastDevice == TREE_NONE || GetU32(block + 30) == 0) break;
          const QByteArrayView list(reinterpret_cast<const char*>(block), qsizetype(n));
          if (measure)
            AppendMeasureRecords(lastDevice, list);
          else
            AppendAlarmRecords(lastDevice, list);
          break;
        }
        case PoolTag::kPart: {
          if (!partPool) throw CFileException::FromStringId(kIdsInvalidFile, path);
          const TreeHandle h = insertPart(in.Take(256), preset ? 0x1080100Au : 0x3800100Au, current);
          if (current == target && h != TREE_NONE) rollback->push_back(h);
          break;
        }
        default:
          throw CFileException::FromStringId(kIdsInvalidFile, path);
      }
    }
  } catch (const CFileException&) {
    // A damaged file is reported as such, whatever the damage made the record walk stumble on.
    if (!digest.Matches()) throw CFileException::FromStringId(kIdsInvalidFile, path);
    throw;
  }
  if (!digest.Matches()) throw CFileException::FromStringId(kIdsInvalidFile, path);
  if (partPool) SortChildren(target);
  return true;
}

bool CK7DeviceTree::LoadDevicePool() {
  const TreeHandle root = FindTopNode(kKindDevicePool);
  if (root == TREE_NONE) return false;
  ReadDevicePool(root, m_paths.devicePreset, true, true);
  return ReadDevicePool(root, m_paths.devicePool, true, false);
}

bool CK7DeviceTree::LoadPartPool() {
  const TreeHandle root = FindTopNode(kKindPartPool);
  if (root == TREE_NONE) return false;
  ReadPartPool(root, m_paths.partPreset, true, true);
  return ReadPartPool(root, m_paths.partPool, true, false);
}

// ---- Writing --------------------------------------------------------------------------------

bool CK7DeviceTree::SaveDevicePool(TreeHandle start, const QString& path) { return WritePool(start, path, false); }

bool CK7DeviceTree::SavePartPool(TreeHandle start, const QString& path) { return WritePool(start, path, true); }

bool CK7DeviceTree::WritePool(TreeHandle start, const QString& givenPath, bool partPool) {
  if (start == 0 || start == TREE_NONE) start = FindTopNode(partPool ? kKindPartPool : kKindDevicePool);
  const QString path = givenPath.isEmpty() ? (partPool ? m_paths.partPool : m_paths.devicePool) : givenPath;
  if (start == TREE_NONE || path.isEmpty()) return false;
  const QString temp = path + QStringLiteral(".tmp");
  const std::uint32_t folderBit = partPool ? TreeFlag::kPartFolder : TreeFlag::kDeviceFolder;

  for (;;) {
    try {
      CFileObject file(temp, CFileObject::kGenericRead | CFileObject::kGenericWrite, 0, CFileObject::kCreateAlways);
      PoolWriter out(file);
      std::uint8_t header[kPoolHeaderSize] = {};
      PutU32(header, PoolTag::kTaggedMark);
      PutU32(header + 4, PoolTag::kFolderBegin);
      PutU32(header + 8, 48);
      std::memcpy(header + 12, "DELETE ME ", 10);
      PutU32(header + 60, PoolTag::kFolderEnd);
      out.Put(header, sizeof header);

      std::vector<std::uint8_t> image(DeviceImage::kSize);
      auto imageSpan = std::span<std::uint8_t, DeviceImage::kSize>(image.data(), DeviceImage::kSize);
      auto writeList = [&](TreeHandle device, std::uint32_t bit, std::uint32_t tag) {
        const TreeHandle node = FindListNode(device, bit);
        const auto payload = m_tree.PayloadView(node);
        if (payload.size() < 34 || GetU32(payload.data() + 30) == 0) return;
        out.PutU32(tag);
        out.PutU32(std::uint32_t(payload.size()));
        out.Put(payload.data(), payload.size());
      };
      // The measurement list with the device tail behind its entries (see PoolFiles.h); a
      // device without measurements gets a list of none, headed by its name.
      auto writeMeasuresWithTail = [&](TreeHandle device, const std::uint8_t* tail) {
        const auto payload = m_tree.PayloadView(FindListNode(device, TreeFlag::kMeasureNode));
        std::span<const std::uint8_t> list;
        if (payload.size() >= 34 && GetU32(payload.data() + 30) != 0)
          list = payload.first(ListSize(payload.data(), payload.size(), true));
        std::uint8_t empty[34] = {};
        if (list.empty()) {
          std::memcpy(empty, image.data() + DeviceImage::BlockOffset(0, 0, 0) + 129, 30);
          list = std::span<const std::uint8_t>(empty, sizeof empty);
        }
        out.PutU32(PoolTag::kMeasureList);
        out.PutU32(std::uint32_t(list.size() + sizeof kPoolDeviceTailMark + kPoolDeviceTailSize));
        out.Put(list.data(), list.size());
        out.Put(kPoolDeviceTailMark, sizeof kPoolDeviceTailMark);
        out.Put(tail, kPoolDeviceTailSize);
      };
      auto writeItem = [&](TreeHandle node) {
        if (partPool) {
          PartItem item;
          if (!GetPartItem(node, &item)) return;
          out.PutU32(PoolTag::kPart);
          out.Put(item.bytes.data() + PartItem::kRecordOffset, 256);
          return;
        }
        if (!BuildDeviceImage(node, imageSpan)) return;
        const bool full = image[DeviceImage::kFeatureFlagsOffset] & DeviceImage::kSixteenProgramsBit;
        out.PutU32(full ? PoolTag::kDeviceFull : PoolTag::kDevice32K);
        out.Put(image.data(), full ? kPoolDeviceFull : kPoolDevice32K);
        // The tail carries the firmware the item shows (the rebuilt image holds a stand-in), so
        // that its version and the old-firmware adjustment of its parts stay as they were.
        std::uint8_t* tail = image.data() + DeviceImage::kStatusOffset;
        std::array<std::uint8_t, DeviceSummary::kSize> summary;
        if (GetDeviceSummary(node, summary)) {
          const int code = GetU16(summary.data() + DeviceSummary::kFirmwareCodeOffset);
          tail[StatusField::kFirmwareCode] = code < 500 ? 0 : code > 755 ? 255 : std::uint8_t(code - 500);
        }
        const auto plain = PlainTail(full);
        if (std::equal(plain.begin(), plain.end(), tail))
          writeList(node, TreeFlag::kMeasureNode, PoolTag::kMeasureList);
        else
          writeMeasuresWithTail(node, tail);
        writeList(node, TreeFlag::kAlarmNode, PoolTag::kAlarmList);
      };
      // Pre-order walk without recursion: a pool that was read may nest its folders deeper than
      // the stack would take, and whatever was read must save again.
      auto writeChildren = [&](TreeHandle top) {
        std::vector<TreeHandle> open;  // folders whose begin was written, innermost last
        TreeHandle c = m_tree.GetChildItem(top);
        for (;;) {
          if (c == TREE_NONE) {
            if (open.empty()) break;
            out.PutU32(PoolTag::kFolderEnd);
            c = m_tree.GetNextSiblingItem(open.back());
            open.pop_back();
            continue;
          }
          const std::uint32_t flags = m_tree.GetItemFlags(c);
          if (flags & kPresetBit) {
            c = m_tree.GetNextSiblingItem(c);
          } else if (flags & folderBit) {
            const QByteArray name = ToCp1252(Label(c));
            out.PutU32(PoolTag::kFolderBegin);
            out.PutU32(std::uint32_t(name.size()));
            out.Put(name.constData(), std::size_t(name.size()));
            open.push_back(c);
            c = m_tree.GetChildItem(c);
          } else {
            writeItem(c);
            c = m_tree.GetNextSiblingItem(c);
          }
        }
      };
      if (!partPool && (m_tree.GetItemFlags(start) & TreeFlag::kDevice))
        writeItem(start);
      else
        writeChildren(start);
      out.Flush();
      const QByteArray digest = out.FinalHex().toLatin1().left(32);
      file.Seek(kPoolDigestOffset, CFileObject::kBegin);
      file.Write(digest.constData(), std::size_t(digest.size()));
      file.Flush();
      file.Close();
    } catch (const CFileException& e) {
      QFile::remove(temp);
      if (m_host->AskFileSaveError(e) == CFileOpDlg::kRetry) continue;
      return false;
    }
    break;
  }

  // The previous file becomes the backup (a failure here is not fatal), then the new file
  // takes its place.
  const QString backup = GetBackupFileName(path);
  if (QFile::exists(path) && !backup.isEmpty()) {
    QFile::remove(backup);
    QFile::rename(path, backup);
  }
  try {
    CFileObject file(temp, CFileObject::kGenericRead, CFileObject::kShareRead, CFileObject::kOpenExisting);
    return file.MoveTo(path);
  } catch (const CFileException& e) {
    m_host->WriteLog(LogType::Err, FormatResString(65292, temp, path, e.GetErrorMessage()));
    return false;
  }
}
