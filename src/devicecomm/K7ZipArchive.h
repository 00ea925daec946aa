#pragma once
// Single-entry ZIP archives with the traditional PKWARE password encryption, as the parameter
// cache and the backup archives use them. The encryption is obfuscation, not security: it
// keeps the files what other installations and the controllers' tools expect.
#include <QByteArray>
#include <QString>

#include <cstdint>
#include <optional>
#include <span>

// Writes an archive holding one entry, deflated at level 9 and encrypted with password, to
// "<path>.tmp" and renames it over path, so readers see the old file or the new one, never a
// torn one. Missing parent folders are created. False on any archive or file error (the old
// file is then untouched and no temporary file is left behind).
bool WriteEncryptedZip(const QString& path, const QString& entryName,
                       std::span<const std::uint8_t> data, const QByteArray& password);

enum class ZipReadStatus {
  Ok,
  NoArchive,      // missing file, unreadable, or not a ZIP archive
  NoEntry,        // the archive holds no entry
  NotEncrypted,   // the first entry is stored without encryption
  WrongSize,      // the first entry's size is not the expected one
  WrongPassword,  // the password does not decrypt the entry (check byte, inflate or CRC)
};

struct ZipEntryData {
  ZipReadStatus status = ZipReadStatus::NoArchive;
  QString name;     // name of the first entry (when the archive had one)
  QByteArray data;  // its decrypted bytes when status is Ok
};

// Reads the first entry of the archive at path. It must be encrypted and, when expectedSize is
// given, exactly that many bytes long.
ZipEntryData ReadEncryptedZipEntry(const QString& path, const QByteArray& password,
                                   std::optional<std::uint64_t> expectedSize = std::nullopt);
