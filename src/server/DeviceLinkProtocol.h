#pragma once
// The reliability layer of a device link, without sockets or threads: 6-bit sequence numbers,
// cumulative acknowledgements carried in byte 1 of every frame, resending every 300 ms up to
// 10 times, 127 request slots that pair answers with requests, and the keep-alive. The caller
// passes "now" (ms on a steady clock) into every step, so the rules are tested without waiting.
//
// Invariants: at most kMaxPending frames wait to be sent or acknowledged, so every pending
// sequenced frame lies within 32 numbers before the next send sequence and an acknowledgement
// a covers exactly the frames s with (a - s) mod 64 < 32. Received frames that wait for a gap
// are kept only when they lie ahead of the expected sequence, once each, at most kMaxWaiting;
// repeats of handled frames are never kept, so they cannot crowd out the missing one. A gap
// is waited for only as long as the peer resends the missing frame (GapLimitMs); then it is
// given up and the waiting frames go on in order. So no frame waits into the peer's next
// round of sequence numbers, where a new frame would fill the gap and stale ones would pass.
#include <QByteArray>

#include <array>
#include <cstdint>
#include <deque>
#include <vector>

struct DeviceLinkTiming {
  int64_t resendMs = 300;          // a pending frame goes out again after this long
  int maxTransmissions = 10;       // then it is dropped; its requester times out
  int64_t keepAliveMs = 600000;    // an acknowledgement frame after this much quiet
  int64_t ackDelayMs = 100;        // an in-order or duplicate frame is acknowledged this soon
};

class CDeviceLinkProtocol {
 public:
  static constexpr int kMaxPending = 32;
  static constexpr int kMaxWaiting = 32;
  static constexpr int kSlots = 128;  // slots 1..127
  static constexpr uint16_t kMirrorRequester = 0xFFFE;

  struct SlotInfo {
    uint32_t packetSlot = 0;  // request slot of the packet the frame carries
    uint16_t requester = 0;   // client id; kMirrorRequester for the port mirror
    bool used = false;
  };

  CDeviceLinkProtocol(bool opener, const DeviceLinkTiming& timing, int64_t now);

  bool IsOpener() const { return m_opener; }
  bool IsUp() const { return m_up; }
  uint8_t NextSendSequence() const { return m_nextSend; }
  uint8_t ExpectedSequence() const { return m_expected; }
  // (expected - 1) mod 64: the last in-order sequence received.
  uint8_t Acknowledgement() const { return uint8_t((m_expected - 1) & 63); }
  int PendingCount() const { return int(m_pending.size()); }
  int WaitingCount() const { return int(m_received.size()); }
  const SlotInfo& Slot(uint8_t slot) const { return m_slots[slot & 0x7F]; }
  // An answer arrived: the slot pairs nothing any more (a repeat finds it unused).
  void ReleaseSlot(uint8_t slot) { m_slots[slot & 0x7F] = SlotInfo{}; }

  // Puts a frame on the pending list: sequence for sequenced ops, byte 2 = the next request
  // slot on a link this side opened (the slot remembers packetSlot and requester), else
  // answerSlot & 0x7F. False when kMaxPending frames already wait.
  bool Queue(QByteArray frame, uint8_t answerSlot, uint32_t packetSlot, uint16_t requester,
             int64_t now);
  // A checked frame from the peer. False when it was not kept (the waiting list is full).
  bool Receive(QByteArray frame);
  // Acknowledgements, duplicates, then the frames that are in order (unsequenced ones and the
  // expected sequence, repeatedly), oldest first. Open-link answers bring an outgoing link up.
  std::vector<QByteArray> TakeReady(int64_t now);
  // The frames to transmit now, acknowledgement and checksum filled in; frames that need no
  // acknowledgement and frames sent for the last time leave the pending list.
  std::vector<QByteArray> Due(int64_t now);
  // An inbound link starts up: expected = the unit's open request's sequence + 1.
  void StartInbound(uint8_t requestSequence);
  // How long frames wait for a missing one: the peer resends a frame for resendMs x
  // maxTransmissions, plus one resend interval for the last copy on its way.
  int64_t GapLimitMs() const { return m_timing.resendMs * (int64_t(m_timing.maxTransmissions) + 1); }
  // Discovery answers end every pending discovery request; their slots are returned.
  std::vector<uint8_t> TakePendingDiscoveries();
  // Acknowledge within ackDelayMs (a duplicate or an in-order frame was seen).
  void ScheduleAck(int64_t now);
  // 5-byte frames of this side: acknowledgement (op 3) and close (op 2).
  QByteArray ControlFrame(uint8_t op) const;

 private:
  struct Pending {
    QByteArray frame;
    int64_t lastSent;
    int sends = 0;
  };

  bool m_opener;
  bool m_up = false;
  DeviceLinkTiming m_timing;
  uint8_t m_nextSend = 0;
  uint8_t m_expected = 0;
  uint8_t m_nextSlot = 1;
  int64_t m_keepAliveAt;
  bool m_repeatSeen = false;  // a repeat arrived: acknowledge again
  std::deque<Pending> m_pending;
  std::deque<QByteArray> m_received;
  // When the oldest frame that waits for a gap was first seen by TakeReady (-1: none waits).
  int64_t m_gapSince = -1;
  std::array<SlotInfo, kSlots> m_slots{};
};
