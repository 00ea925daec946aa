#pragma once
// Import of files into the device tree: single items exported by this program or written by
// the automatic backup (a controller's parameter image, one part, a gas table, each a tagged
// file) and whole pool files, which land in a new folder named after the file. The container
// adds the window side (selection, duplicate names, label edit, status bar).
#include "devicetree/CTree.h"

#include <QString>
#include <QStringList>

#include <functional>

class CK7DeviceTree;

enum class ImportedKind { None, Device, Part, GasTable, DevicePool, PartPool, LegacyDatabase };

struct ImportOutcome {
  bool ok = false;
  ImportedKind kind = ImportedKind::None;
  TreeHandle node = TREE_NONE;  // the new device, part or folder
  unsigned messageId = 0;       // a message for the user beyond "Import failed!" (0: none)
};

// Tags of the single-item files.
inline constexpr int kTagParamImage = 1;
inline constexpr int kTagPart = 2;
inline constexpr int kTagGasTable = 3;

// Text shown when the old database is chosen: its converter cannot run here.
inline constexpr unsigned kIdsLegacyDatabase = 62140;

// Imports one file. A device or part is saved to its pool at once; a pool file's folder is
// written by the next save-all. Read-only mode: nothing happens, false.
ImportOutcome ImportFile(CK7DeviceTree& tree, const QString& path);

// Files chosen together, imported in order up to the first that fails (the old database alone
// stands for its converter's files). A device or part that bears a sibling's name goes through
// `resolveName`: 1 kept, 2 the user chose to rename it, 0 it was dropped or took the sibling's
// place (its pool is saved again then).
struct ImportRun {
  bool ok = true;
  TreeHandle last = TREE_NONE;  // what came last and is still there
  ImportedKind lastKind = ImportedKind::None;
  bool renameLast = false;
  QString failed;          // the file that could not be imported
  unsigned messageId = 0;  // the old database's message (0: none)
};
ImportRun ImportFileList(CK7DeviceTree& tree, const QStringList& files, const std::function<int(TreeHandle)>& resolveName);

// The old-generation database "kdata.db": its converter is a 16-bit Windows program that
// cannot run here. The ".K7B" files it leaves beside the database ("PartPool.K7B",
// "K7Pool.K7B", "GASPool.K7B") are read when they exist, into folders "_K7G_IMPORT_"; nothing
// is deleted. Without them the outcome carries kIdsLegacyDatabase.
ImportOutcome ImportLegacyDatabase(CK7DeviceTree& tree, const QString& databasePath);

// Texts that say why a file could not be imported (shown after "Import failed!").
inline constexpr unsigned kIdsImportUnreadable = 64700;
inline constexpr unsigned kIdsImportEmpty = 64701;
inline constexpr unsigned kIdsImportTextExport = 64702;
inline constexpr unsigned kIdsImportPicture = 64703;
inline constexpr unsigned kIdsImportDamaged = 64704;
inline constexpr unsigned kIdsImportWrongSize = 64705;
inline constexpr unsigned kIdsImportUnknown = 64706;

// Why the file is no importable item: one of the texts above. Looks only at the file: its
// first bytes (a text or picture export) and its trailer (a damaged or cut item file).
unsigned ImportFailureReason(const QString& path);

// True when the name part of the path is "kdata.db" (any case).
bool IsLegacyDatabase(const QString& path);

// Every device and part item of the subtree brought into line with its device type, as the
// part data model loads them; progress(done, total) after each item.
void NormalizeSubtree(CK7DeviceTree& tree, TreeHandle top,
                      const std::function<void(int, int)>& progress = {});

// `name`, or, when a child of `parent` already bears it (any case), "name0001", "name0002", ...;
// empty when all are taken. A folder below `parent` with that name; TREE_NONE when none could
// be made.
QString UniqueChildName(CK7DeviceTree& tree, TreeHandle parent, const QString& name);
TreeHandle InsertUniqueFolder(CK7DeviceTree& tree, TreeHandle parent, const QString& name);
