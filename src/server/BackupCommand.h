#pragma once
// "K7Tool /BACKUP IPv4Addr[:Port[.ComPort]] <FileName>": reads a whole controller through a
// K7Tool server (this PC's or another's, through the process's client object) and writes it
// to a file: by the name's extension (any case) ".csv", ".txt", ".htm"/".html" give a UTF-16LE
// listing of the device data and every part in use, anything else a backup archive. Both are
// written to a temporary file that replaces the target only when complete.
//
// Result: 0 when the file was written, else the string id of the failure text:
//   63057 "Backup failed:\nInternal Error"               the image could not be handed on, or
//                                                        a listing was asked for in a process
//                                                        without a GUI application object
//   63058 "Backup failed:\nFile write error"             the file could not be written
//   63059 "Usage: K7Tool /BACKUP IPv4Addr[:Port[.ComPort]] <FileName>"
//                                                        the address or file name is not usable
//   63060 "Backup failed:\nNo K7 found at given address" no port, no device, or a network
//                                                        interface (kind 4) on it
//   63061 "Backup failed:\nRead from K7 failed."         a block (the status block included)
//                                                        could not be read
//   64599 "Backup failed:\nThe K7Tool server at the given address is in use by %s.\n..."
//                                                        another client (a running GUI) holds
//                                                        the server; *text names it
#include "devicecomm/DeviceImage.h"

#include <QString>

#include <cstdint>
#include <functional>
#include <span>

constexpr uint32_t kMsgBackupUsage = 63059;
constexpr uint32_t kMsgBackupNoK7 = 63060;
constexpr uint32_t kMsgBackupReadFailed = 63061;
constexpr uint32_t kMsgBackupServerHeld = 64599;
constexpr uint16_t kBackupDefaultPort = 5551;

struct BackupAddress {
  uint32_t address = 0;  // IPv4, network byte order
  uint16_t port = kBackupDefaultPort;
  uint32_t com = 1;
};

// Splits "IPv4Addr[:Port[.ComPort]]": the server address before the first ":", the port up to
// the last "." after it, the COM number after that "."; defaults port 5551 and COM1. False for
// anything that is not a dotted IPv4 address, a port 1-65535 and a COM number 1-99.
bool ParseBackupAddress(const QString& text, BackupAddress* out);

// `text` (optional) receives the finished failure message when the failure names something.
uint32_t BackupCommand(const QString& address, const QString& fileName, QString* text = nullptr);
// The same, ended early (63061, nothing written) when `cancelled` answers true between two
// block reads: a server that shuts down does not wait for a whole controller.
uint32_t BackupCommand(const QString& address, const QString& fileName, QString* text,
                       const std::function<bool()>& cancelled);

enum class BackupOutput { Archive, Csv, Text, Html };
BackupOutput BackupOutputFor(const QString& fileName);

// The listing of a read image, without the byte-order mark: the device table, then for every
// part in use of programs 0-15 (16 when status byte 150 bit 1 is set, else 1) and groups 0 up
// to status byte 118 (at most 3) its title and table. Titles follow the "K7UseGroups" setting
// of the part environment. Needs a GUI application object (the tables are laid out with fonts).
QString MakeBackupListing(BackupOutput output, std::span<const uint8_t, DeviceImage::kSize> image);

// Writes FF FE and the listing as UTF-16LE to a temporary file in the target's folder and
// renames it over `fileName`. 0, or kMsgBackupFileWriteError (the target is then untouched).
uint32_t WriteBackupListing(const QString& fileName, BackupOutput output,
                            std::span<const uint8_t, DeviceImage::kSize> image);
