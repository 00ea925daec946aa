/*
 * Recognises a file by trying the readers in turn and puts what it holds into the tree. Tagged
 * files with a parameter image, a part or a gas table come first; anything else is tried as a
 * device pool and then as a part pool. New devices and parts are normalized in place before their
 * pool is saved. The list import runs the single import file by file and lets a callback settle
 * names, while a failed file can be examined separately for the reason to show.
 */
#include "devicetree/TreeImport.h"

#include "core/K7Draw.h"
#include "core/K7Utilities.h"
#include "devicetree/CK7DeviceTree.h"
#include "devicetree/TreeItems.h"
#include "partdata/SchweissDaten.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QtEndian>

#include <cstring>

namespace {

// The short form ends after the 256 bytes at 32768: 32768 + 256 = 33024. The parts
// ParamImageToDeviceImage reads from 33024 on are missing in it.
constexpr std::size_t kParamImageShort = 33024;
constexpr std::size_t kFirmwareByteInParam = 32768 + 183;
constexpr std::uint32_t kImportedFlags = 0x38000000;

bool ChildNamed(CK7DeviceTree& tree, TreeHandle parent, const QString& name) {
  for (TreeHandle c = tree.Tree().GetChildItem(parent); c != TREE_NONE; c = tree.Tree().GetNextSiblingItem(c))
    if (tree.Label(c).compare(name, Qt::CaseInsensitive) == 0) return true;
  return false;
}

// Ties success to the node: TREE_NONE gives a failed outcome of kind None, whatever kind was
// passed.
ImportOutcome Done(ImportedKind kind, TreeHandle node) {
  ImportOutcome r;
  r.ok = node != TREE_NONE;
  r.kind = r.ok ? kind : ImportedKind::None;
  r.node = node;
  return r;
}

// Expects at most kBackupParamImageSize bytes, which holds because ImportFile asks for just the
// two known sizes. A short image leaves the rest of the buffer zero.
ImportOutcome ImportParamImage(CK7DeviceTree& tree, const QByteArray& data) {
  std::array<std::uint8_t, kBackupParamImageSize> param{};
  std::memcpy(param.data(), data.constData(), std::size_t(data.size()));
  // Replaces the file's own value, so it has to follow the copy and precede the conversion.
  param[kFirmwareByteInParam] = 100;
  std::vector<std::uint8_t> image(DeviceImage::kSize, 0);
  ParamImageToDeviceImage(param, std::span<std::uint8_t, DeviceImage::kSize>(image.data(), DeviceImage::kSize));
  const TreeHandle devices = tree.FindTopNode(kKindDevicePool);
  if (devices == TREE_NONE) return {};
  const TreeHandle node =
      tree.InsertDeviceImage(std::span<const std::uint8_t, DeviceImage::kSize>(image.data(), DeviceImage::kSize),
                             devices, kKindDevicePool, kImportedFlags, kImportedFlags, 0, 0);
  if (node == TREE_NONE) return {};
  // Normalizing changes the payload in the tree, so it comes before the save; otherwise the pool
  // file would keep the data as imported.
  NormalizeSubtree(tree, node);
  tree.SaveDevicePool();
  return Done(ImportedKind::Device, node);
}

ImportOutcome ImportPart(CK7DeviceTree& tree, const QByteArray& data) {
  const TreeHandle node = tree.AddPartToPool(
      std::span<const std::uint8_t, 256>(reinterpret_cast<const std::uint8_t*>(data.constData()), 256));
  if (node == TREE_NONE) return {};
  NormalizeSubtree(tree, node);
  tree.SavePartPool();
  return Done(ImportedKind::Part, node);
}

void AddGasRecords(CK7DeviceTree& tree, const std::uint8_t* p, std::size_t bytes) {
  for (std::size_t i = 0; i + kGasRecordSize <= bytes; i += kGasRecordSize)
    tree.InsertGasEntry(std::span<const std::uint8_t, kGasRecordSize>(p + i, kGasRecordSize), false);
}

// u32 byte count, then 9-byte records. The count is not trusted beyond the data that follows
// it; a rest shorter than a record is ignored.
bool AddGasTable(CK7DeviceTree& tree, const QByteArray& data) {
  if (data.size() < 4) return false;
  std::uint32_t count;
  std::memcpy(&count, data.constData(), 4);
  // The smaller of the stated and the present length counts. A count of 100 with 20 bytes behind
  // it gives 20, hence two records of 9 bytes and 2 bytes ignored.
  const std::size_t bytes = std::min<std::size_t>(qFromLittleEndian(count), std::size_t(data.size()) - 4);
  AddGasRecords(tree, reinterpret_cast<const std::uint8_t*>(data.constData()) + 4, bytes);
  return true;
}

// The file type is found by trial: a folder is made in the device branch and the file read into it
// as a device pool. If that fails the folder is deleted and the same is done in the part branch. A
// file that is neither leaves no folder behind.
ImportOutcome ImportPool(CK7DeviceTree& tree, const QString& path) {
  QString name = QFileInfo(path).completeBaseName();
  const TreeHandle devices = tree.FindTopNode(kKindDevicePool);
  const TreeHandle parts = tree.FindTopNode(kKindPartPool);
  if (devices == TREE_NONE || parts == TREE_NONE) return {};
  while (ChildNamed(tree, devices, name)) name += QLatin1Char('_');
  TreeHandle folder = tree.InsertFolder(devices, name);
  if (folder == TREE_NONE) return {};
  // The reader fills an existing folder, so the folder is made first; deleting it on failure also
  // removes whatever had been read into it.
  if (tree.ReadDevicePool(folder, path, false, false)) {
    NormalizeSubtree(tree, folder);
    return Done(ImportedKind::DevicePool, folder);
  }
  tree.DeleteItem(folder);
  folder = InsertUniqueFolder(tree, parts, name);
  if (folder == TREE_NONE) return {};
  if (!tree.ReadPartPool(folder, path, false, false)) {
    tree.DeleteItem(folder);
    return {};
  }
  NormalizeSubtree(tree, folder);
  return Done(ImportedKind::PartPool, folder);
}

}  // namespace

