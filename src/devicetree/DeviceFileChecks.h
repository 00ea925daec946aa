#pragma once
// What the backup, restore, firmware-update and data-file commands read from a file before a
// task is queued. Each check either yields the bytes the channel's task takes or the id of
// the message the user sees; nothing is queued and no item is marked busy unless it passed.
// The file dialogs' side panels use the Read*Info functions on every selection change.
#include <QByteArray>
#include <QString>

#include <cstdint>

// Message ids (texts in the string table).
inline constexpr unsigned kIdsFileNotFound = 62049;
inline constexpr unsigned kIdsInvalidFileName = 62055;
inline constexpr unsigned kIdsFileInvalid = 62054;
inline constexpr unsigned kIdsFileSizeInvalid = 62048;

inline constexpr std::size_t kFerloDataFileSize = 2097152;  // entry 0 of a Ferlo data archive
inline constexpr std::size_t kK7pDataFileSize = 65536;      // what a K7p data file task sends
inline constexpr std::size_t kFirmwareMainSize = 131072;    // update image entry 0
inline constexpr std::size_t kFirmwareSecondSize = 65536;   // update image entry 1 or 4
inline constexpr std::size_t kBackupShortEntrySize = 33024; // block 0 and the device block

struct DeviceFileLoad {
  unsigned messageId = 0;  // 0: passed; else the message to show
  QByteArray data;         // restore: a DeviceImage; data files: what the task sends;
                           // firmware: the 128 KB image
  QByteArray data2;        // firmware: the 64 KB image
  bool Ok() const { return messageId == 0; }
};

// A backup archive: entry 0 encrypted with the backup password, 33,024 or 524,804 bytes. The
// short form (block 0 and the device block) becomes a DeviceImage with the extension flag 0.
DeviceFileLoad LoadRestoreImage(const QString& path);

// An update program with its appended archive: entry 0 (128 KB) and entry 4 (with the weld
// number) or 1 (64 KB), for a D7ar of device type '7' whose main image carries the "77" mark.
DeviceFileLoad LoadFirmwareImages(const QString& path, bool weldNumber, char deviceType);

// A Ferlo data archive whose file name begins with "FRL": its 2 MB entry 0.
DeviceFileLoad LoadFerloDataFile(const QString& path);

// A K7p data or language file for a controller with that firmware code and device type: the
// 64 KB block of a data archive's entry 0 or, for type '6', a plain 64 KB file.
DeviceFileLoad LoadK7pDataFile(const QString& path, int firmwareCode, char deviceType);

// ---- Side panels of the file dialogs --------------------------------------------------------

// The version of a main update image: a digit, a point and two digits at offset 514, else at
// offset 20, in hundredths; 0 when neither is one.
int FirmwareImageVersion(const QByteArray& image);

struct FirmwareFileInfo {
  bool valid = false;      // the image opened and carries the "77" mark: OK may be pressed
  QString versionText;     // "%.02f" of the version, empty when the file is unreadable
};
FirmwareFileInfo ReadFirmwareFileInfo(const QString& path);

// mode 0: a Ferlo data file is chosen to be sent; 1: browse only; 2: a K7p data file for the
// controller with that firmware code and device type.
struct DataFileInfo {
  bool okEnabled = false;
  QString description;  // the archive's comment (modes 0 and 1)
};
DataFileInfo ReadDataFileInfo(const QString& path, int mode, int firmwareCode = 0, char deviceType = 0);
