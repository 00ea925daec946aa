/*
 * Sorts result codes into coarse kinds and gives each code a readable text. The program shares one
 * text table, created on first use with the English texts. A reload replaces its entries and
 * lookups read them under the same mutex, so a lookup never sees a half-replaced table.
 */
#include "devicecomm/ComResult.h"

#include "core/K7Strings.h"

#include <mutex>

namespace {

// The built-in texts; 12, 17 and 20 differ from the English string table.
const char* const kBuiltIn[kComResultCount] = {
    "No Error",
    "Time Out",
    "Windoze bug's: WaitCommEvent() failed",
    "Write to COM port failed",
    "Read from COM port failed",
    "Internal Buffer overflow",
    "Invalid data block checksum",
    "COM port not successfully initialized yet",
    "The device on the COM port is no K7 AMP",
    "The Instruction is not supported",
    "Invalid K7 return value",
    "softWELD requires a K7 with Firmware 6.52 or higher",
    "Battery low Error",
    "COM Port Time Out",
    "The Part just loaded is not valid",
    "The device on the COM port is no K7 Booster",
    "The K7 is not powered on",
    "The K7p part contains no material data",
    "K7 Transactions cannot be done while Continuous measurement is in progress",
    "The K7 Booster is not compatible with K7Tool! Contact your Dealer!",
    "K7 Tool has been disconnected",
    "Transaction aborted because logging is in progress",
    "The Material requires a K7p with firmware version 6.22 or higher",
};

std::mutex g_mutex;
// Does not lock: callers take g_mutex first and hold it while they use the reference.
CComResultTexts& Table() {
  static CComResultTexts table;
  return table;
}

}  // namespace

ComResultKind ComResultKindOf(unsigned code) {
  switch (static_cast<ComResult>(code)) {
    case ComResult::NoError: return ComResultKind::None;
    case ComResult::NoK7Amp:
    case ComResult::NotSupported:
    case ComResult::FirmwareTooOld:
    case ComResult::BatteryLow:
    case ComResult::PartNotValid:
    case ComResult::NoBooster:
    case ComResult::NotPoweredOn:
    case ComResult::NoMaterialData:
    case ComResult::MeasuringInProgress:
    case ComResult::BoosterIncompatible:
    case ComResult::LoggingInProgress:
    case ComResult::MaterialNeedsFirmware: return ComResultKind::DeviceRefused;
    case ComResult::TimeOut:
    case ComResult::BadChecksum:
    case ComResult::InvalidReturn: return ComResultKind::ProtocolFault;
    // Takes codes 2 to 5, 7, 13 and 20, and unknown ones such as 23. PortTimeOut (13) lands here,
    // while TimeOut (1) is a protocol fault.
    default: return ComResultKind::Transport;
  }
}

// Fills all 23 slots up front, because Reload and Text index the list without checking its size.
CComResultTexts::CComResultTexts() {
  for (unsigned i = 0; i < kComResultCount; ++i) m_texts << BuiltInText(i);
}

QString CComResultTexts::BuiltInText(unsigned code) {
  return code < kComResultCount ? QString::fromLatin1(kBuiltIn[code]) : QString();
}

void CComResultTexts::Reload(const QString& text62020) {
  const QStringList parts = text62020.split(QLatin1Char('\n'));
  for (unsigned i = 0; i < kComResultCount; ++i) {
    // Line i belongs to code i. With 12 filled lines, codes 0 to 11 take them and 12 to 22 return
    // to English, so nothing of the previous language remains; lines past the 23rd are ignored.
    const QString t = i < unsigned(parts.size()) ? parts[int(i)] : QString();
    m_texts[int(i)] = t.isEmpty() ? BuiltInText(i) : t;
  }
}

QString CComResultTexts::Text(unsigned code) const {
  return code < kComResultCount ? m_texts[int(code)] : QString();
}

QString ComResultText(unsigned code) {
  std::lock_guard<std::mutex> guard(g_mutex);
  return Table().Text(code);
}

void ReloadComResultTexts() {
  // Loaded before locking, so lookups wait only for the table update.
  const QString text = LoadK7String(kComResultStringId);
  std::lock_guard<std::mutex> guard(g_mutex);
  Table().Reload(text);
}
