/*
 * Turns a controller image held in memory into a one-entry backup archive, with one bit of the
 * status block deciding whether the entry is the whole image or just program 0 and the status
 * block.
 */
#include "devicecomm/DeviceImage.h"

#include "devicecomm/ArchivePasswords.h"
#include "devicecomm/K7ZipArchive.h"

#include <algorithm>
#include <vector>

std::uint32_t SaveDeviceImageZip(QString path, std::span<const std::uint8_t> image) {
  // The size is checked first because the flag byte read next lies in the status block, behind all
  // 16 programs.
  if (image.data() == nullptr || image.size() < DeviceImage::kSize)
    return kMsgBackupInternalError;
  const bool sixteenPrograms =
      (image[DeviceImage::kFeatureFlagsOffset] & DeviceImage::kSixteenProgramsBit) != 0;
  bool ok;
  if (sixteenPrograms) {
    ok = WriteEncryptedZip(path, QStringLiteral("1"), image.first(DeviceImage::kSize),
                           BackupArchivePassword());
  } else {
    // Program 0, then the status block, which a restore takes from offset 32768 of the entry.
    std::vector<std::uint8_t> entry(kBackupEntry0Size);
    std::copy_n(image.begin(), DeviceImage::kProgramSize, entry.begin());
    std::copy_n(image.begin() + DeviceImage::kStatusOffset, kK7BlockSize,
                entry.begin() + DeviceImage::kProgramSize);
    ok = WriteEncryptedZip(path, QStringLiteral("0"), entry, BackupArchivePassword());
  }
  return ok ? 0 : kMsgBackupFileWriteError;
}
