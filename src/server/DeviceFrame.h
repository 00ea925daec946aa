#pragma once
// Device frames: the compact datagrams that network units (boxes with up to 16 serial ports on
// the plant network) speak with the switch over UDP on the server's port. All multi-byte numbers
// are little-endian.
//
//   0     sequence 0..63 of a sequenced frame, 0xFF for an unsequenced one (0 in
//         acknowledgement and close frames)
//   1     acknowledgement: the last in-order sequence received from the peer
//   2     bit 7 set on frames of the side that opened the link (requests), clear on the other
//         side's (answers and log pushes); bits 0-6 the request slot 1..127 (0: none)
//   3     op code; the port families 0x10..0xB0 carry the port index 0..15 in the low nibble
//   4..   op-specific fields
//   last  checksum: 3 + the sum of all preceding bytes, mod 256
//
// Every length is fixed by the op code and the direction, except the unit's live-log pushes
// (0x90 + p, answer direction), whose sub-records fill the datagram.
#include "devicecomm/Pro2LogMessage.h"

#include <QByteArray>
#include <QByteArrayView>

#include <cstddef>
#include <cstdint>
#include <vector>

constexpr uint8_t kDeviceUnsequenced = 0xFF;
constexpr uint8_t kDeviceRequestBit = 0x80;
constexpr int kDeviceSequenceMask = 63;
constexpr int kDeviceMaxFrame = 1457;
// A log push carries at most this many bytes of sub-records.
constexpr int kDeviceLogPayloadMax = 465;
constexpr int kDevicePorts = 16;

enum DeviceOp : uint8_t {
  kDevOpenLink = 1,
  kDevCloseLink = 2,
  kDevAck = 3,
  kDevDiscovery = 4,
  kDevHold = 8,
  kDevRelease = 9,
  kDevAlive = 10,
  kDevPortList = 11,
  kDevInitCom = 0x10,
  kDevGetState = 0x20,
  kDevReadBlock = 0x30,
  kDevWriteBlock = 0x40,
  kDevAddLog = 0x50,
  kDevRemoveLog = 0x60,
  kDevLogEnabled = 0x70,
  kDevIsLogable = 0x80,
  kDevLogPush = 0x90,
};

// Sizes of the frames the conversions build and read.
constexpr int kDevOpenSize = 11;
constexpr int kDevShortSize = 5;
constexpr int kDevDiscoveryAnswerSize = 103;
constexpr int kDevHoldRequestSize = 71;
constexpr int kDevHoldAnswerSize = 7;
constexpr int kDevPortListAnswerSize = 9;
constexpr int kDevInitComSize = 7;
constexpr int kDevStateRequestSize = 7;
constexpr int kDevStateAnswerSize = 9;
constexpr int kDevReadRequestSize = 9;
constexpr int kDevReadAnswerSize = 267;
constexpr int kDevWriteRequestSize = 265;
constexpr int kDevWriteAnswerSize = 11;
constexpr int kDevAddLogAnswerSize = 43;
constexpr int kDevFlagAnswerSize = 7;
constexpr int kDevIsLogableAnswerSize = 37;

inline uint8_t DeviceOpFamily(uint8_t op) { return op >= 0x10 ? uint8_t(op & 0xF0) : op; }
inline int DevicePortOf(uint8_t op) { return op & 0x0F; }
inline bool IsDeviceRequestFrame(const uint8_t* f) { return (f[2] & kDeviceRequestBit) != 0; }

// 3 + the sum of count bytes, mod 256.
uint8_t DeviceChecksum(const uint8_t* data, size_t count);
// The frame length its op code and direction give, or -1 for an invalid op code. For a log
// push (0x90 + p, answer direction) the frame is the whole datagram: its sub-records (each
// led by its own length byte, at least 2) must fill the bytes between the head and the
// checksum exactly and total at most kDeviceLogPayloadMax; otherwise -1. `available` is the
// datagram's length; fewer than 5 bytes give -1.
int DeviceFrameLength(const uint8_t* frame, size_t available);
// Whether frames of this op are numbered and kept until acknowledged.
bool IsSequencedDeviceOp(uint8_t op);
// A datagram is a frame when its length is the table's and its checksum holds.
bool CheckDeviceFrame(QByteArrayView datagram);
// Writes the checksum into the last byte.
void SealDeviceFrame(QByteArray& frame);
// A zeroed frame of the given size with the op code and the direction bit; unsequenced.
QByteArray NewDeviceFrame(uint8_t op, int size, bool request);

// The version number of a discovery answer (major x 1000 + minor x 100 + third x 10 +
// fourth) as "%d.%d.%d.%d".
QByteArray DeviceVersionText(uint16_t number);
// This program's version text ("1.2.3.4" or "1.2.3") as that number; 0 when it does not fit.
uint16_t DeviceVersionNumber(QByteArrayView text);

// The records a unit's live-log push (0x90 + p, answer direction, already checked) yields, in
// order, with time stamps of `now`. A push without sub-records is a "c" record with code 5.
// An "L" sub-record with event 7 and value 1 (the unit's parameters changed) gives a "c" record
// with code 13 and sets *parametersChanged. Sub-records too short for their kind, and the
// ones that carry no news ("F" with only bit 10 of its status word, "L" 7 with another value,
// "L" 6/41), are skipped.
std::vector<Pro2LogMessage> ParseDeviceLogFrame(QByteArrayView frame, uint64_t now,
                                               bool* parametersChanged);
