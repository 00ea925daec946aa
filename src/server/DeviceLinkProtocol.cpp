/*
 * Decides which frames of a device link go out, which incoming ones are kept and in what order
 * they are handed on. Queue numbers a frame and puts it on the pending list; Due sends from there
 * until Receive sees an acknowledgement or the transmissions run out. Receive only files incoming
 * frames; TakeReady later releases them and moves m_expected, from which the acknowledgement in
 * outgoing frames is derived. There is no locking here, so calls on one object must not overlap.
 */
#include "server/DeviceLinkProtocol.h"

#include "server/DeviceFrame.h"

#include <algorithm>

namespace {

uint8_t U8(const QByteArray& f, int i) { return uint8_t(f[i]); }
bool IsSequencedFrame(const QByteArray& f) { return U8(f, 0) != kDeviceUnsequenced; }

}  // namespace

CDeviceLinkProtocol::CDeviceLinkProtocol(bool opener, const DeviceLinkTiming& timing, int64_t now)
    : m_opener(opener), m_timing(timing), m_keepAliveAt(now + timing.keepAliveMs) {}

bool CDeviceLinkProtocol::Queue(QByteArray frame, uint8_t answerSlot, uint32_t packetSlot,
                                uint16_t requester, int64_t now) {
  if (frame.size() < kDevShortSize || int(m_pending.size()) >= kMaxPending) return false;
  const uint8_t op = U8(frame, 3);
  if (IsSequencedDeviceOp(op)) {
    frame[0] = char(m_nextSend);
    m_nextSend = uint8_t((m_nextSend + 1) & 63);
  } else {
    frame[0] = char(kDeviceUnsequenced);
  }
  if (m_opener) {
    frame[2] = char(m_nextSlot | kDeviceRequestBit);
    // Slots run from 1 to 127 and then start at 1 again; a pairing still held by the reused slot
    // is overwritten.
    m_slots[m_nextSlot] = SlotInfo{packetSlot, requester, true};
    m_nextSlot = m_nextSlot >= 127 ? 1 : uint8_t(m_nextSlot + 1);
  } else {
    frame[2] = char(answerSlot & 0x7F);
  }
  // The backdated lastSent makes the frame due at once: with now 1000 and resendMs 300 it is 699,
  // and 1000 - 699 is no longer below 300.
  m_pending.push_back(Pending{std::move(frame), now - m_timing.resendMs - 1, 0});
  return true;
}

bool CDeviceLinkProtocol::Receive(QByteArray frame) {
  if (frame.size() < kDevShortSize) return false;
  const uint8_t seq = U8(frame, 0), ack = U8(frame, 1), op = U8(frame, 3);
  if (seq != kDeviceUnsequenced && seq > 63) return false;
  // The acknowledgement covers the pending sequenced frames at or before it.
  if (ack <= 63 && (m_up || op == kDevOpenLink)) {
    // The distance is taken modulo 64, so it survives the wrap: ack 2 covers pending 62 (distance
    // 4) and 2 (distance 0), but not 3 (distance 63).
    std::erase_if(m_pending, [ack](const Pending& p) {
      return IsSequencedFrame(p.frame) && ((ack - U8(p.frame, 0)) & 63) < 32;
    });
  }
  if (op == kDevAck) return true;
  if (m_up && seq != kDeviceUnsequenced) {
    // A frame handled already is not kept (repeats must not crowd out the frames that are
    // still missing while this link's thread is busy); it only asks for a new acknowledgement.
    const int behind = (m_expected - seq) & 63;
    // With 5 expected, frame 3 is 2 behind and was handled; frame 7 gives 62, which means it lies
    // ahead and has to wait.
    if (behind >= 1 && behind <= 32) {
      m_repeatSeen = true;
      return true;
    }
  }
  if (int(m_received.size()) >= kMaxWaiting) return false;
  if (seq != kDeviceUnsequenced &&
      std::any_of(m_received.begin(), m_received.end(),
                  [seq](const QByteArray& f) { return U8(f, 0) == seq; }))
    return true;  // a repeat of a frame that already waits
  m_received.push_back(std::move(frame));
  return true;
}

void CDeviceLinkProtocol::StartInbound(uint8_t requestSequence) {
  m_up = true;
  // Acknowledgement() now yields the open request's own sequence, so the first frame sent also
  // acknowledges that request. A request numbered 63 makes 0 the expected one.
  m_expected = uint8_t((requestSequence + 1) & 63);
}

