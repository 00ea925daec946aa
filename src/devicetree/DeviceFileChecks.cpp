/*
 * Loads and checks backup images, firmware images and data files, most of them taken from
 * password-protected archives. The Load functions return either the bytes or, through Fail, a
 * message id, while the Read functions fill an info struct and leave its defaults where a check
 * does not get far enough. The common path is to test that the file exists, open the archive,
 * extract an entry within size limits and then compare a mark or firmware code inside it. Nothing
 * is kept between calls.
 */
#include "devicetree/DeviceFileChecks.h"

#include "core/K7Utilities.h"
#include "devicecomm/ArchivePasswords.h"
#include "devicecomm/DeviceImage.h"
#include "devicetree/CDataArchive.h"
#include "devicetree/DataFilePasswords.h"
#include "devicetree/TreeItems.h"

#include <QFile>
#include <QFileInfo>

#include <cstring>

namespace {

// Data archives of the maker carry the 64 KB data block at 0x40000 (types '6' and '7') or
// 0x50000 (type '8'); their entries are a few hundred KB to 2 MB. Larger entries are refused
// before they are inflated.
constexpr std::uint64_t kMaxDataEntry = 8u * 1024 * 1024;
constexpr std::size_t kDataBlockAt67 = 0x40000;
constexpr std::size_t kDataBlockAt8 = 0x50000;

// The span borrows the array's memory, so the array must outlive it and stay unchanged meanwhile.
std::span<const std::uint8_t> Bytes(const QByteArray& b) {
  return {reinterpret_cast<const std::uint8_t*>(b.constData()), std::size_t(b.size())};
}

DeviceFileLoad Fail(unsigned id) {
  DeviceFileLoad r;
  r.messageId = id;
  return r;
}

QByteArray DataArchivePassword(char deviceType) {
  return deviceType == '6' ? FerloArchivePassword() : D7arDataArchivePassword();
}

// Offset of the 64 KB block and of the firmware byte inside a data archive's entry 0.
std::size_t DataBlockOffset(char deviceType) { return deviceType == '8' ? kDataBlockAt8 : kDataBlockAt67; }
std::size_t PackageFirmwareOffset(char deviceType) {
  return deviceType == '8' ? kFirmwareAtPackage : kFirmwareAtPackage64;
}

// Reads up to four characters without a length check, so the caller must make sure they exist.
// "1.23" passes, "12.3" fails at its second character.
bool IsVersionText(const char* p) {
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  return digit(p[0]) && p[1] == '.' && digit(p[2]) && digit(p[3]);
}

}  // namespace

// Takes two forms of backup: a full device image, returned as it is, and a short entry that is
// first expanded into one.
DeviceFileLoad LoadRestoreImage(const QString& path) {
  if (!FileExists(path)) return Fail(kIdsFileNotFound);
  CDataArchive zip;
  if (!zip.Open(path, BackupArchivePassword())) return Fail(kIdsFileInvalid);
  QByteArray entry;
  switch (zip.Extract(0, kBackupShortEntrySize, DeviceImage::kSize, &entry)) {
    case ArchiveEntryStatus::Ok:
      break;
    case ArchiveEntryStatus::WrongSize:
      return Fail(kIdsFileSizeInvalid);
    default:
      return Fail(kIdsFileInvalid);
  }
  DeviceFileLoad r;
  if (std::size_t(entry.size()) == DeviceImage::kSize) {
    r.data = std::move(entry);
    return r;
  }
  // Extract accepts sizes between its two limits as well, but only the two exact sizes are known
  // forms.
  if (std::size_t(entry.size()) != kBackupShortEntrySize) return Fail(kIdsFileSizeInvalid);
  // Block 0 and the device block. The extension block is not part of this form: it stays zero
  // with its flag 0, so the restore does not write the device block over it.
  std::array<std::uint8_t, kBackupParamImageSize> param{};
  std::memcpy(param.data(), entry.constData(), kBackupShortEntrySize);
  // The buffer gets its full size first, because the conversion writes through a fixed-size span
  // laid over it.
  r.data = QByteArray(qsizetype(DeviceImage::kSize), '\0');
  ParamImageToDeviceImage(param, std::span<std::uint8_t, DeviceImage::kSize>(
                                     reinterpret_cast<std::uint8_t*>(r.data.data()), DeviceImage::kSize));
  return r;
}

