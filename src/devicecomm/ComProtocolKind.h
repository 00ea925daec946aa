#pragma once
// Protocol kinds of a serial port: the framing K7_COM speaks to the device on it. The value
// is what INIT_COM answers, what a channel's port reports and what a port record keeps, so
// the enum is unscoped and converts to the bytes and ints those carry.
#include <cstdint>

enum ComProtocolKind : std::uint8_t {
  kProtoNone = 0,          // no port open, or nothing answered
  kProtoK7AmpFast = 1,     // K7 AMP that answers fast: legacy byte handshake, 38400 baud
  kProtoK7Amp = 2,         // K7 AMP: legacy byte handshake, 38400 baud
  kProtoBooster = 3,       // K7 Booster: legacy byte handshake, serves network stations only
  kProtoNetwork = 4,       // network interface: tagged 265-byte frames, 115200 baud
  kProtoRududori2 = 5,     // Rududori2 controller: telegrams, 9600 baud
  kProtoRududori2Log = 6,  // a Rududori2 controller that can log live
  kProtoAdapter = 7,       // device behind the USB-serial adapter, 38400 baud
};

// Kinds 1-3 speak the legacy byte handshake, paced by CTS.
constexpr bool IsLegacyHandshakeKind(int kind) { return kind >= kProtoK7AmpFast && kind <= kProtoBooster; }
// A Booster and a network interface speak for stations behind them: tasks keep the station
// address, and their blocks belong to no single controller's parameter image.
constexpr bool ServesStations(int kind) { return kind == kProtoBooster || kind == kProtoNetwork; }
// Kinds 5-7 carry one controller and no stations: it answers every station address itself.
constexpr bool IsSingleControllerKind(int kind) { return kind >= kProtoRududori2 && kind <= kProtoAdapter; }
// Controllers on these ports keep a further block at bank byte 8 that belongs to a whole
// controller's image (backup, restore); only they take the whole-controller commands.
constexpr bool KeepsBank8Block(int kind) { return kind == kProtoK7AmpFast || IsSingleControllerKind(kind); }
// A Rududori2 controller that logs live: surveillance and seam data come from its log.
constexpr bool IsLoggingKind(int kind) { return kind == kProtoRududori2Log; }