unsigned ImportFailureReason(const QString& path) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) return kIdsImportUnreadable;
  const qint64 size = f.size();
  if (size == 0) return kIdsImportEmpty;
  const QByteArray head = f.read(16);
  // What the exports of this program write besides item files: UTF-16 text, HTML and CSV
  // (with a byte-order mark) and pictures.
  const QByteArray lower = head.toLower();
  if (head.startsWith("\xFF\xFE") || head.startsWith("\xEF\xBB\xBF") || lower.startsWith("<!doctype") ||
      lower.startsWith("<html"))
    return kIdsImportTextExport;
  // The two marks with a zero byte need an explicit length, as a plain string literal would end at
  // the zero. RIFF is shared by other formats, so bytes 8-11 must name WEBP as well.
  if (head.startsWith("BM") || head.startsWith("\x89PNG") || head.startsWith("\xFF\xD8\xFF") ||
      head.startsWith("GIF8") || head.startsWith("<?xml") || lower.startsWith("<svg") ||
      head.startsWith(QByteArray("II*\0", 4)) || head.startsWith(QByteArray("MM\0*", 4)) ||
      (head.startsWith("RIFF") && head.mid(8, 4) == "WEBP"))
    return kIdsImportPicture;
  if (size > TaggedFileTrailer::kSize && f.seek(size - TaggedFileTrailer::kSize)) {
    const TaggedFileTrailer t = TaggedFileTrailer::Decode(f.read(TaggedFileTrailer::kSize));
    const bool itemTag = t.tag == kTagParamImage || t.tag == kTagPart || t.tag == kTagGasTable;
    // The last bytes of any file can be decoded as a trailer. Only a known tag together with a
    // length that matches the data in front of it is taken as a real one.
    if (itemTag && t.length == std::uint64_t(size - TaggedFileTrailer::kSize)) {
      f.seek(0);
      const QByteArray body = f.read(size - TaggedFileTrailer::kSize);
      // A wrong sum means the content was altered. With a correct sum the file is intact, so its
      // size is given as the reason.
      return t.sum != TaggedFileTrailer::ByteSum(body) ? kIdsImportDamaged : kIdsImportWrongSize;
    }
  }
  return kIdsImportUnknown;
}

