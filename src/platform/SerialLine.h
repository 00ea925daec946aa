#pragma once
// One serial line as the controller drivers see it: bytes in both directions with deadlines,
// the line settings of a protocol kind, and the modem lines DTR/RTS (ours) and CTS/DSR (the
// peer's). Two implementations: the termios one for real ports and ptys, and the in-process
// test line (SerialLineTest.h), which also carries modem-line changes, because a pty has none.
//
// Lines are opened through a factory so that tests can route a path to a test endpoint
// (SetSerialLineOpener); callers never care which implementation they hold.
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>

namespace k7 {

// Line settings. Every controller kind uses 8 data bits, no parity, 2 stop bits, raw mode.
struct SerialSettings {
  int baud = 9600;             // bits per second: 9600, 38400 or 115200
  bool ctsOutputFlow = false;  // transmit only while CTS is up
  bool rtsHandshake = false;   // RTS follows our readiness to receive (hardware flow control)
  bool dtr = false;            // DTR level after configuring
  bool rts = false;            // RTS level after configuring (ignored with rtsHandshake)
};

enum class SerialOpenError {
  None,
  NotFound,    // no such device
  Busy,        // another program (or another open of ours) uses the line
  NotSerial,   // the path is no serial line
  Failed,      // any other failure
};

class SerialLine {
 public:
  virtual ~SerialLine();

  virtual QString Path() const = 0;
  virtual bool IsOpen() const = 0;
  // Closes the line; further calls fail. Pending output that the driver holds is dropped.
  virtual void Close() = 0;

  virtual bool Configure(const SerialSettings& settings) = 0;
  virtual SerialSettings Settings() const = 0;

  // Writes up to n bytes within timeoutMs (flow control may hold them back). Returns the
  // number written (0..n) or -1 when the line failed or is closed.
  virtual int Write(const std::uint8_t* data, int n, int timeoutMs) = 0;
  // Reads up to n bytes. Returns when n bytes came, when totalTimeoutMs has passed since the
  // call, or, once a byte came and intervalMs > 0, when no further byte follows within
  // intervalMs. Returns the number read (0..n) or -1 when the line failed or is closed.
  virtual int Read(std::uint8_t* data, int n, int totalTimeoutMs, int intervalMs = 0) = 0;
  // Bytes received and not yet read.
  virtual int BytesAvailable() = 0;
  // Drops received (in) and unsent (out) bytes.
  virtual void Purge(bool in, bool out) = 0;
  // Waits up to timeoutMs until every written byte has left; true when it has.
  virtual bool Drain(int timeoutMs) = 0;

  virtual bool SetDtr(bool on) = 0;
  virtual bool SetRts(bool on) = 0;
  virtual bool Cts() = 0;  // the peer's readiness (its RTS on a crossed cable)
  virtual bool Dsr() = 0;  // the peer's DTR on a crossed cable
  // Waits until CTS (or DSR when dsr is set) has the wanted state; true when it has it, or
  // passed through it, within timeoutMs (a timeout of 0 only tests it).
  virtual bool WaitForModemLine(bool dsr, bool state, int timeoutMs) = 0;
  // Waits up to timeoutMs until received bytes are waiting or CTS or DSR changed; true then.
  virtual bool WaitForEvent(int timeoutMs) = 0;
  // Counts of CTS and DSR transitions since the line was opened (TIOCGICOUNT), so that a
  // pulse shorter than the caller's sampling is not missed. False when the line keeps none.
  virtual bool ModemTransitions(unsigned* cts, unsigned* dsr) = 0;
};

// Opens a serial line by path. On failure returns null and sets *error.
std::unique_ptr<SerialLine> OpenSerialLine(const QString& path, SerialOpenError* error = nullptr);

// Tests route paths to their own lines: the opener is asked first and returns null with
// error None to let the path through to the termios implementation. An empty function
// removes the opener.
using SerialLineOpener =
    std::function<std::unique_ptr<SerialLine>(const QString& path, SerialOpenError* error)>;
void SetSerialLineOpener(SerialLineOpener opener);

// Default device path of COM n (1-99) when the settings name none:
// COM1-32 /dev/ttyS0-31, COM33-64 /dev/ttyUSB0-31, COM65-99 /dev/ttyACM0-34; "" otherwise.
QString DefaultComDevicePath(unsigned comNumber);

// Time one byte takes on the wire at this speed with 8N2 framing (11 bits), in microseconds.
inline double SerialByteMicros(int baud) { return baud > 0 ? 11.0e6 / baud : 0.0; }

}  // namespace k7