DeviceFileLoad LoadFirmwareImages(const QString& path, bool weldNumber, char deviceType) {
  if (!FileExists(path)) return Fail(kIdsFileNotFound);
  CDataArchive zip;
  if (!zip.Open(path, FirmwareArchivePassword())) return Fail(kIdsFileInvalid);
  DeviceFileLoad r;
  // Entry 0 is the main image; the second comes from entry 4 with a weld number, else from entry
  // 1. Fail builds a new result, so a first image already extracted is not handed out when the
  // second is missing.
  if (zip.ExtractExact(0, kFirmwareMainSize, &r.data) != ArchiveEntryStatus::Ok ||
      zip.ExtractExact(weldNumber ? 4 : 1, kFirmwareSecondSize, &r.data2) != ArchiveEntryStatus::Ok)
    return Fail(kIdsFileInvalid);
  // Only a D7ar of type '7' takes these images, and only images with the "77" mark; anything
  // else is refused here rather than leaving the item busy with nothing queued.
  if (deviceType != '7' || ReadTwoDigitNumber(Bytes(r.data)) != 77) return Fail(kIdsFileInvalid);
  return r;
}

DeviceFileLoad LoadFerloDataFile(const QString& path) {
  if (!FileExists(path)) return Fail(kIdsFileNotFound);
  // The test ignores case and looks only at the start of the name: "frl01.zip" passes, "myfrl.zip"
  // does not. It runs before the archive is opened, so a wrong name gets its own message.
  if (!QFileInfo(path).completeBaseName().startsWith(QLatin1String("FRL"), Qt::CaseInsensitive))
    return Fail(kIdsInvalidFileName);
  CDataArchive zip;
  DeviceFileLoad r;
  if (!zip.Open(path, FerloArchivePassword()) ||
      zip.ExtractExact(0, kFerloDataFileSize, &r.data) != ArchiveEntryStatus::Ok)
    return Fail(kIdsFileSizeInvalid);
  return r;
}

DeviceFileLoad LoadK7pDataFile(const QString& path, int firmwareCode, char deviceType) {
  if (!FileExists(path)) return Fail(kIdsFileNotFound);
  // The attempts below only fill this buffer and report no error themselves; whatever it holds at
  // the end is judged once, by the last check.
  QByteArray buffer(qsizetype(kK7pDataFileSize), '\0');
  if (deviceType == '6' || deviceType == '7' || deviceType == '8') {
    CDataArchive zip;
    QByteArray entry;
    const std::size_t at = DataBlockOffset(deviceType);
    // The lower size limit reaches to the end of the block, so the copy from offset `at` stays
    // inside the entry. The firmware code is compared at the package's own offset before anything
    // is copied.
    if (zip.Open(path, DataArchivePassword(deviceType)) &&
        zip.Extract(0, at + kK7pDataFileSize, kMaxDataEntry, &entry) == ArchiveEntryStatus::Ok &&
        GetFileFirmwareCode(Bytes(entry), PackageFirmwareOffset(deviceType)) == firmwareCode)
      std::memcpy(buffer.data(), entry.constData() + at, kK7pDataFileSize);
  }
  // Type '6' data may also be a plain file of exactly the block size. It is tried only while the
  // buffer shows no firmware code, and a short read leaves the buffer as it was.
  if (deviceType == '6' && GetFileFirmwareCode(Bytes(buffer)) == 0 &&
      QFileInfo(path).size() == qint64(kK7pDataFileSize)) {
    QFile f(path);
    if (f.open(QIODevice::ReadOnly)) {
      const QByteArray plain = f.read(qint64(kK7pDataFileSize));
      if (plain.size() == qsizetype(kK7pDataFileSize)) buffer = plain;
    }
  }
  // A firmware code of 0 is refused first, since a block whose code reads as 0 would otherwise
  // match it.
  if (firmwareCode == 0 || GetFileFirmwareCode(Bytes(buffer)) != firmwareCode) return Fail(kIdsFileInvalid);
  DeviceFileLoad r;
  r.data = std::move(buffer);
  return r;
}