bool IsLegacyDatabase(const QString& path) {
  return QFileInfo(path).fileName().compare(QLatin1String("kdata.db"), Qt::CaseInsensitive) == 0;
}

QString UniqueChildName(CK7DeviceTree& tree, TreeHandle parent, const QString& name) {
  QString unique = name;
  for (int n = 1; ChildNamed(tree, parent, unique); ++n) {
    // The number 9999 is still tried; the search gives up only when that name is taken too.
    if (n > 9999) return QString();
    unique = QString::asprintf("%s%04d", name.toUtf8().constData(), n);
  }
  return unique;
}

TreeHandle InsertUniqueFolder(CK7DeviceTree& tree, TreeHandle parent, const QString& name) {
  const QString unique = UniqueChildName(tree, parent, name);
  return unique.isEmpty() ? TREE_NONE : tree.InsertFolder(parent, unique);
}

void NormalizeSubtree(CK7DeviceTree& tree, TreeHandle top, const std::function<void(int, int)>& progress) {
  CTreeMgr& mgr = tree.Tree();
  // The items are gathered first, so the total for the progress calls is known before the first
  // payload is changed.
  std::vector<TreeHandle> items;
  for (TreeHandle h = top; h != TREE_NONE; h = mgr.GetNextItem(h, top))
    if (mgr.GetItemFlags(h) & (TreeFlag::kDevice | TreeFlag::kPart)) items.push_back(h);
  int done = 0;
  for (const TreeHandle h : items) {
    const std::uint32_t flags = mgr.GetItemFlags(h);
    std::span<std::uint8_t> payload = mgr.MutablePayload(h);
    // A payload shorter than its structure is left as it is, but still counts as done for the
    // progress.
    if ((flags & TreeFlag::kDevice) && payload.size() >= DeviceSummary::kSize)
      NormalizeDeviceData(payload.data() + DeviceSummary::kDeviceDataOffset);
    else if ((flags & TreeFlag::kPart) && payload.size() >= PartItem::kSize)
      NormalizePart(payload.data() + PartItem::kRecordOffset);
    if (progress) progress(++done, int(items.size()));
  }
}

// The order matters: the pool readers come last because they are the fallback for whatever no
// tagged reader accepted. The old database is sorted out by name before its content is looked at.
ImportOutcome ImportFile(CK7DeviceTree& tree, const QString& path) {
  if (GetReadOnlyMode()) return {};
  if (IsLegacyDatabase(path)) return ImportLegacyDatabase(tree, path);
  QByteArray data;
  // The short form is tried first; when it is refused the same buffer is used for the full size.
  if (ReadTaggedFile(path, &data, qint64(kParamImageShort), kTagParamImage) ||
      ReadTaggedFile(path, &data, qint64(kBackupParamImageSize), kTagParamImage))
    return ImportParamImage(tree, data);
  if (ReadTaggedFile(path, &data, 256, kTagPart)) return ImportPart(tree, data);
  if (ReadTaggedFile(path, &data, -1, kTagGasTable)) {
    if (!AddGasTable(tree, data)) return {};
    ImportOutcome r;
    // Success here is that of the save. The records are already in the tree by then and stay there
    // if it fails.
    r.ok = tree.SaveGasTable();
    r.kind = ImportedKind::GasTable;
    r.node = tree.FindTopNode(kKindGases);
    return r;
  }
  return ImportPool(tree, path);
}

