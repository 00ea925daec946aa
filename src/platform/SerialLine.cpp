/*
 * Picks the implementation behind each opened line: a process-wide opener, replaceable at run time
 * and guarded by a mutex, is asked first, and the termios line gets the path when that opener
 * yields neither a line nor an error.
 */
#include "platform/SerialLine.h"

#include "platform/SerialLineTermios.h"

#include <mutex>

namespace k7 {
namespace {

std::mutex g_openerMutex;
SerialLineOpener g_opener;

}  // namespace

SerialLine::~SerialLine() = default;

void SetSerialLineOpener(SerialLineOpener opener) {
  std::lock_guard<std::mutex> guard(g_openerMutex);
  g_opener = std::move(opener);
}

std::unique_ptr<SerialLine> OpenSerialLine(const QString& path, SerialOpenError* error) {
  SerialOpenError dummy = SerialOpenError::None;
  SerialOpenError& err = error ? *error : dummy;
  err = SerialOpenError::None;
  SerialLineOpener opener;
  {
    // Copying the opener lets it run outside the lock, so it may itself open a line or replace the
    // opener without deadlocking.
    std::lock_guard<std::mutex> guard(g_openerMutex);
    opener = g_opener;
  }
  if (opener) {
    std::unique_ptr<SerialLine> line = opener(path, &err);
    if (line || err != SerialOpenError::None) return line;
  }
  return CTermiosSerialLine::Open(path, &err);
}

QString DefaultComDevicePath(unsigned comNumber) {
  if (comNumber >= 1 && comNumber <= 32) return QStringLiteral("/dev/ttyS%1").arg(comNumber - 1);
  if (comNumber >= 33 && comNumber <= 64)
    return QStringLiteral("/dev/ttyUSB%1").arg(comNumber - 33);
  if (comNumber >= 65 && comNumber <= 99)
    return QStringLiteral("/dev/ttyACM%1").arg(comNumber - 65);
  return {};
}

}  // namespace k7
