#pragma once
// Windows-1252 ("ANSI") conversion for the 8-bit texts of records, files and serial lines.
// Bytes 0x00-0x7F and 0xA0-0xFF map to the same code points; 0x80-0x9F follow the code
// page's table, and its five unassigned bytes (0x81 0x8D 0x8F 0x90 0x9D) map to the C1
// control characters of the same value, so every byte string survives a round trip.
#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <QStringView>

QString FromCp1252(QByteArrayView bytes);

// Characters the code page cannot hold become '?'.
QByteArray ToCp1252(QStringView text);

// One character each way; ToCp1252Char answers '?' for an unmappable character.
char16_t Cp1252ToUnicode(unsigned char byte);
char ToCp1252Char(char16_t ch);
