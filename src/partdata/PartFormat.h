#pragma once
// Display texts of the part model: numbers (always with a decimal point, whatever the process
// locale), 8-bit record texts, packed dates and times, firmware version texts and device
// titles, and the automatic part names.
#include "partdata/PartRecord.h"

#include <QByteArray>
#include <QString>

// 8-bit record texts (Windows-1252) to and from display strings.
QString RecordText(QByteArrayView bytes);
QByteArray RecordBytes(QStringView text);
// The bytes with trailing blanks (and NULs) removed.
QByteArray TrimRecordText(QByteArray bytes);

// "%d", "%.1f", "%.2f" with '.' as the decimal point in every locale.
QString FormatInt(int v);
QString FormatFixed(double v, int decimals);
// Reads a number typed into an editor: optional blanks, sign, digits with '.' as the decimal
// point, whatever the process locale. False for anything else.
bool ParseNumber(QStringView text, double* value);

// Packed date-time: year bits 31-20, month 19-16, day 15-11, hour 10-6, minute 5-0. Valid when
// non-zero with a day, a month 1-12 and a year from 1970; otherwise "??????".
bool IsPackedDateTimeValid(uint32_t v);
QString FormatPackedDate(uint32_t v);  // pattern of string 61283 ("%Y/%m/%d")
QString FormatPackedTime(uint32_t v);  // pattern of string 61282 ("%H:%M")
// The pattern (strftime conversions %Y %y %m %d %H %M %S %%) applied to a packed date-time.
QString FormatPackedDateTime(uint32_t v, const QString& pattern);

// Version numbers hold four decimal digits d1 d2 d3 d4 (1273 is 1.2.7.3).
// "d.d.d" optionally followed by ".d"; 0 when the text does not have that form.
int ParseVersionText(QByteArrayView text);
// "%d.%d.%d.%d" of the last four decimal digits of the number's low 16 bits.
QByteArray FormatVersionDigits(int number);
int NormalizeVersionNumber(int number);
// "unknown", "K7Tool <text>" for program versions (1000 and above), else "K7g %d.%02d".
QString FormatVersionText(QByteArrayView text);
QString FormatVersionNumber(int number);
// "<name>; <date>, <time>" and, with a version, "; <version text>".
QString FormatDeviceTitle(QByteArrayView name, uint32_t dateTime, QByteArrayView versionText);
QString FormatDeviceTitleByNumber(QByteArrayView name, uint32_t dateTime, int versionNumber);

// Works out the firmware version of an older controller from its two identification blocks
// (256 bytes each) and stores it as text in block2 at 236-245 and 246-255; answers the version
// number, 0 when a block is blank (first eight bytes all 0xFF or all 0).
int DetectFirmwareVersion(const uint8_t* block1, uint8_t* block2);

// Writes the three text lines of a part (process and control mode; material and diameter; gas
// and position). `useGroups` names the position by block, group and part, else by running
// number. False for records that are not parts.
bool AutoNamePart(PartRecord& record, int block, int group, int part, bool useGroups);
// The same with the application's group setting.
bool AutoNamePart(PartRecord& record, int block, int group, int part);
