/*
 * Loads and stores a port's parameter image through an encrypted ZIP file; a load yields a
 * complete image or null, so the caller never sees a partly filled one.
 */
#include "devicecomm/ParamCache.h"

#include "devicecomm/ArchivePasswords.h"
#include "devicecomm/ImageLog.h"
#include "devicecomm/K7ZipArchive.h"
#include "platform/K7Paths.h"

#include <cstring>

QString ParamCachePath(unsigned comNumber) {
  return k7::DataFolder() + QStringLiteral("/Cache/K7COM%1.dat").arg(comNumber, 3, 10, QLatin1Char('0'));
}

std::unique_ptr<ParamImage> ReadParamCacheFile(const QString& path) {
  const ZipEntryData entry = ReadEncryptedZipEntry(path, ParamCachePassword(), ParamImage::kSize);
  if (entry.status != ZipReadStatus::Ok) {
    // NoArchive is returned without a log line, other failures with one; the caller can't tell
    // them apart, since each ends as null.
    if (entry.status != ZipReadStatus::NoArchive)
      qCInfo(lcK7Images) << "ignoring cache file" << path << "status" << int(entry.status);
    return nullptr;
  }
  auto image = std::make_unique<ParamImage>();
  std::memcpy(image->bytes.data(), entry.data.constData(), ParamImage::kSize);
  return image;
}

bool WriteParamCacheFile(const QString& path, const ParamImage& image) {
  return WriteEncryptedZip(path, QLatin1String(kParamCacheEntryName), image.bytes,
                           ParamCachePassword());
}
