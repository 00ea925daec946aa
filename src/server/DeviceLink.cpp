/*
 * Carries packets between the processes of this PC and network units as UDP frames, one
 * CDeviceLink per peer and direction, each link with its own thread. CDeviceLinks keeps the links
 * in three maps (being opened, opened from here, opened by a unit) and hands checked datagrams to
 * them; the link's thread turns frames into packets and queued packets into frames. An outgoing
 * link goes through BeginOpen, WaitUp and FinishOpen; an inbound one is built when a permitted
 * unit's open request arrives. The lock of CDeviceLinks may be held while a link's lock is taken,
 * but not the other way round. Stop joins the link's thread and is therefore called with no lock
 * held.
 */
#include "server/DeviceLink.h"

#include "core/ByteOrder.h"
#include "core/CK7ToolApp.h"
#include "server/DeviceFrame.h"
#include "server/K7ToolNet.h"
#include "server/NetSockets.h"
#include "server/RmteRecords.h"

#include <QLoggingCategory>
#include <QRegularExpression>
#include <QStringList>

#include <algorithm>
#include <cstring>

Q_LOGGING_CATEGORY(lcDeviceLink, "server.device")

namespace {

constexpr uint8_t kComResultRefused = 9;  // a log request the unit did not grant
constexpr uint32_t kReadTimeoutMs = 2000;
constexpr uint32_t kWriteTimeoutMs = 3000;
constexpr uint8_t kStateBlockType = 64;

const uint8_t* U(const QByteArray& a) { return reinterpret_cast<const uint8_t*>(a.constData()); }
// data() detaches an array that shares its bytes with another, so writing through this pointer
// leaves the array it was copied from unchanged.
uint8_t* W(QByteArray& a) { return reinterpret_cast<uint8_t*>(a.data()); }

QByteArray TrimmedText(const uint8_t* p, size_t n) {
  QByteArray t = FixedText(p, n);
  while (!t.isEmpty() && t.endsWith(' ')) t.chop(1);
  return t;
}

// PACKET_ID_COM itself is excluded, so the difference to it is at least 1 and the later com - 1
// cannot fall below port index 0.
bool IsComPacketId(uint16_t id) { return id > PACKET_ID_COM && id <= PACKET_ID_COM_LAST; }

// Bytes 8-15 of a port record: the block address as the frames give it (address bytes 1 and
// 2, bank, type) with the transfer time-out in bits 40-63.
void PutBlockAddress(uint8_t* r, uint8_t a1, uint8_t a2, uint8_t bank, uint8_t type, uint32_t timeoutMs) {
  // The first byte only tells whether the second address byte is in use; the frames do not carry
  // it, so it is worked out again here.
  r[0] = a2 != 0 ? 1 : 0;
  r[1] = a1;
  r[2] = a2;
  r[3] = bank;
  r[4] = type;
  // Three bytes, lowest first: 2000 ms is 0x0007D0 and is stored as D0 07 00.
  r[5] = uint8_t(timeoutMs);
  r[6] = uint8_t(timeoutMs >> 8);
  r[7] = uint8_t(timeoutMs >> 16);
}

// The frame of a block read or write record (RMTE_CMD_READK7BLOCK[1], _WRITEK7BLOCK[1]): op by
// command and port, size by direction, bytes 4-7 the address bytes 1 and 2, the bank (0xFF for
// the commands without one) and the block type.
QByteArray BlockFrame(const uint8_t* r, uint8_t port, bool request, bool* read) {
  // The record has the command in bytes 0-3 and the block address from byte 8 on, as
  // PutBlockAddress lays it out; bytes 9-12 below are therefore its a1, a2, bank and type. The
  // caller has to make sure the record is long enough.
  const uint32_t cmd = GetU32(r);
  *read = cmd == RMTE_CMD_READK7BLOCK || cmd == RMTE_CMD_READK7BLOCK1;
  const bool plain = cmd == RMTE_CMD_READK7BLOCK || cmd == RMTE_CMD_WRITEK7BLOCK;
  const int size = *read ? (request ? kDevReadRequestSize : kDevReadAnswerSize)
                         : (request ? kDevWriteRequestSize : kDevWriteAnswerSize);
  QByteArray f = NewDeviceFrame(uint8_t((*read ? kDevReadBlock : kDevWriteBlock) + port), size, request);
  W(f)[4] = r[9];
  W(f)[5] = r[10];
  // The frame has no field for the command variant, so 0xFF in the bank byte stands for it:
  // HandleAnswer and HandleRequest turn it back into the plain command with bank 0.
  W(f)[6] = plain ? 0xFF : r[11];
  W(f)[7] = r[12];
  return f;
}

// The last name field covers bytes 38-101, which leaves byte 102 of the 103-byte frame for the
// checksum.
ServerInfoBlock BlockFromDiscoveryAnswer(const uint8_t* f) {
  ServerInfoBlock b;
  b.version = DeviceVersionText(GetU16(f + 6));
  b.computerName = FixedText(f + 8, 30);
  b.holderName = FixedText(f + 38, 64);
  return b;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// One link

CDeviceLink::CDeviceLink(CDeviceLinks* owner, CNetSwitch* sw, bool opener, uint32_t peerAddress,
                         uint16_t peerPort, const DeviceLinkOptions& options)
    : m_owner(owner),
      m_switch(sw),
      m_opener(opener),
      m_peerAddress(peerAddress),
      m_peerPort(peerPort),
      m_options(options),
      m_protocol(opener, options.timing, NowMs()),
      m_mirror(this, options.imageTimeoutMs) {
  // All idle times count from construction. Starting at zero would make a new link look silent for
  // a very long time as soon as it is up.
  m_lastReceive = m_lastSend = m_lastAlive = NowMs();
}

// Joins the thread before the members it uses go away. An earlier Stop has already settled whether
// a close frame is sent, so passing false here does not take that back.
CDeviceLink::~CDeviceLink() { Stop(false); }

uint64_t CDeviceLink::Key() const { return CDeviceLinks::KeyOf(m_peerAddress, m_peerPort); }

// Queues the open request, which tells the unit the address and port under which it is reached
// from here. Must run before Start; the link counts as up only when HandleFrame gets the answer.
void CDeviceLink::InitDeviceOutgoing() {
  std::lock_guard l(m_lock);
  QByteArray f = NewDeviceFrame(kDevOpenLink, kDevOpenSize, true);
  PutU32(W(f) + 4, m_peerAddress);
  PutU16(W(f) + 8, m_peerPort);
  m_protocol.Queue(std::move(f), 0, 0, 0, NowMs());
}

// Prepares a link that a unit has opened. Bytes 4-9 of its request hold our address as the unit
// sees it, and its sequence number is where receiving starts. The link is up at once, without
// waiting for an acknowledgement, and the queued answer tells the unit its own address in the same
// way.
void CDeviceLink::InitDeviceInbound(const QByteArray& request) {
  std::lock_guard l(m_lock);
  m_localAddress = GetU32(U(request) + 4);
  m_localPort = GetU16(U(request) + 8);
  m_protocol.StartInbound(U(request)[0]);
  m_up = true;
  QByteArray f = NewDeviceFrame(kDevOpenLink, kDevOpenSize, false);
  PutU32(W(f) + 4, m_peerAddress);
  PutU16(W(f) + 8, m_peerPort);
  m_protocol.Queue(std::move(f), 0, 0, 0, NowMs());
}

void CDeviceLink::Start() {
  m_thread = std::thread([this] { Run(); });
}

// May be called repeatedly and from several places, but without the lock of CDeviceLinks: the
// thread being joined may need that lock in OnLinkEnded before it can finish.
void CDeviceLink::Stop(bool sendClose) {
  {
    std::lock_guard l(m_lock);
    // The first call decides about the close frame; later ones, such as that of the destructor,
    // must not change it.
    if (!m_stop) m_sendClose = sendClose;
    m_stop = true;
  }
  m_wake.notify_all();
  m_upWake.notify_all();
  // A thread cannot join itself, so a call on the link's own thread only sets the flag and leaves
  // the join to somebody else.
  if (m_thread.joinable() && m_thread.get_id() != std::this_thread::get_id()) m_thread.join();
}

// Called by the thread that receives datagrams, with a frame that has passed CheckDeviceFrame, so
// its head bytes can be read here. The frame is only stored; the link's own thread handles it on
// its next pass.
void CDeviceLink::DeliverDeviceFrame(QByteArray frame) {
  {
    std::lock_guard l(m_lock);
    if (m_stop) return;
    const uint8_t op = U(frame)[3];
    if (DeviceOpFamily(op) == kDevLogPush && !IsDeviceRequestFrame(U(frame))) {
      // Log pushes go past the protocol's queue, since the mirror decides on their acknowledgement
      // in Run. When the queue is full the push is dropped without one.
      if (m_pushes.size() < CDeviceLinkProtocol::kMaxWaiting) m_pushes.push_back(std::move(frame));
    } else if (!m_protocol.Receive(std::move(frame))) {
      return;
    }
    m_kick = true;
  }
  m_wake.notify_one();
}

// Returns false both for an ended link and for a full queue; RouteOutgoing asks HasEnded to tell
// the two apart.
bool CDeviceLink::Send(const IpcPacket& packet) {
  if (m_ended) return false;
  {
    // The packet queue has a lock of its own because Run holds m_lock for its whole pass. Code
    // that is called from that pass can thus still queue a packet here, and it skips the wake-up
    // below, which would need m_lock.
    std::lock_guard q(m_queueLock);
    if (m_sendQueue.size() >= kMaxQueuedPackets) return false;
    m_sendQueue.push_back(packet);
  }
  // The link's own thread picks it up on its next pass; any other thread wakes it.
  if (std::this_thread::get_id() != m_thread.get_id()) {
    {
      std::lock_guard l(m_lock);
      m_kick = true;
    }
    m_wake.notify_one();
  }
  return true;
}

// Waits until the link is up, stopped or ended, or until the deadline on the NowMs clock has
// passed. A deadline in the past does not block and just reports the present state.
bool CDeviceLink::WaitUp(int64_t deadlineMs) {
  std::unique_lock l(m_lock);
  while (!m_up && !m_stop && !m_ended) {
    const int64_t left = deadlineMs - NowMs();
    if (left <= 0) break;
    // Waits in slices of at most 50 ms and checks the flags after each one: with 120 ms left the
    // slices are about 50, 50 and 20 ms.
    m_upWake.wait_for(l, std::chrono::milliseconds(std::min<int64_t>(left, 50)));
  }
  return m_up && !m_ended;
}

// The link's thread. It holds m_lock except while it waits, so the handlers it calls use the
// link's state without locking. Within a pass the transmission comes last, so that frames queued
// by the handlers before it can go out without waiting for another tick.
void CDeviceLink::Run() {
  std::unique_lock l(m_lock);
  // A third of the resend time, kept within 1 to 100 ms: 150 ms gives a tick of 50 ms, 600 ms
  // would give 200 and is cut to 100. A kick or a stop ends the wait sooner.
  const int64_t tick = std::clamp<int64_t>(m_options.timing.resendMs / 3, 1, 100);
  bool silent = false;
  while (!m_stop) {
    m_wake.wait_for(l, std::chrono::milliseconds(tick), [this] { return m_stop || m_kick; });
    m_kick = false;
    if (m_stop) break;
    int64_t now = NowMs();

    // Packets of processes, as long as fewer than kMaxPending frames wait; the rest waits in
    // the bounded packet queue.
    while (m_protocol.PendingCount() < CDeviceLinkProtocol::kMaxPending) {
      IpcPacket p;
      {
        std::lock_guard q(m_queueLock);
        if (m_sendQueue.empty()) break;
        p = std::move(m_sendQueue.front());
        m_sendQueue.pop_front();
      }
      PacketToDeviceFrame(p, now);
    }
    while (!m_pushes.empty()) {
      const QByteArray push = std::move(m_pushes.front());
      m_pushes.pop_front();
      bool delivered = false;
      // The acknowledgement of a push is sent directly and once, not through the protocol's queue.
      // Only a push that the mirror reports as delivered counts as a sign of life from the unit.
      const QByteArray ack = m_mirror.OnPush(push, m_opener, now, &delivered);
      if (!ack.isEmpty()) {
        m_switch->SendDatagram(m_peerAddress, m_peerPort, ack);
        m_lastSend = now;
      }
      if (delivered) m_lastReceive = now;
    }
    for (const QByteArray& f : m_protocol.TakeReady(now)) HandleFrame(f, now);
    m_mirror.CheckTimeouts(now);

    // Handling the frames may have taken a while, so the idle times are measured against a fresh
    // clock reading.
    now = NowMs();
    const int64_t keepAlive = m_switch->KeepAliveMs();
    // Due when either direction has been idle for longer than the interval; traffic in one
    // direction alone does not hold it back. m_lastAlive limits it to one per interval, which
    // matters because the idle condition can stay true over many ticks.
    if (m_up && now - m_lastAlive > keepAlive &&
        (now - m_lastReceive > keepAlive || now - m_lastSend > keepAlive)) {
      m_lastAlive = now;
      m_protocol.Queue(NewDeviceFrame(kDevAlive, kDevShortSize, m_opener), 0, 0, 0, now);
    }
    Transmit(now);
    if (m_up && now - m_lastReceive > m_switch->SilenceLimitMs()) {
      silent = true;
      break;
    }
  }
  // The close frame is sent once, directly, as no thread is left to repeat it. A link whose
  // protocol never came up sends none.
  if ((silent || m_sendClose) && m_protocol.IsUp()) {
    m_switch->SendDatagram(m_peerAddress, m_peerPort, m_protocol.ControlFrame(kDevCloseLink));
  }
  m_ended = true;
  // OnLinkEnded takes the lock of CDeviceLinks, and BeginOpen takes a link's lock while holding
  // that one. Keeping m_lock here could therefore deadlock.
  l.unlock();
  m_upWake.notify_all();
  // Only a link that ends by itself has to report this. Whoever calls Stop has already taken the
  // link out of the maps or does so without its help.
  if (silent) m_owner->OnLinkEnded(this);
}

void CDeviceLink::Transmit(int64_t now) {
  for (const QByteArray& f : m_protocol.Due(now)) {
    m_switch->SendDatagram(m_peerAddress, m_peerPort, f);
    // Counts the protocol's frames only; push acknowledgements and the close frame are sent
    // elsewhere and do not show up in this number.
    ++m_transmissions;
    m_lastSend = now;
  }
}

SW_ADDR CDeviceLink::UnitAddress(uint16_t id) const { return SW_ADDR::Make(id, m_peerPort, m_peerAddress); }

// Queues a request on behalf of the mirror. The special requester value makes HandleAnswer give
// the answer to the mirror instead of sending it to a process. Takes no lock itself.
bool CDeviceLink::QueueMirrorFrame(QByteArray frame) {
  return m_protocol.Queue(std::move(frame), 0, 0, CDeviceLinkProtocol::kMirrorRequester, NowMs());
}

// Sends one log record to one process of this PC. The port is told by the packet id, so com 3
// arrives as PACKET_ID_PRO2LOG + 3, and the sender is the unit with id 0.
bool CDeviceLink::SendRecordTo(uint16_t client, int com, const Pro2LogMessage& record) {
  IpcPacket p;
  p.header.packetId = uint16_t(PACKET_ID_PRO2LOG + com);
  p.header.dst = SW_ADDR::Make(client, m_localPort, kThisPcAddress);
  p.header.src = UnitAddress(0);
  p.payload = record;
  p.header.payloadLength = uint32_t(record.size());
  return m_switch->SendToLocalClient(std::move(p));
}

QString CDeviceLink::CachePath(int com) const { return DeviceImageCachePath(m_peerAddress, m_peerPort, com); }

QByteArray CDeviceLink::HolderName() const { return m_switch->BuildServerInfo().computerName; }

// ---------------------------------------------------------------------------------------------
// Frames from the unit

void CDeviceLink::HandleFrame(const QByteArray& f, int64_t now) {
  const uint8_t op = U(f)[3];
  if (op == kDevOpenLink) {
    // Only the first answer to our own open request counts. A repeated one finds m_up set and
    // changes nothing, so the local address stays fixed for the life of the link.
    if (m_opener && !IsDeviceRequestFrame(U(f)) && !m_up) {
      m_localAddress = GetU32(U(f) + 4);
      m_localPort = GetU16(U(f) + 8);
      m_up = true;
      m_lastReceive = now;
      m_upWake.notify_all();
    }
    return;
  }
  if (IsDeviceRequestFrame(U(f)) == m_opener) return;  // wrong direction for this link
  if (m_opener)
    HandleAnswer(f, now);
  else
    HandleRequest(f, now);
}

// Brings a unit's answer back to whoever asked. The slot number in the frame leads to the
// requester and the slot of its original packet, from which the answer packet is addressed. The
// record built for each op has the layout the processes use for the same command, whatever kind of
// peer answers.
void CDeviceLink::HandleAnswer(const QByteArray& frame, int64_t now) {
  const uint8_t* f = U(frame);
  const uint8_t op = f[3], family = DeviceOpFamily(op);
  const int port = DevicePortOf(op), com = port + 1;
  if (op == kDevDiscovery) {
    // One answer serves every process whose discovery request is still pending on the link.
    const ServerInfo info{BlockFromDiscoveryAnswer(f), m_peerAddress, m_peerPort};
    for (uint8_t slot : m_protocol.TakePendingDiscoveries()) {
      const CDeviceLinkProtocol::SlotInfo s = m_protocol.Slot(slot);
      m_protocol.ReleaseSlot(slot);
      if (!s.used || s.requester == CDeviceLinkProtocol::kMirrorRequester) continue;
      IpcPacket p;
      p.header.packetId = PACKET_ID_GETINFO;
      p.header.dst = SW_ADDR::Make(s.requester, m_localPort, kThisPcAddress);
      p.header.src = UnitAddress(kNetServerId);
      p.header.requestSlot = s.packetSlot;
      p.payload = info.Encode();
      m_switch->SendToLocalClient(std::move(p));
    }
    m_lastReceive = now;
    return;
  }
  const uint8_t slot = f[2] & 0x7F;
  // A copy, so it stays valid after the slot is released. Releasing it at once also means that a
  // second answer with this number finds the slot unused and is ignored, unless a new request has
  // taken it.
  const CDeviceLinkProtocol::SlotInfo s = m_protocol.Slot(slot);
  if (!s.used) return;  // no request of ours is waiting on this slot
  m_protocol.ReleaseSlot(slot);
  if (s.requester == CDeviceLinkProtocol::kMirrorRequester) {
    if (family == kDevReadBlock) {
      m_lastReceive = now;
      m_mirror.HandleImageBlock(f, now);
      // While the mirror is still reading blocks, the port's log records stay where they are; they
      // are passed on once the port has left both reading states.
      const uint8_t state = m_mirror.PortRecord(port).state;
      if (state != CDevicePortMirror::kReading && state != CDevicePortMirror::kReadingOther)
        m_mirror.FlushPortLog(port, now);
    } else if (op == kDevHold) {
      m_mirror.OnHoldAnswer(f[4] != 0);
    }
    return;
  }
  IpcPacket p;
  IpcPacketHeader& h = p.header;
  h.dst = SW_ADDR::Make(s.requester, m_localPort, kThisPcAddress);
  h.src = UnitAddress(kNetServerId);
  h.requestSlot = s.packetSlot;
  h.packetId = uint16_t(PACKET_ID_COM + com);
  QByteArray& r = p.payload;
  switch (family) {
    case kDevHold:
      // A connect answer is not a COM packet, so the id set above is replaced. Bytes 138-141 take
      // the unit's result, the same place PacketToAnswerFrame reads it from.
      h.packetId = PACKET_ID_CONNECTCLIENT;
      r = QByteArray(qsizetype(kConnectClientRecordSize), 0);
      PutU32(W(r) + 128, 2);
      PutU32(W(r) + 132, m_peerAddress);
      PutU16(W(r) + 136, m_peerPort);
      PutU32(W(r) + 138, f[4]);
      break;
    case kDevPortList: {
      h.packetId = PACKET_ID_FILE;
      r = QByteArray(kGetComsSize, 0);
      PutU32(W(r), RMTE_CMD_GET_COMS);
      W(r)[4] = 3;
      // Two 16-bit masks become one byte per port, 3 for present plus 4 for logging. With present
      // = 0x0005 and logging = 0x0004, bytes 5, 6 and 7 of the record become 3, 0 and 7.
      const uint16_t present = GetU16(f + 4), logging = GetU16(f + 6);
      for (int i = 0; i < kDevicePorts; ++i) {
        uint8_t v = (present >> i) & 1 ? 3 : 0;
        if ((logging >> i) & 1) v |= 4;
        W(r)[5 + i] = v;
      }
      break;
    }
    case kDevInitCom:
      r = QByteArray(kInitComSize, 0);
      PutU32(W(r), RMTE_CMD_INIT_COM);
      PutU32(W(r) + 4, 255);
      // The COM number is given only when byte 4 of the answer is not zero; otherwise it is 0.
      PutU32(W(r) + 8, f[4] != 0 ? uint32_t(com) : 0);
      PutU32(W(r) + 12, f[4]);
      PutU32(W(r) + 20, f[5]);
      break;
    case kDevGetState:
      r = QByteArray(kGetK7StateSize, 0);
      PutU32(W(r), RMTE_CMD_GETK7STATE);
      PutU32(W(r) + 4, uint32_t(com));
      W(r)[17] = f[4];
      W(r)[18] = f[5];
      // The frame has only an error code, while the record wants a success flag as well: code 0
      // gives flag 1, any other code gives flag 0 and is stored behind it.
      W(r)[31] = f[6] == 0 ? 1 : 0;
      PutU32(W(r) + 32, f[6]);
      break;
    case kDevReadBlock:
    case kDevWriteBlock: {
      const bool read = family == kDevReadBlock;
      r = QByteArray(kRmteComRequestSize, 0);
      const bool plain = f[6] == 0xFF;
      PutU32(W(r), read ? (plain ? RMTE_CMD_READK7BLOCK : RMTE_CMD_READK7BLOCK1)
                        : (plain ? RMTE_CMD_WRITEK7BLOCK : RMTE_CMD_WRITEK7BLOCK1));
      PutU32(W(r) + 4, uint32_t(com));
      PutBlockAddress(W(r) + 8, f[4], f[5], plain ? 0 : f[6], f[7], read ? kReadTimeoutMs : kWriteTimeoutMs);
      // The result follows the data. A read answer has 256 data bytes at 8-263 and the result at
      // 264; a write answer has no data, so its result is at 8.
      const uint8_t result = read ? f[264] : f[8];
      if (read) std::memcpy(W(r) + 17, f + 8, 256);
      W(r)[273] = result == 0 ? 1 : 0;
      PutU32(W(r) + 274, result);
      break;
    }
    case kDevAddLog: {
      // The subscription is entered in the mirror first, then the answer is sent, then the held
      // records are flushed, so that the answer goes out ahead of them. The packet is moved away
      // here, hence the return instead of the common ending.
      const bool added = m_mirror.OnSubscribed(port, s.requester, f);
      r = QByteArray(kPro2LogSubscribeSize, 0);
      PutU32(W(r), RMTE_CMD_ADDPRO2LOG);
      PutU32(W(r) + 4, uint32_t(com));
      PutU32(W(r) + 8, added ? 1 : 0);
      PutU32(W(r) + 12, added ? 0 : kComResultRefused);
      m_switch->SendToLocalClient(std::move(p));
      m_mirror.FlushPortLog(port, now);
      m_lastReceive = now;
      return;
    }
    case kDevRemoveLog:
      r = QByteArray(kPro2LogSubscribeSize, 0);
      PutU32(W(r), RMTE_CMD_REMOVEPRO2LOG);
      PutU32(W(r) + 4, uint32_t(com));
      PutU32(W(r) + 8, f[4]);
      PutU32(W(r) + 12, f[4] ? 0 : kComResultRefused);
      break;
    case kDevLogEnabled:
      r = QByteArray(kPro2LogEnabledSize, 0);
      PutU32(W(r), RMTE_CMD_PRO2LOGENABLED);
      PutU32(W(r) + 4, uint32_t(com));
      W(r)[8] = f[4] != 0;
      PutU32(W(r) + 9, f[4] ? 0 : kComResultRefused);
      break;
    case kDevIsLogable: {
      r = QByteArray(kIsPro2LogableSize, 0);
      PutU32(W(r), RMTE_CMD_IS_PRO2LOGABLE);
      PutU32(W(r) + 4, uint32_t(com));
      W(r)[8] = f[4] != 0;
      // The field may use all 30 bytes without a closing zero, so its length is limited here. The
      // record was filled with zeros, which ends the name there.
      const QByteArray name = TrimmedText(f + 6, 30);
      std::memcpy(W(r) + 9, name.constData(), size_t(name.size()));
      break;
    }
    default:
      return;  // keep-alives and the frames that carry no meaning here
  }
  h.payloadLength = uint32_t(r.size());
  m_switch->SendToLocalClient(std::move(p));
  m_lastReceive = now;
}

// Turns a request from a unit that opened the link into a packet for this PC's server object. The
// frame's slot travels along as the packet's request slot and comes back in the answer, where
// PacketToAnswerFrame puts it into the frame; no table of open requests is consulted here.
void CDeviceLink::HandleRequest(const QByteArray& frame, int64_t now) {
  const uint8_t* f = U(frame);
  const uint8_t op = f[3], family = DeviceOpFamily(op);
  const int com = DevicePortOf(op) + 1;
  const uint8_t slot = f[2] & 0x7F;
  if (op == kDevDiscovery) {
    m_protocol.Queue(m_owner->DiscoveryAnswer(slot, false), slot, 0, 0, now);
    m_lastReceive = now;
    return;
  }
  IpcPacket p;
  IpcPacketHeader& h = p.header;
  h.dst = SW_ADDR::Make(kNetServerId, m_localPort, m_localAddress);
  h.src = UnitAddress(0);
  h.requestSlot = slot;
  h.packetId = uint16_t(PACKET_ID_COM + com);
  QByteArray& r = p.payload;
  switch (family) {
    case kDevHold:
      h.packetId = PACKET_ID_CONNECTCLIENT;
      r = QByteArray(qsizetype(kConnectClientRecordSize), 0);
      // The name field is bytes 6-69 and need not end with a zero; the bounded length keeps the
      // checksum in byte 70 out of the name.
      PutFixedText(W(r), 64, QByteArrayView(reinterpret_cast<const char*>(f + 6), qstrnlen(reinterpret_cast<const char*>(f + 6), 64)));
      PutU32(W(r) + 128, f[4]);
      PutU32(W(r) + 132, m_localAddress);
      PutU16(W(r) + 136, m_localPort);
      break;
    case kDevRelease:
      h.packetId = PACKET_ID_DISCONNECTCLIENT;
      break;
    case kDevPortList:
      h.packetId = PACKET_ID_FILE;
      r = QByteArray(kGetComsSize, 0);
      PutU32(W(r), RMTE_CMD_GET_COMS);
      break;
    case kDevInitCom:
      r = QByteArray(kInitComSize, 0);
      PutU32(W(r), RMTE_CMD_INIT_COM);
      PutU32(W(r) + 4, uint32_t(com));
      PutU32(W(r) + 16, f[4]);
      break;
    case kDevGetState:
      r = QByteArray(kGetK7StateSize, 0);
      PutU32(W(r), RMTE_CMD_GETK7STATE);
      PutU32(W(r) + 4, uint32_t(com));
      // A state request carries just the two address bytes, so bank, block type and time-out are
      // filled in with fixed values.
      PutBlockAddress(W(r) + 8, f[4], f[5], 0, kStateBlockType, kReadTimeoutMs);
      break;
    case kDevReadBlock:
    case kDevWriteBlock: {
      const bool read = family == kDevReadBlock, plain = f[6] == 0xFF;
      r = QByteArray(kRmteComRequestSize, 0);
      PutU32(W(r), read ? (plain ? RMTE_CMD_READK7BLOCK : RMTE_CMD_READK7BLOCK1)
                        : (plain ? RMTE_CMD_WRITEK7BLOCK : RMTE_CMD_WRITEK7BLOCK1));
      PutU32(W(r) + 4, uint32_t(com));
      PutBlockAddress(W(r) + 8, f[4], f[5], plain ? 0 : f[6], f[7], read ? kReadTimeoutMs : kWriteTimeoutMs);
      if (!read) std::memcpy(W(r) + 17, f + 8, 256);
      break;
    }
    case kDevAddLog:
    case kDevRemoveLog:
      r = QByteArray(kPro2LogSubscribeSize, 0);
      PutU32(W(r), family == kDevAddLog ? RMTE_CMD_ADDPRO2LOG : RMTE_CMD_REMOVEPRO2LOG);
      PutU32(W(r) + 4, uint32_t(com));
      break;
    case kDevLogEnabled:
      r = QByteArray(kPro2LogEnabledSize, 0);
      PutU32(W(r), RMTE_CMD_PRO2LOGENABLED);
      PutU32(W(r) + 4, uint32_t(com));
      break;
    case kDevIsLogable:
      r = QByteArray(kIsPro2LogableSize, 0);
      PutU32(W(r), RMTE_CMD_IS_PRO2LOGABLE);
      PutU32(W(r) + 4, uint32_t(com));
      break;
    default:
      return;
  }
  h.payloadLength = uint32_t(r.size());
  m_lastReceive = now;
  m_switch->DeliverToServerObject(std::move(p));
}

// ---------------------------------------------------------------------------------------------
// Packets for the unit

void CDeviceLink::PacketToDeviceFrame(const IpcPacket& packet, int64_t now) {
  if (m_opener)
    PacketToRequestFrame(packet, now);
  else
    PacketToAnswerFrame(packet, now);
}

// Answers a process without asking the unit. The sender is set to the unit's server id, so to the
// process it looks like an answer from the unit. A packetId of 0 keeps the id that AnswerHeader
// gives.
void CDeviceLink::AnswerLocal(const IpcPacket& request, const QByteArray& payload, uint16_t packetId) {
  IpcPacket a{request.header.AnswerHeader(uint32_t(payload.size())), payload};
  if (packetId) a.header.packetId = packetId;
  a.header.src = UnitAddress(kNetServerId);
  a.header.dst.address = kThisPcAddress;
  m_switch->SendToLocalClient(std::move(a));
}

// Turns a process's packet into a request frame for the unit. Packets that are too short or have
// no matching frame are dropped without an answer; the exception is a COM number the unit cannot
// have, which is answered at once. Length checks come before the fields are read.
void CDeviceLink::PacketToRequestFrame(const IpcPacket& packet, int64_t now) {
  const IpcPacketHeader& h = packet.header;
  const QByteArray& pl = packet.payload;
  const uint16_t requester = h.src.Id();
  QByteArray f;
  switch (h.packetId) {
    case PACKET_ID_ISCONNECTED:
      f = NewDeviceFrame(kDevAlive, kDevShortSize, true);
      break;
    case PACKET_ID_GETINFO:
      f = NewDeviceFrame(kDevDiscovery, kDevShortSize, true);
      break;
    case PACKET_ID_CONNECTCLIENT: {
      if (pl.size() < qsizetype(kConnectClientRecordSize)) return;
      f = NewDeviceFrame(kDevHold, kDevHoldRequestSize, true);
      W(f)[4] = 2;
      // Cut to 63 bytes so that the last byte of the 64-byte field stays zero, as NewDeviceFrame
      // left it.
      const QByteArray name = FixedText(U(pl), 128).left(63);
      std::memcpy(W(f) + 6, name.constData(), size_t(name.size()));
      break;
    }
    case PACKET_ID_DISCONNECTCLIENT:
      f = NewDeviceFrame(kDevRelease, kDevShortSize, true);
      break;
    case PACKET_ID_FILE:
      if (pl.size() < kGetComsSize || GetU32(U(pl)) != RMTE_CMD_GET_COMS) return;
      f = NewDeviceFrame(kDevPortList, kDevShortSize, true);
      break;
    default: {
      if (!IsComPacketId(h.packetId) || pl.size() < 8) return;
      const int com = h.packetId - PACKET_ID_COM;
      if (com > kDevicePorts) {
        // A unit has COM 1-16; a higher number would land in another op family.
        AnswerLocal(packet, {}, PACKET_ID_NO_DST);
        return;
      }
      // Ports count from 0 in the op code: COM 3 gives index 2, so its block read has op 0x30 + 2
      // = 0x32.
      const uint8_t p = uint8_t(com - 1);
      const uint8_t* r = U(pl);
      switch (GetU32(r)) {
        case RMTE_CMD_INIT_COM:
          if (pl.size() < kInitComSize) return;
          f = NewDeviceFrame(uint8_t(kDevInitCom + p), kDevInitComSize, true);
          W(f)[4] = uint8_t(GetU32(r + 16));
          break;
        // There is no frame for closing a port. The process gets its own record back with bytes
        // 8-11 set to 0, and the unit hears nothing of it.
        case RMTE_CMD_CLOSE_COM: {
          if (pl.size() < kCloseComSize) return;
          QByteArray a = pl.left(kCloseComSize);
          PutU32(W(a) + 8, 0);
          AnswerLocal(packet, a);
          return;
        }
        case RMTE_CMD_GETK7STATE:
          if (pl.size() < kGetK7StateSize) return;
          f = NewDeviceFrame(uint8_t(kDevGetState + p), kDevStateRequestSize, true);
          W(f)[4] = r[9];
          W(f)[5] = r[10];
          break;
        case RMTE_CMD_READK7BLOCK:
        case RMTE_CMD_READK7BLOCK1:
        case RMTE_CMD_WRITEK7BLOCK:
        case RMTE_CMD_WRITEK7BLOCK1: {
          if (pl.size() < kRmteComRequestSize) return;
          bool read = false;
          f = BlockFrame(r, p, true, &read);
          // Only a write request carries data: record bytes 17-272 go to frame bytes 8-263, and
          // byte 264 remains for the checksum.
          if (!read) std::memcpy(W(f) + 8, r + 17, 256);
          break;
        }
        // The unit is asked for every subscriber. The requester is entered in the mirror only when
        // the answer arrives, in HandleAnswer.
        case RMTE_CMD_ADDPRO2LOG:
          f = NewDeviceFrame(uint8_t(kDevAddLog + p), kDevShortSize, true);
          break;
        case RMTE_CMD_REMOVEPRO2LOG: {
          bool found = false;
          // The unit pushes its log once per link, whatever the number of processes listening.
          // While others still listen, the request is therefore confirmed here and the unit keeps
          // pushing; only when the last one leaves is the unit asked to stop. A process that had
          // no subscription gets no answer.
          const bool others = m_mirror.Unsubscribe(p, requester, &found);
          if (!found) return;
          if (others) {
            QByteArray a(kPro2LogSubscribeSize, 0);
            PutU32(W(a), RMTE_CMD_REMOVEPRO2LOG);
            PutU32(W(a) + 4, uint32_t(com));
            PutU32(W(a) + 8, 1);
            AnswerLocal(packet, a);
            return;
          }
          f = NewDeviceFrame(uint8_t(kDevRemoveLog + p), kDevShortSize, true);
          break;
        }
        case RMTE_CMD_PRO2LOGENABLED:
          f = NewDeviceFrame(uint8_t(kDevLogEnabled + p), kDevShortSize, true);
          break;
        case RMTE_CMD_IS_PRO2LOGABLE:
          f = NewDeviceFrame(uint8_t(kDevIsLogable + p), kDevShortSize, true);
          break;
        default:
          return;
      }
    }
  }
  // The packet's slot and the requester go along with the frame, since HandleAnswer needs both to
  // address the answer.
  m_protocol.Queue(std::move(f), 0, h.requestSlot, requester, now);
}

// Turns an answer of this PC's server object into a frame for the unit, the counterpart of
// HandleRequest. The low 7 bits of the packet's slot are the number the unit gave its request, so
// its side can match the answer.
void CDeviceLink::PacketToAnswerFrame(const IpcPacket& packet, int64_t now) {
  const IpcPacketHeader& h = packet.header;
  const QByteArray& pl = packet.payload;
  const uint8_t* r = U(pl);
  const uint8_t slot = uint8_t(h.requestSlot & 0x7F);
  QByteArray f;
  switch (h.packetId) {
    case PACKET_ID_ISCONNECTED:
      f = NewDeviceFrame(kDevAlive, kDevShortSize, false);
      break;
    case PACKET_ID_CONNECTCLIENT:
      if (pl.size() < qsizetype(kConnectClientRecordSize)) return;
      f = NewDeviceFrame(kDevHold, kDevHoldAnswerSize, false);
      W(f)[4] = uint8_t(GetU32(r + 138));
      break;
    case PACKET_ID_FILE: {
      if (pl.size() < kGetComsSize || GetU32(r) != RMTE_CMD_GET_COMS) return;
      f = NewDeviceFrame(kDevPortList, kDevPortListAnswerSize, false);
      uint16_t present = 0, logging = 0;
      for (int i = 0; i < kDevicePorts; ++i) {
        // Bit 1 alone decides about presence. The value 3 that HandleAnswer writes for a present
        // port contains it; a value of 1 would count as absent.
        if (r[5 + i] & 0x02) present |= uint16_t(1u << i);
        if (r[5 + i] & 0x04) logging |= uint16_t(1u << i);
      }
      PutU16(W(f) + 4, present);
      PutU16(W(f) + 6, logging);
      break;
    }
    default: {
      if (!IsComPacketId(h.packetId) || pl.size() < 8) return;
      const int com = h.packetId - PACKET_ID_COM;
      if (com > kDevicePorts) return;
      const uint8_t p = uint8_t(com - 1);
      switch (GetU32(r)) {
        case RMTE_CMD_INIT_COM:
          if (pl.size() < kInitComSize) return;
          f = NewDeviceFrame(uint8_t(kDevInitCom + p), kDevInitComSize, false);
          W(f)[4] = uint8_t(GetU32(r + 12));
          W(f)[5] = uint8_t(GetU32(r + 20));
          break;
        case RMTE_CMD_GETK7STATE:
          if (pl.size() < kGetK7StateSize) return;
          f = NewDeviceFrame(uint8_t(kDevGetState + p), kDevStateAnswerSize, false);
          W(f)[4] = r[17];
          W(f)[5] = r[18];
          W(f)[6] = uint8_t(GetU32(r + 32));
          break;
        case RMTE_CMD_READK7BLOCK:
        case RMTE_CMD_READK7BLOCK1:
        case RMTE_CMD_WRITEK7BLOCK:
        case RMTE_CMD_WRITEK7BLOCK1: {
          if (pl.size() < kRmteComRequestSize) return;
          bool read = false;
          f = BlockFrame(r, p, false, &read);
          if (read) {
            std::memcpy(W(f) + 8, r + 17, 256);
            W(f)[264] = uint8_t(GetU32(r + 274));
          } else {
            W(f)[8] = uint8_t(GetU32(r + 274));
          }
          break;
        }
        case RMTE_CMD_REMOVEPRO2LOG:
          if (pl.size() < kPro2LogSubscribeSize) return;
          f = NewDeviceFrame(uint8_t(kDevRemoveLog + p), kDevFlagAnswerSize, false);
          W(f)[4] = uint8_t(GetU32(r + 8));
          break;
        case RMTE_CMD_PRO2LOGENABLED:
          if (pl.size() < kPro2LogEnabledSize) return;
          f = NewDeviceFrame(uint8_t(kDevLogEnabled + p), kDevFlagAnswerSize, false);
          W(f)[4] = r[8];
          break;
        case RMTE_CMD_IS_PRO2LOGABLE: {
          if (pl.size() < kIsPro2LogableSize) return;
          f = NewDeviceFrame(uint8_t(kDevIsLogable + p), kDevIsLogableAnswerSize, false);
          W(f)[4] = r[8];
          // Up to 30 bytes, frame bytes 6-35, with the checksum in byte 36. A name of full length
          // has no closing zero, which the reading side allows for.
          const QByteArray name = FixedText(r + 9, 260).left(30);
          std::memcpy(W(f) + 6, name.constData(), size_t(name.size()));
          break;
        }
        default:
          return;  // ADDPRO2LOG and CLOSE_COM answers have no frame
      }
    }
  }
  m_protocol.Queue(std::move(f), slot, 0, 0, now);
}

// ---------------------------------------------------------------------------------------------
// The links of the switch

CDeviceLinks::CDeviceLinks(CNetSwitch* sw) : m_switch(sw) {}

CDeviceLinks::~CDeviceLinks() { Shutdown(); }

void CDeviceLinks::Shutdown() {
  std::vector<std::shared_ptr<CDeviceLink>> all;
  {
    std::lock_guard l(m_lock);
    for (auto* m : {&m_outgoing, &m_inbound, &m_opening})
      for (auto& [k, v] : *m) all.push_back(v);
    m_outgoing.clear();
    m_inbound.clear();
    m_opening.clear();
    for (auto& e : m_ended) all.push_back(e);
    m_ended.clear();
  }
  // Stopped after the lock is released, since Stop waits for threads that may themselves be
  // waiting for it in OnLinkEnded. The maps are empty by now, so a second call, such as the
  // destructor's, finds nothing to do.
  for (auto& link : all) link->Stop(true);
}

void CDeviceLinks::SetOptions(const DeviceLinkOptions& options) {
  std::lock_guard l(m_lock);
  m_options = options;
}

DeviceLinkOptions CDeviceLinks::Options() const {
  std::lock_guard l(m_lock);
  return m_options;
}

void CDeviceLinks::AllowUnit(uint32_t address, uint16_t port) {
  std::lock_guard l(m_lock);
  m_configured.insert(KeyOf(address, port));
}

void CDeviceLinks::LoadConfiguredUnits() {
  // "Network"/"Units": addresses of units that may open links, "a.b.c.d" or "a.b.c.d:port"
  // (default: the server's port), separated by commas or blanks.
  const QString text = K7App()->GetProfileString(QStringLiteral("Network"), QStringLiteral("Units"), QString());
  for (const QString& item : text.split(QRegularExpression(QStringLiteral("[,;\\s]+")), Qt::SkipEmptyParts)) {
    const QStringList parts = item.split(':');
    const uint32_t address = WireAddressFromText(parts[0].toLatin1().constData());
    bool ok = true;
    const uint16_t port = parts.size() > 1 ? parts[1].toUShort(&ok) : m_switch->Port();
    // Port numbers have to fit 16 bits: "a.b.c.d:70000" makes toUShort clear ok, and the entry is
    // skipped with a warning while the rest are still read.
    if (address == 0xFFFFFFFF || address == 0 || !ok || port == 0) {
      qCWarning(lcDeviceLink) << "ignoring the unit address" << item;
      continue;
    }
    AllowUnit(address, port);
  }
}

void CDeviceLinks::NoteDiscovered(uint32_t address, uint16_t port) {
  std::lock_guard l(m_lock);
  // Units noted here may open links to this PC just like configured ones. The set is bounded
  // because discovery answers come from the network; once it is full, new units are not added.
  if (m_known.size() < kMaxKnownUnits) m_known.insert(KeyOf(address, port));
}

int CDeviceLinks::LinkCount() const {
  std::lock_guard l(m_lock);
  return int(m_outgoing.size() + m_inbound.size());
}

// Joins the threads of links that ended by silence, which those threads cannot do themselves. The
// list is swapped out under the lock and worked through without it. BeginOpen and
// HandleDeviceDatagram call this, so ended links are cleared up at the next opportunity.
void CDeviceLinks::Reap() {
  std::vector<std::shared_ptr<CDeviceLink>> ended;
  {
    std::lock_guard l(m_lock);
    ended.swap(m_ended);
  }
  for (auto& link : ended) link->Stop(false);
}

// Runs on the thread of the ending link. Moving the pointer to m_ended before erasing it keeps the
// link alive; if the last reference went here, the link would be destroyed on its own thread.
void CDeviceLinks::OnLinkEnded(CDeviceLink* link) {
  std::lock_guard l(m_lock);
  for (auto* m : {&m_outgoing, &m_inbound, &m_opening}) {
    const auto it = m->find(link->Key());
    // A newer link may already be stored under the same key, so the object is compared as well and
    // only the ended one is removed.
    if (it != m->end() && it->second.get() == link) {
      m_ended.push_back(it->second);
      m->erase(it);
    }
  }
}

// Called from HandleRequest with the link's lock held, so it must not take m_lock here. The head
// bytes are changed after the frame was made, which is why it is sealed at the end.
QByteArray CDeviceLinks::DiscoveryAnswer(uint8_t slot, bool /*request*/) const {
  const ServerInfoBlock info = m_switch->BuildServerInfo();
  QByteArray f = NewDeviceFrame(kDevDiscovery, kDevDiscoveryAnswerSize, false);
  f[1] = 0;
  f[2] = char(slot & 0x7F);
  f[4] = 1;
  PutU16(W(f) + 6, DeviceVersionNumber(info.version));
  PutFixedText(W(f) + 8, 30, info.computerName);
  PutFixedText(W(f) + 38, 64, info.holderName);
  SealDeviceFrame(f);
  return f;
}

bool CDeviceLinks::AnswerDiscovery(uint32_t address, uint16_t port, const uint8_t* f) {
  {
    // Answers are larger than requests: a flood of requests must not become a flood of
    // answers (or broadcasts).
    std::lock_guard l(m_lock);
    const int64_t now = NowMs();
    // Counts in windows of a second: the first request at least 1000 ms after the window's start
    // opens a new one and sets the count back to zero. Requests over the limit get no answer.
    if (now - m_discoveryWindow >= 1000) {
      m_discoveryWindow = now;
      m_discoveryAnswers = 0;
    }
    if (++m_discoveryAnswers > kDiscoveryAnswersPerSecond) return false;
  }
  const QByteArray answer = DiscoveryAnswer(0, false);
  // A request with 0xFF in byte 1, as BroadcastDiscovery sends it, is answered to the same
  // destination that BroadcastDiscovery uses; others are answered to their sender.
  return m_switch->SendDatagram(f[1] == 0xFF ? kThisPcAddress : address, port, answer);
}

void CDeviceLinks::BroadcastDiscovery(uint16_t port, bool forThisServer) {
  QByteArray f(kDevShortSize, 0);
  f[0] = char(0xFF);
  f[1] = char(0xFF);
  f[2] = char(kDeviceRequestBit);
  f[3] = char(kDevDiscovery);
  SealDeviceFrame(f);
  // Noted before the request is sent, so that even an immediate answer falls into the window in
  // which HandleDeviceDatagram accepts it. Without forThisServer no window is opened.
  if (forThisServer) {
    std::lock_guard l(m_lock);
    m_discoveryAskedAt = NowMs();
    m_discoveryPort = port;
  }
  m_switch->SendDatagram(kThisPcAddress, port, f);
}

// Sorts a datagram to its link. Frames with the request bit belong to links the unit opened, those
// without it to links opened from here, so one peer can have a link in each direction. The link is
// looked up under the lock, but stopped or served after it is released.
void CDeviceLinks::HandleDeviceDatagram(uint32_t address, uint16_t port, QByteArrayView bytes) {
  ++m_handled;
  if (!CheckDeviceFrame(bytes) || address == 0 || address == kThisPcAddress || port == 0) {
    ++m_dropped;
    return;
  }
  Reap();
  QByteArray frame = bytes.toByteArray();
  const uint8_t* f = U(frame);
  const uint8_t op = f[3];
  const uint64_t key = KeyOf(address, port);
  // Sequence 0xFF together with slot 0 marks a frame that belongs to no link. Of these, the code
  // below accepts discovery, and close frames are handled whatever their numbering.
  const bool unsequencedControl = f[0] == kDeviceUnsequenced && (f[2] & 0x7F) == 0;
  std::shared_ptr<CDeviceLink> target, ended;
  if (IsDeviceRequestFrame(f)) {
    if (op == kDevCloseLink) {
      std::lock_guard l(m_lock);
      if (auto it = m_inbound.find(key); it != m_inbound.end()) {
        ended = it->second;
        m_inbound.erase(it);
      }
    } else if (unsequencedControl && f[2] == kDeviceRequestBit && op == kDevDiscovery) {
      AnswerDiscovery(address, port, f);
      return;
    } else if (unsequencedControl) {
      ++m_dropped;
      return;
    } else if (op == kDevOpenLink) {
      // The number becomes the starting point of the link's receive sequence, so it has to lie
      // within 0..63.
      if (f[0] > kDeviceSequenceMask) {
        ++m_dropped;
        return;
      }
      // The unit list is read at the first open request, and the exchange lets just one thread do
      // it. It has to happen before the lock is taken, because AllowUnit takes the same one.
      if (!m_configLoaded.exchange(true)) LoadConfiguredUnits();
      std::lock_guard l(m_lock);
      if (auto it = m_inbound.find(key); it != m_inbound.end()) {
        // The unit starts anew; its repeated request builds the new link.
        ended = it->second;
        m_inbound.erase(it);
      } else if ((!m_configured.count(key) && !m_known.count(key)) ||
                 m_inbound.size() + m_outgoing.size() >= kMaxLinks) {
        ++m_dropped;
      } else {
        // The answer is queued before the thread starts, and m_lock is held until the link is in
        // the map, so no other datagram can find it half prepared. If the new thread ended at
        // once, its OnLinkEnded would wait for the entry.
        auto link = std::make_shared<CDeviceLink>(this, m_switch, false, address, port, m_options);
        link->InitDeviceInbound(frame);
        link->Start();
        m_inbound.emplace(key, link);
      }
    } else {
      std::lock_guard l(m_lock);
      if (auto it = m_inbound.find(key); it != m_inbound.end()) target = it->second;
    }
  } else {
    if (op == kDevCloseLink) {
      std::lock_guard l(m_lock);
      if (auto it = m_outgoing.find(key); it != m_outgoing.end()) {
        ended = it->second;
        m_outgoing.erase(it);
      }
    } else {
      if (f[0] == kDeviceUnsequenced && f[2] == 0 && op == kDevDiscovery) {
        bool asked;
        {
          std::lock_guard l(m_lock);
          // An answer counts only if this server has asked, on the port it asked, and within the
          // time window; a negative time means it has not asked yet. This keeps unrequested
          // answers out of the server list and out of the units that may open links.
          asked = m_discoveryAskedAt >= 0 && port == m_discoveryPort &&
                  NowMs() - m_discoveryAskedAt <= kDiscoveryAnswerWindowMs;
        }
        if (!asked) {
          ++m_dropped;
          return;
        }
        m_switch->UpdateServerList(address, port, BlockFromDiscoveryAnswer(f));
        NoteDiscovered(address, port);
      } else if (unsequencedControl) {
        ++m_dropped;
        return;
      }
      std::lock_guard l(m_lock);
      // An open answer is meant for the link still being opened. If FinishOpen has already moved
      // that link, a repeated answer finds it among the outgoing ones, so its protocol still gets
      // to see it.
      auto& group = op == kDevOpenLink ? m_opening : m_outgoing;
      if (auto it = group.find(key); it != group.end()) target = it->second;
      else if (auto o = m_outgoing.find(key); op == kDevOpenLink && o != m_outgoing.end()) target = o->second;
    }
  }
  // Stop waits for the link's thread, so it is called only here, after the locks above are
  // released.
  if (ended) ended->Stop(false);
  if (target)
    target->DeliverDeviceFrame(std::move(frame));
  else if (!ended && op != kDevOpenLink && op != kDevDiscovery)
    ++m_dropped;
}

// Starts opening a link and returns it without waiting. The caller waits with WaitUp and then has
// to call FinishOpen in any case: until the entry leaves m_opening, further attempts for the same
// unit get nullptr.
std::shared_ptr<CDeviceLink> CDeviceLinks::BeginOpen(uint32_t address, uint16_t port) {
  Reap();
  if (address == 0 || address == kThisPcAddress || port == 0) return nullptr;
  std::lock_guard l(m_lock);
  const uint64_t key = KeyOf(address, port);
  // An existing outgoing link to the unit does not prevent a new attempt; FinishOpen replaces it.
  // Links still being opened do not count towards kMaxLinks.
  if (m_opening.count(key) || m_outgoing.size() + m_inbound.size() >= kMaxLinks) return nullptr;
  auto link = std::make_shared<CDeviceLink>(this, m_switch, true, address, port, m_options);
  link->InitDeviceOutgoing();
  link->Start();
  m_opening.emplace(key, link);
  if (m_known.size() < kMaxKnownUnits) m_known.insert(key);
  return link;
}

// Ends an attempt begun with BeginOpen. With keep set and the link up, it becomes the outgoing
// link for its unit; otherwise it is stopped and false is returned, and the waiting packets stay
// with the caller.
bool CDeviceLinks::FinishOpen(const std::shared_ptr<CDeviceLink>& link, bool keep,
                              std::deque<IpcPacket>* waiting) {
  std::shared_ptr<CDeviceLink> replaced;
  bool kept = false;
  {
    std::lock_guard l(m_lock);
    const auto it = m_opening.find(link->Key());
    if (it != m_opening.end() && it->second == link) m_opening.erase(it);
    if (keep && link->IsUp() && !link->HasEnded()) {
      // The index operator adds an empty pointer when there was no link, so replaced is then null
      // and nothing is stopped.
      auto& slot = m_outgoing[link->Key()];
      replaced = slot;
      slot = link;
      kept = true;
    }
  }
  if (replaced) replaced->Stop(true);
  if (!kept) {
    link->Stop(false);
    return false;
  }
  // Packets collected during the opening are sent in their order once the link is in place. Those
  // that do not fit the queue are lost, as the result of Send is not looked at.
  if (waiting)
    for (const IpcPacket& p : *waiting) link->Send(p);
  return true;
}

// True means the packet has been dealt with, which includes dropping it; false tells the caller
// that no usable link exists.
bool CDeviceLinks::RouteOutgoing(uint64_t key, const IpcPacket& packet) {
  std::shared_ptr<CDeviceLink> link;
  {
    std::lock_guard l(m_lock);
    const auto it = m_outgoing.find(key);
    if (it == m_outgoing.end()) return false;
    // The copied pointer keeps the link alive after the lock is released, even if another thread
    // takes it out of the map in the meantime.
    link = it->second;
  }
  if (link->Send(packet)) return true;
  return !link->HasEnded();  // a full queue drops the packet; an ended link lets TCP try anew
}

// Unlike RouteOutgoing, this returns true as soon as the link is found, even if Send refuses the
// packet because the queue is full or the link has ended.
bool CDeviceLinks::RouteInbound(uint64_t key, const IpcPacket& packet) {
  std::shared_ptr<CDeviceLink> link;
  {
    std::lock_guard l(m_lock);
    const auto it = m_inbound.find(key);
    if (it == m_inbound.end()) return false;
    link = it->second;
  }
  link->Send(packet);
  return true;
}
