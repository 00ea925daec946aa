#pragma once
// "K7Tool /BACKUP IPv4Addr[:Port[.ComPort]] <FileName>": reads a whole controller through a
// K7Tool server (this PC's or another's, through the process's client object) and writes it
// to a file as a backup archive.
//
// Result: 0 when the file was written, else the string id of the failure text:
//   63057 "Backup failed:\nInternal Error"               the image could not be handed on
//   63058 "Backup failed:\nFile write error"             the file could not be written
//   63059 "Usage: K7Tool /BACKUP IPv4Addr[:Port[.ComPort]] <FileName>"
//                                                        the address or file name is not usable
//   63060 "Backup failed:\nNo K7 found at given address" no port, no device, or a network
//                                                        interface (kind 4) on it
//   63061 "Backup failed:\nRead from K7 failed."         a block (the status block included)
//                                                        could not be read
#include <QString>

#include <cstdint>

constexpr uint32_t kMsgBackupUsage = 63059;
constexpr uint32_t kMsgBackupNoK7 = 63060;
constexpr uint32_t kMsgBackupReadFailed = 63061;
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

uint32_t BackupCommand(const QString& address, const QString& fileName);
