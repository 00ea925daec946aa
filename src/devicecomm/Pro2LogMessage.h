#pragma once
// Live-log records of a Rududori2 controller (Pro2LogMessage): packed, little-endian, the first
// byte the kind letter. They are the only form in which live data leaves the port driver; the
// server sends each one to the subscribed clients.
//
//   "a" alarm           13  1-4 flag word of the "F" telegram, 5-12 FILETIME of the event
//   "c" status          17  1-4 status code, 5-8 value, 9-16 FILETIME now
//   "l" seam event      13  1-4 event word of the "L" telegram, 5-12 FILETIME of the event
//   "m" measured value  17  1-8 the K7MESSWERT (telegram bytes 1-8), 9-16 FILETIME now
//   "n" device info     46  1-30 controller name (trailing blanks removed, zero-filled),
//                           31 zero, 32-33 firmware code + 500, 34-37 firmware version
//                           number, 38-45 FILETIME now
//   "t" program info   267  1 group, 2 part, 3-258 that block of the image, 259-266 FILETIME
// FILETIME: 100 ns units since 1601-01-01 UTC.
#include "devicecomm/ParamImage.h"

#include <QByteArray>

#include <cstdint>
#include <span>
#include <vector>

using Pro2LogMessage = QByteArray;

constexpr int kPro2AlarmLength = 13;
constexpr int kPro2StatusLength = 17;
constexpr int kPro2SeamLength = 13;
constexpr int kPro2MeasureLength = 17;
constexpr int kPro2DeviceInfoLength = 46;
constexpr int kPro2ProgramLength = 267;

// Status codes of "c" records.
enum Pro2Status : std::int32_t {
  kPro2Established = 5,     // logged on; value: ms since the last pushed telegram
  kPro2Cut = 6,             // not logged on
  kPro2Disturbed = 9,       // logged on but silent, or bytes without a logon
  kPro2SyncStarted = 10,
  kPro2Synchronising = 11,  // value: 1-4 header blocks, 5-99 percent of the parts, 100
  kPro2SyncFinished = 12,
  kPro2KeyLockOpen = 13,    // kind 5 with firmware 124 or newer: capability not reported
  kPro2NotSupported = 14,   // kind 5 with firmware 1-123
};

// Seam event codes ("l" byte 3) this code acts on.
constexpr std::uint8_t kSeamPartChanged = 7;  // also sent by the synchronisation per changed part

std::uint64_t FileTimeNow();
// FILETIME of a controller clock reading (seconds) given the logon's clock offset.
std::uint64_t FileTimeFromController(std::uint32_t controllerSeconds, std::int64_t clockOffset);

Pro2LogMessage MakePro2StatusRecord(std::int32_t code, std::int32_t value, std::uint64_t fileTime);
// kind 'a' or 'l'.
Pro2LogMessage MakePro2EventRecord(char kind, std::uint32_t word, std::uint64_t fileTime);
Pro2LogMessage MakePro2MeasureRecord(std::span<const std::uint8_t, 8> messwert,
                                     std::uint64_t fileTime);
// With withDevice false only the kind byte and the FILETIME are filled.
Pro2LogMessage MakePro2DeviceInfoRecord(const ParamImage& image, std::int32_t firmwareVersion,
                                        std::uint64_t fileTime, bool withDevice = true);
// The image holds banks 0-3 only: for a higher group the result is empty (no record).
Pro2LogMessage MakePro2ProgramRecord(const ParamImage& image, unsigned group, unsigned part,
                                     std::uint64_t fileTime);

// What the once-a-second "c" record reports about the link.
struct Pro2LinkState {
  bool loggedOn = false;
  unsigned kind = 0;              // protocol kind of the port (5 or 6 while logging runs)
  std::uint8_t firmwareCode = 0;  // status byte 183 of the image
  std::int64_t msSinceLastPush = 0;
  std::int64_t msSinceLastByte = 0;
};
// Code and value of the status record for that state.
std::pair<std::int32_t, std::int32_t> Pro2StatusFor(const Pro2LinkState& state);

// Turns one pushed telegram ("F", "L", "M" of 12 bytes, or a 265-byte "PRT2") into the records
// to queue, in order, and notes the current part and group in the image's status block (bytes 82
// and 115). Seam events 1 and 2 (program changed) add a "t" record before the "l" record; seam
// events 7, 6/41 and 5/2, some alarm telegrams and "PRT2" blocks give no record.
void HandlePro2PushedTelegram(std::span<const std::uint8_t> telegram, ParamImage& image,
                              std::int64_t clockOffset, std::uint64_t now,
                              std::vector<Pro2LogMessage>& records);