// Looks for a text such as "2.15" at offset 514, then at 20, and returns it as a whole number: 2 *
// 100 + 1 * 10 + 5 = 215. The result is 0 when neither place has one.
int FirmwareImageVersion(const QByteArray& image) {
  for (const qsizetype at : {qsizetype(514), qsizetype(20)}) {
    // An image too short for offset 514 can still carry the text at 20, so the loop goes on.
    if (image.size() < at + 4) continue;
    const char* p = image.constData() + at;
    if (IsVersionText(p)) return (p[0] - '0') * 100 + (p[2] - '0') * 10 + (p[3] - '0');
  }
  return 0;
}

FirmwareFileInfo ReadFirmwareFileInfo(const QString& path) {
  FirmwareFileInfo info;
  if (!FileExists(path)) return info;
  CDataArchive zip;
  QByteArray image;
  if (!zip.Open(path, FirmwareArchivePassword()) ||
      zip.ExtractExact(0, kFirmwareMainSize, &image) != ArchiveEntryStatus::Ok)
    return info;
  // 215 gives "2.15", and an image without a version text gives "0.00". The text is set even when
  // the "77" mark is absent; only `valid` depends on the mark.
  info.versionText = QString::asprintf("%.02f", FirmwareImageVersion(image) / 100.0);
  info.valid = ReadTwoDigitNumber(Bytes(image)) == 77;
  return info;
}

// Modes 0 and 1 use the Ferlo password whatever the device type, and okEnabled then only says that
// entry 0 could be extracted. In other modes the firmware code must match too.
DataFileInfo ReadDataFileInfo(const QString& path, int mode, int firmwareCode, char deviceType) {
  DataFileInfo info;
  if (!FileExists(path)) return info;
  const bool describe = mode == 0 || mode == 1;
  CDataArchive zip;
  bool opened = false;
  if (describe || deviceType == '6') {
    opened = zip.Open(path, FerloArchivePassword());
    QByteArray entry;
    if (opened) {
      info.description = zip.Comment();
      // The lower limit of 1 refuses an empty entry.
      const bool extracted = zip.Extract(0, 1, kMaxDataEntry, &entry) == ArchiveEntryStatus::Ok;
      info.okEnabled = describe ? extracted
                                : extracted && GetFileFirmwareCode(Bytes(entry), kFirmwareAtPackage64) == firmwareCode;
    }
  } else if (deviceType == '7' || deviceType == '8') {
    QByteArray entry;
    opened = zip.Open(path, D7arDataArchivePassword());
    info.okEnabled = opened && zip.Extract(0, 1, kMaxDataEntry, &entry) == ArchiveEntryStatus::Ok &&
                     GetFileFirmwareCode(Bytes(entry), PackageFirmwareOffset(deviceType)) == firmwareCode;
  }
  // The plain form is tried only when the file did not open as an archive, so an archive with
  // another firmware code keeps its negative result.
  if (!describe && deviceType == '6' && !opened && QFileInfo(path).size() == qint64(kK7pDataFileSize)) {
    QFile f(path);
    if (f.open(QIODevice::ReadOnly)) {
      const QByteArray plain = f.read(qint64(kK7pDataFileSize));
      info.okEnabled = firmwareCode != 0 && GetFileFirmwareCode(Bytes(plain)) == firmwareCode;
    }
  }
  return info;
}