std::vector<QByteArray> CDeviceLinkProtocol::TakeReady(int64_t now) {
  std::vector<QByteArray> out;
  if (!m_up) {
    // Before the open-link answer nothing else counts.
    for (const QByteArray& f : m_received) {
      if (U8(f, 3) == kDevOpenLink && !IsDeviceRequestFrame(reinterpret_cast<const uint8_t*>(f.constData())) &&
          IsSequencedFrame(f)) {
        m_up = true;
        m_expected = uint8_t((U8(f, 0) + 1) & 63);
        out.push_back(f);
        m_keepAliveAt = now;  // acknowledge at once
        break;
      }
    }
    // Everything that arrived beside the open-link answer is dropped too; sequenced frames among
    // it come back through the peer's resending, as they were not acknowledged.
    m_received.clear();
    return out;
  }
  // Duplicates: a sequenced frame before the expected one was handled already.
  const size_t before = m_received.size();
  std::erase_if(m_received, [this](const QByteArray& f) {
    if (!IsSequencedFrame(f)) return false;
    const int d = (m_expected - U8(f, 0)) & 63;
    return d >= 1 && d <= 32;
  });
  if (m_received.size() != before || m_repeatSeen) ScheduleAck(now);
  m_repeatSeen = false;
  const bool waiting = std::any_of(m_received.begin(), m_received.end(), IsSequencedFrame);
  if (!waiting) {
    m_gapSince = -1;
  } else if (m_gapSince < 0) {
    m_gapSince = now;
  } else if (now - m_gapSince > GapLimitMs()) {
    // The missing frame will not come any more: go on from the nearest waiting one.
    int nearest = 64;
    for (const QByteArray& f : m_received)
      if (IsSequencedFrame(f)) nearest = std::min(nearest, (U8(f, 0) - m_expected) & 63);
    // With 5 expected and 8 and 9 waiting, the distances are 3 and 4, so 8 becomes expected and
    // the loop below releases both.
    m_expected = uint8_t((m_expected + nearest) & 63);
    m_gapSince = -1;
  }
  // Each release restarts the scan, because erase invalidates the iterator and the new expected
  // sequence may belong to a frame stored earlier. Unsequenced frames pass even while a gap is
  // open.
  for (bool took = true; took;) {
    took = false;
    for (auto it = m_received.begin(); it != m_received.end(); ++it) {
      const uint8_t seq = U8(*it, 0);
      if (seq != kDeviceUnsequenced && seq != m_expected) continue;
      if (seq != kDeviceUnsequenced) {
        m_expected = uint8_t((m_expected + 1) & 63);
        m_gapSince = -1;  // progress: a gap left behind it is a new one
        ScheduleAck(now);
      }
      out.push_back(std::move(*it));
      m_received.erase(it);
      took = true;
      break;
    }
  }
  // Frames still waiting after the pass wait for a new gap from now on.
  if (m_gapSince < 0 && std::any_of(m_received.begin(), m_received.end(), IsSequencedFrame)) m_gapSince = now;
  return out;
}

std::vector<QByteArray> CDeviceLinkProtocol::Due(int64_t now) {
  std::vector<QByteArray> out;
  for (auto it = m_pending.begin(); it != m_pending.end();) {
    if (now - it->lastSent < m_timing.resendMs) {
      ++it;
      continue;
    }
    // Filled in at every transmission, so a resent frame carries the current acknowledgement; the
    // checksum has to follow this change.
    it->frame[1] = char(Acknowledgement());
    SealDeviceFrame(it->frame);
    out.push_back(it->frame);
    it->lastSent = now;
    ++it->sends;
    m_keepAliveAt = now + m_timing.keepAliveMs;
    // At the default of 10 transmissions the frame leaves the list right after its tenth, without
    // waiting for an answer to it.
    const bool keep = (IsSequencedFrame(it->frame) || U8(it->frame, 3) == kDevDiscovery) &&
                      it->sends < m_timing.maxTransmissions;
    it = keep ? std::next(it) : m_pending.erase(it);
  }
  if (m_up && now >= m_keepAliveAt) {
    out.push_back(ControlFrame(kDevAck));
    m_keepAliveAt = now + m_timing.keepAliveMs;
  }
  return out;
}

std::vector<uint8_t> CDeviceLinkProtocol::TakePendingDiscoveries() {
  std::vector<uint8_t> slots;
  std::erase_if(m_pending, [&](const Pending& p) {
    if (U8(p.frame, 3) != kDevDiscovery) return false;
    slots.push_back(U8(p.frame, 2) & 0x7F);
    return true;
  });
  return slots;
}

void CDeviceLinkProtocol::ScheduleAck(int64_t now) {
  // The time only moves forward to an earlier moment, so a burst shares one acknowledgement:
  // frames at 1000 and 1050 are both answered at 1100 unless another frame goes out first.
  m_keepAliveAt = std::min(m_keepAliveAt, now + m_timing.ackDelayMs);
}

QByteArray CDeviceLinkProtocol::ControlFrame(uint8_t op) const {
  QByteArray f(kDevShortSize, 0);
  f[1] = char(Acknowledgement());
  f[2] = char(m_opener ? kDeviceRequestBit : 0);
  f[3] = char(op);
  SealDeviceFrame(f);
  return f;
}
