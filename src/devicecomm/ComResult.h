#pragma once
// ComResult: the result byte (0-22) of every controller and link operation, and its text.
// The texts come from string 62020 of the active language (23 entries split at line feeds,
// in code order); before a language is loaded, and for entries the language text lacks, the
// built-in English texts serve.
#include <QString>
#include <QStringList>

#include <cstdint>

enum class ComResult : std::uint8_t {
  NoError = 0,
  TimeOut = 1,
  WaitFailed = 2,
  WriteFailed = 3,
  ReadFailed = 4,
  BufferOverflow = 5,
  BadChecksum = 6,
  NotInitialized = 7,
  NoK7Amp = 8,
  NotSupported = 9,
  InvalidReturn = 10,
  FirmwareTooOld = 11,
  BatteryLow = 12,
  PortTimeOut = 13,
  PartNotValid = 14,
  NoBooster = 15,
  NotPoweredOn = 16,
  NoMaterialData = 17,
  MeasuringInProgress = 18,
  BoosterIncompatible = 19,
  Disconnected = 20,
  LoggingInProgress = 21,
  MaterialNeedsFirmware = 22,
};

constexpr unsigned kComResultCount = 23;
constexpr unsigned kComResultStringId = 62020;

// What a code says went wrong: the device refused, the protocol failed, or the
// operating system / transport / program failed.
enum class ComResultKind { None, DeviceRefused, ProtocolFault, Transport };
ComResultKind ComResultKindOf(unsigned code);

// The table of the 23 texts. Starts with the built-in English texts; Reload fills it from
// a language's string 62020.
class CComResultTexts {
 public:
  CComResultTexts();
  // Replaces every entry that `text62020` holds (split at line feeds); entries it lacks
  // fall back to the built-in texts.
  void Reload(const QString& text62020);
  // Text of a code; "" for a code outside 0-22.
  QString Text(unsigned code) const;

  static QString BuiltInText(unsigned code);

 private:
  QStringList m_texts;
};

// The program's table: call ReloadComResultTexts when the language changes.
QString ComResultText(unsigned code);
void ReloadComResultTexts();
