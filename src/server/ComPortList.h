#pragma once
// COM numbers and the serial devices of this PC. COM numbers stay the identity of a port (in
// packets, cache names and settings); the server maps COM n to a device path through its
// settings file, section "ComPorts" ("COM5=/dev/ttyUSB0"). Without an entry COM1-32 are
// /dev/ttyS0-31, COM33-64 /dev/ttyUSB0-31 and COM65-99 /dev/ttyACM0-34.
//
// ComPortFlags (the answer of the port-list request): one byte per index 0..99, index 0
// always 3; per port 0x02 the port exists, 0x01 it is usable (a real serial port, a USB or
// ACM serial device, or a port the server has in use), 0x04 live logging runs on it.
#include <QString>

#include <array>
#include <cstdint>

constexpr uint8_t kComPortExists = 0x02;
constexpr uint8_t kComPortUsable = 0x01;
constexpr uint8_t kComPortLogging = 0x04;

using ComPortFlags = std::array<uint8_t, 100>;

class CComPortList {
 public:
  // The device path of COM `com` (1-99): the "ComPorts" setting of the application's current
  // settings file, else the default. "" for a number outside 1-99.
  static QString DevicePath(unsigned com);
  static QString DefaultDevicePath(unsigned com);

  // State of the device at `path`, without opening it (opening a serial port raises its
  // modem lines, which a controller may take as a request): 0, or kComPortExists with
  // kComPortUsable for a serial device that is really there.
  static uint8_t ProbeDevice(const QString& path, const QString& sysfsRoot = QStringLiteral("/sys"));

  // Which USB-serial adapters start detection with kind 7: settings "ComPorts"/"AdapterDrivers"
  // (kernel driver names), "ComPorts"/"AdapterUsbIds" ("vid:pid" in hex) and
  // "ComPorts"/"AdapterPorts" (COM names such as "COM5", for an adapter behind a port server
  // or a pty, which show no USB device), each a list separated by commas or blanks, handed to
  // K7_COM. Read when the server object starts.
  static void LoadAdapterMatch(const QString& sysfsRoot = QStringLiteral("/sys"));

  // Index 0 = 3, every COM number probed on its mapped path.
  static ComPortFlags Probe(const QString& sysfsRoot = QStringLiteral("/sys"));
};

// The tune by which a user finds the PC a server runs on: 880 Hz, 1760 Hz, 1760 Hz, 880 Hz,
// 100 ms each, 55 ms apart, on the PC speaker through its input event device (an input
// device that reports tone sounds). Without one the request is only logged. Returns whether a
// speaker was found.
bool PlayServerBeep();
