#pragma once
// SerialLine over a termios device (a real port or a pty).
//  - exclusive use: TIOCEXCL keeps other programs out (except root), and an flock on the
//    device keeps out every other SerialLine, root included; both are checked before the
//    line settings are touched, so a failed second open leaves the port as it was;
//  - raw 8N2 at the kind's speed, poll() for every deadline;
//  - low latency asked of the driver while open (USB-serial adapters otherwise hold short
//    answers back for their latency timer);
//  - a line without modem control (a pty) reports CTS and DSR as up: it is always ready,
//    as a three-wire cable with looped handshake lines would be.
#include "platform/SerialLine.h"

namespace k7 {

class CTermiosSerialLine final : public SerialLine {
 public:
  static std::unique_ptr<SerialLine> Open(const QString& path, SerialOpenError* error);
  ~CTermiosSerialLine() override;

  QString Path() const override { return m_path; }
  bool IsOpen() const override { return m_fd >= 0; }
  void Close() override;
  bool Configure(const SerialSettings& settings) override;
  SerialSettings Settings() const override { return m_settings; }
  int Write(const std::uint8_t* data, int n, int timeoutMs) override;
  int Read(std::uint8_t* data, int n, int totalTimeoutMs, int intervalMs) override;
  int BytesAvailable() override;
  void Purge(bool in, bool out) override;
  bool Drain(int timeoutMs) override;
  bool SetDtr(bool on) override;
  bool SetRts(bool on) override;
  bool Cts() override;
  bool Dsr() override;
  bool WaitForModemLine(bool dsr, bool state, int timeoutMs) override;
  bool ModemTransitions(unsigned* cts, unsigned* dsr) override;
  bool WaitForEvent(int timeoutMs) override;

  int Descriptor() const { return m_fd; }

 private:
  CTermiosSerialLine(QString path, int fd) : m_path(std::move(path)), m_fd(fd) {}
  bool SetModemBit(int bit, bool on);
  // Modem status bits (TIOCM_*); lines without modem control report CTS and DSR up.
  int ModemBits();

  QString m_path;
  int m_fd = -1;
  bool m_hasModemLines = true;
  bool m_lowLatencySet = false;  // this line set ASYNC_LOW_LATENCY and clears it on close
  SerialSettings m_settings;
};

}  // namespace k7
