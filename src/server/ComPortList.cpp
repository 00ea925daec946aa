#include "server/ComPortList.h"

#include "core/CK7ToolApp.h"
#include "devicecomm/K7_COM.h"
#include "platform/SerialLine.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QRegularExpression>

#include <chrono>
#include <thread>

#include <fcntl.h>
#include <linux/input.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

Q_LOGGING_CATEGORY(lcPorts, "server.ports")

QString CComPortList::DefaultDevicePath(unsigned com) { return k7::DefaultComDevicePath(com); }

void CComPortList::LoadAdapterMatch(const QString& sysfsRoot) {
  const auto list = [](const char* key) {
    return K7App()
        ->GetProfileString(QStringLiteral("ComPorts"), QLatin1String(key))
        .toLower()
        .split(QRegularExpression(QStringLiteral("[,\\s]+")), Qt::SkipEmptyParts);
  };
  CUsbAdapterMatch match;
  match.drivers = list("AdapterDrivers");
  match.vidPids = list("AdapterUsbIds");
  // "COM5, COM7" (or bare numbers): ports that are adapter ports whatever device they map to.
  for (QString name : list("AdapterPorts")) {
    if (name.startsWith(QLatin1String("com"))) name.remove(0, 3);
    bool ok = false;
    const unsigned com = name.toUInt(&ok);
    if (ok && com >= 1 && com <= 99) match.comNumbers << com;
  }
  match.sysfsRoot = sysfsRoot;
  K7_COM::SetUsbAdapterMatch(match);
}

QString CComPortList::DevicePath(unsigned com) {
  if (com < 1 || com > 99) return QString();
  const QString set = K7App()
                          ->GetProfileString(QStringLiteral("ComPorts"), QStringLiteral("COM%1").arg(com))
                          .trimmed();
  return set.isEmpty() ? DefaultDevicePath(com) : set;
}

uint8_t CComPortList::ProbeDevice(const QString& path, const QString& sysfsRoot) {
  if (path.isEmpty()) return 0;
  const QString real = QFileInfo(path).canonicalFilePath();
  if (real.isEmpty()) return 0;
  struct stat st {};
  if (::stat(QFile::encodeName(real).constData(), &st) != 0) return 0;
  if (!S_ISCHR(st.st_mode)) return kComPortExists;  // something, but no serial line
  const QString name = QFileInfo(real).fileName();
  if (name.startsWith(QLatin1String("ttyS"))) {
    // Every ttyS node exists; only those with a UART behind them have a non-zero type.
    QFile type(sysfsRoot + QStringLiteral("/class/tty/") + name + QStringLiteral("/type"));
    if (!type.open(QIODevice::ReadOnly)) return 0;
    return type.readAll().trimmed().toInt() != 0 ? kComPortExists | kComPortUsable : 0;
  }
  // USB and ACM serial devices exist only while plugged in; any other character device was
  // named in the settings on purpose (a pty of a simulator or a port server).
  return kComPortExists | kComPortUsable;
}

ComPortFlags CComPortList::Probe(const QString& sysfsRoot) {
  ComPortFlags flags{};
  flags[0] = 3;
  for (unsigned n = 1; n <= 99; ++n) flags[n] = ProbeDevice(DevicePath(n), sysfsRoot);
  return flags;
}

namespace {

// The first input event device that can sound tones (the PC speaker), -1 when none.
int OpenSpeaker() {
  const QDir dir(QStringLiteral("/dev/input"));
  for (const QString& name : dir.entryList({QStringLiteral("event*")}, QDir::System, QDir::Name)) {
    const int fd = ::open(QFile::encodeName(dir.filePath(name)).constData(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) continue;
    unsigned long evBits = 0, sndBits = 0;
    if (::ioctl(fd, EVIOCGBIT(0, sizeof evBits), &evBits) >= 0 && (evBits & (1ul << EV_SND)) &&
        ::ioctl(fd, EVIOCGBIT(EV_SND, sizeof sndBits), &sndBits) >= 0 && (sndBits & (1ul << SND_TONE)))
      return fd;
    ::close(fd);
  }
  return -1;
}

void Tone(int fd, int hz) {
  input_event ev{};
  ev.type = EV_SND;
  ev.code = SND_TONE;
  ev.value = hz;
  [[maybe_unused]] const ssize_t n = ::write(fd, &ev, sizeof ev);
}

}  // namespace

bool PlayServerBeep() {
  const int fd = OpenSpeaker();
  if (fd < 0) {
    qCInfo(lcPorts) << "beep requested; this PC has no speaker device";
    return false;
  }
  const int tune[] = {880, 1760, 1760, 880};
  for (size_t i = 0; i < std::size(tune); ++i) {
    Tone(fd, tune[i]);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    Tone(fd, 0);
    if (i + 1 < std::size(tune)) std::this_thread::sleep_for(std::chrono::milliseconds(55));
  }
  ::close(fd);
  return true;
}