// Any one of the three converter files is enough to go on. The kind is set from the start, so even
// a refused import tells the caller that it was about the old database.
ImportOutcome ImportLegacyDatabase(CK7DeviceTree& tree, const QString& databasePath) {
  ImportOutcome r;
  r.kind = ImportedKind::LegacyDatabase;
  if (GetReadOnlyMode()) return r;
  const QDir folder = QFileInfo(databasePath).absoluteDir();
  // The converter's outputs, looked up without regard to case as a Windows folder would.
  auto find = [&](const char* name) {
    for (const QFileInfo& fi : folder.entryInfoList(QDir::Files))
      if (fi.fileName().compare(QLatin1String(name), Qt::CaseInsensitive) == 0) return fi.absoluteFilePath();
    return QString();
  };
  const QString partPool = find("PartPool.K7B"), devicePool = find("K7Pool.K7B"), gasPool = find("GASPool.K7B");
  if (partPool.isEmpty() && devicePool.isEmpty() && gasPool.isEmpty()) {
    r.messageId = kIdsLegacyDatabase;
    return r;
  }
  if (!partPool.isEmpty()) {
    const TreeHandle f = InsertUniqueFolder(tree, tree.FindTopNode(kKindPartPool), QStringLiteral("_K7G_IMPORT_"));
    if (f != TREE_NONE) {
      tree.ReadPartPool(f, partPool, true, false);
      NormalizeSubtree(tree, f);
      r.node = f;
    }
  }
  if (!devicePool.isEmpty()) {
    const TreeHandle f = InsertUniqueFolder(tree, tree.FindTopNode(kKindDevicePool), QStringLiteral("_K7G_IMPORT_"));
    if (f != TREE_NONE) {
      tree.ReadDevicePool(f, devicePool, true, false);
      NormalizeSubtree(tree, f);
      // Parts are read before devices, so when both folders are made the outcome names the device
      // folder.
      r.node = f;
    }
  }
  if (!gasPool.isEmpty()) {
    // The gas table's file form: bare 9-byte records.
    QByteArray data;
    // Without a count in front, the length itself is the check: 18 bytes are two records, 20 bytes
    // are refused as a whole.
    if (ReadTaggedFile(gasPool, &data) && data.size() % qsizetype(kGasRecordSize) == 0) {
      AddGasRecords(tree, reinterpret_cast<const std::uint8_t*>(data.constData()), std::size_t(data.size()));
      tree.SaveGasTable();
    }
  }
  r.ok = true;
  return r;
}

ImportRun ImportFileList(CK7DeviceTree& tree, const QStringList& files, const std::function<int(TreeHandle)>& resolveName) {
  ImportRun run;
  if (files.isEmpty()) return run;
  // Only the first file decides this; the others in the list are then not looked at.
  if (IsLegacyDatabase(files.first())) {
    const ImportOutcome r = ImportLegacyDatabase(tree, files.first());
    run.ok = r.ok;
    run.messageId = r.messageId;
    run.last = r.node;
    run.lastKind = r.kind;
    return run;
  }
  for (const QString& file : files) {
    const ImportOutcome r = ImportFile(tree, file);
    // Files imported before the failing one stay in the tree, and the rest are not tried.
    if (!r.ok) {
      run.ok = false;
      run.failed = file;
      break;
    }
    run.last = r.node;
    run.lastKind = r.kind;
    // Only single devices and parts go through the name question; a pool's folder has already been
    // given a free name.
    if (r.kind != ImportedKind::Device && r.kind != ImportedKind::Part) continue;
    const int resolved = resolveName ? resolveName(r.node) : 1;
    // The node may be gone, so its handle must not be passed on. ImportFile had already saved the
    // pool with the item in it, hence the second save.
    if (resolved == 0) {
      run.last = TREE_NONE;
      if (r.kind == ImportedKind::Device) tree.SaveDevicePool();
      else tree.SavePartPool();
    }
    run.renameLast = resolved == 2;
  }
  return run;
}
