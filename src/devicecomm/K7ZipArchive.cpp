/*
 * Writes and reads password-encrypted ZIP archives of one entry through libzip. A write builds the
 * archive under a temporary name and renames it into place only after zip_close has succeeded, so
 * a failure on the way leaves the old file as it was. A read checks the first entry's encryption
 * and size before it decrypts anything, and its status names the check that failed.
 */
#include "devicecomm/K7ZipArchive.h"

#include "devicecomm/ImageLog.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <zip.h>

#include <cstdio>
#include <limits>
#include <memory>

namespace {

// Discards instead of closing: the reader changes nothing, so there is nothing to write back.
struct ZipCloser {
  void operator()(zip_t* za) const { zip_discard(za); }
};
using ZipPtr = std::unique_ptr<zip_t, ZipCloser>;

QString ZipErrorText(int code) {
  zip_error_t e;
  zip_error_init_with_code(&e, code);
  // The text belongs to the error object, so it is copied before zip_error_fini releases it.
  const QString text = QString::fromUtf8(zip_error_strerror(&e));
  zip_error_fini(&e);
  return text;
}

bool WriteArchive(const QByteArray& file, const QByteArray& entry,
                  std::span<const std::uint8_t> data, const QByteArray& password) {
  int err = 0;
  zip_t* za = zip_open(file.constData(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  if (!za) {
    qCWarning(lcK7Images) << "cannot create archive" << file << ZipErrorText(err);
    return false;
  }
  // The 0 leaves ownership with the caller. libzip does not copy the bytes and reads them in
  // zip_close, so data must stay valid until then.
  zip_source_t* src = zip_source_buffer(za, data.data(), data.size(), 0);
  zip_int64_t index = src ? zip_file_add(za, entry.constData(), src, ZIP_FL_ENC_GUESS) : -1;
  if (index < 0) {
    // zip_file_add takes over the source only when it succeeds; after a failure it must be freed
    // here.
    if (src) zip_source_free(src);
  }
  const bool ok = index >= 0 &&
                  zip_set_file_compression(za, zip_uint64_t(index), ZIP_CM_DEFLATE, 9) == 0 &&
                  zip_file_set_encryption(za, zip_uint64_t(index), ZIP_EM_TRAD_PKWARE,
                                          password.constData()) == 0;
  if (!ok) {
    qCWarning(lcK7Images) << "cannot add entry to" << file << zip_strerror(za);
    zip_discard(za);
    return false;
  }
  // Compression, encryption and the file write happen in this call. When it fails the archive is
  // still open, so it has to be discarded.
  if (zip_close(za) != 0) {
    qCWarning(lcK7Images) << "cannot write archive" << file << zip_strerror(za);
    zip_discard(za);
    return false;
  }
  return true;
}

}  // namespace

bool WriteEncryptedZip(const QString& path, const QString& entryName,
                       std::span<const std::uint8_t> data, const QByteArray& password) {
  const QString tmp = path + QStringLiteral(".tmp");
  const QFileInfo info(path);
  if (!QDir().mkpath(info.absolutePath())) {
    qCWarning(lcK7Images) << "cannot create folder" << info.absolutePath();
    return false;
  }
  const QByteArray tmpName = QFile::encodeName(tmp);
  QFile::remove(tmp);  // a leftover from an interrupted write
  if (!WriteArchive(tmpName, entryName.toUtf8(), data, password)) {
    QFile::remove(tmp);
    return false;
  }
  // rename() replaces the old file in one step; QFile::rename would refuse an existing target.
  if (std::rename(tmpName.constData(), QFile::encodeName(path).constData()) != 0) {
    qCWarning(lcK7Images) << "cannot replace" << path;
    QFile::remove(tmp);
    return false;
  }
  return true;
}

ZipEntryData ReadEncryptedZipEntry(const QString& path, const QByteArray& password,
                                   std::optional<std::uint64_t> expectedSize) {
  ZipEntryData result;
  int err = 0;
  ZipPtr za(zip_open(QFile::encodeName(path).constData(), ZIP_RDONLY, &err));
  if (!za) return result;  // NoArchive
  if (zip_get_num_entries(za.get(), 0) < 1) {
    result.status = ZipReadStatus::NoEntry;
    return result;
  }
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(za.get(), 0, 0, &st) != 0) return result;
  if (st.valid & ZIP_STAT_NAME) result.name = QString::fromUtf8(st.name);
  if (!(st.valid & ZIP_STAT_ENCRYPTION_METHOD) || st.encryption_method == ZIP_EM_NONE) {
    result.status = ZipReadStatus::NotEncrypted;
    return result;
  }
  if (!(st.valid & ZIP_STAT_SIZE) || (expectedSize && st.size != *expectedSize) ||
      st.size > std::uint64_t(std::numeric_limits<int>::max())) {
    result.status = ZipReadStatus::WrongSize;
    return result;
  }
  // Set ahead, so that every failure from here on, a short read included, is reported with this
  // status.
  result.status = ZipReadStatus::WrongPassword;
  zip_file_t* f = zip_fopen_index_encrypted(za.get(), 0, 0, password.constData());
  if (!f) return result;
  QByteArray data(qsizetype(st.size), Qt::Uninitialized);
  zip_int64_t total = 0;
  while (total < zip_int64_t(st.size)) {
    // zip_fread may deliver less than asked for, so it is called until the full size is reached.
    const zip_int64_t n = zip_fread(f, data.data() + total, st.size - zip_uint64_t(total));
    if (n <= 0) break;
    total += n;
  }
  // One more read past the end makes the CRC check run even for an exact-size loop.
  char probe;
  const bool atEnd = total == zip_int64_t(st.size) && zip_fread(f, &probe, 1) == 0;
  const bool closed = zip_fclose(f) == 0;
  if (!atEnd || !closed) return result;
  result.status = ZipReadStatus::Ok;
  result.data = std::move(data);
  return result;
}
