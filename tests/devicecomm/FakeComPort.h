#pragma once
// A port for the channel tests that need no line: blocks are kept in a map by device address,
// bank byte and block type; every operation is recorded; a gate can hold the worker inside
// an operation so that a test can queue behind a running task; failures can be scripted.
#include "devicecomm/IComChannelPort.h"

#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

class CFakeComPort : public IComChannelPort {
 public:
  struct Op {
    bool write;
    std::uint64_t address;  // without the time-out bits
    std::uint32_t timeout;
  };

  int InitCom(int kind) override {
    Pass("init");
    m_lastResult = 0;
    return kind ? kind : 5;
  }
  void CloseCom() override {
    std::lock_guard l(m_mutex);
    ++closes;
  }
  bool ReadK7Block(std::uint64_t address, std::uint8_t high, std::uint8_t* buffer) override {
    return Transfer(false, address, high, buffer);
  }
  bool WriteK7Block(std::uint64_t address, std::uint8_t high, const std::uint8_t* data) override {
    return Transfer(true, address, high, const_cast<std::uint8_t*>(data));
  }
  std::uint8_t GetK7State(std::uint64_t, std::uint8_t, std::uint8_t* state14) override {
    std::memset(state14, 0, 14);
    state14[0] = 12;
    return 1;
  }
  bool GetStatusBlock(std::uint8_t, std::uint8_t, std::uint8_t* buffer) override {
    std::lock_guard l(m_mutex);
    if (buffer) std::memcpy(buffer, m_status.data(), 256);
    return true;
  }
  bool StartLogPolling(std::uint32_t) override { return false; }
  bool StopLogPolling() override { return false; }
  bool PollSeamBlock(std::span<std::uint8_t>) override { return false; }
  bool GetLogDeviceName(std::span<char, 32>) override { return false; }
  QByteArray GetCurrentSeamBlock() override { return {}; }
  std::uint32_t LastResult() const override { return m_lastResult; }
  int ProtocolKind() const override { return kind; }
  const std::array<std::uint8_t, 256>& StatusBlock() const override { return m_status; }

  // The next `count` transfers fail with `result`.
  void FailNext(int count, std::uint32_t result) {
    std::lock_guard l(m_mutex);
    for (int i = 0; i < count; ++i) m_failures.push_back(result);
  }
  // While closed, every operation waits at the gate (after counting itself as arrived).
  void CloseGate() {
    std::lock_guard l(m_mutex);
    m_gateOpen = false;
  }
  void OpenGate() {
    std::lock_guard l(m_mutex);
    m_gateOpen = true;
    m_cv.notify_all();
  }
  // Waits until `n` operations have reached the port.
  void WaitArrived(int n) {
    std::unique_lock l(m_mutex);
    m_cv.wait(l, [&] { return m_arrived >= n; });
  }
  std::vector<Op> Ops() {
    std::lock_guard l(m_mutex);
    return m_ops;
  }
  std::array<std::uint8_t, 256>& Block(std::uint64_t key) { return m_blocks[key]; }
  static std::uint64_t Key(std::uint64_t address) { return address & 0x7FFFFFFFFFull; }

  int kind = 5;
  int closes = 0;
  int failFrom = -1;  // every transfer from this one on fails with result 1 (set before use)

 private:
  void Pass(const char*) {
    std::unique_lock l(m_mutex);
    ++m_arrived;
    m_cv.notify_all();
    m_cv.wait(l, [&] { return m_gateOpen; });
  }
  bool Transfer(bool write, std::uint64_t address, std::uint8_t high, std::uint8_t* data) {
    Pass("transfer");
    std::lock_guard l(m_mutex);
    m_ops.push_back({write, address & 0xFFFFFFFFFFull, std::uint32_t(address >> 40) | std::uint32_t(high) << 24});
    if (failFrom >= 0 && int(m_ops.size()) > failFrom) {
      m_lastResult = 1;
      return false;
    }
    if (!m_failures.empty()) {
      m_lastResult = m_failures.front();
      m_failures.pop_front();
      return false;
    }
    m_lastResult = 0;
    auto& b = m_blocks[Key(address)];
    if ((address >> 32 & 0x7F) == 0x18) {
      if (write) std::memcpy(m_status.data(), data, 256);
      else std::memcpy(data, m_status.data(), 256);
      return true;
    }
    if (write) std::memcpy(b.data(), data, 256);
    else std::memcpy(data, b.data(), 256);
    return true;
  }

  std::mutex m_mutex;
  std::condition_variable m_cv;
  bool m_gateOpen = true;
  int m_arrived = 0;
  std::uint32_t m_lastResult = 0;
  std::deque<std::uint32_t> m_failures;
  std::vector<Op> m_ops;
  std::map<std::uint64_t, std::array<std::uint8_t, 256>> m_blocks;
  std::array<std::uint8_t, 256> m_status{};
};
