#pragma once
// Sizes of the RMTE_CMD_* request records that travel in PACKET_ID_COM and PACKET_ID_FILE
// packets (little-endian, packed), and the ComResult of a refused port command.
//   INIT_COM 24:  u32 cmd; u32 COM in / 255 out; u32 port handle out (-1: none); u32 kind found
//                 out; u32 requested kind; u32 ComResult out
//   CLOSE_COM 12: u32 cmd; u32 handle; u32 ComResult out
//   GETK7STATE 36: u32 cmd; u32 handle; BlockAddress (8) at 8; u8 time-out high byte at 16;
//                 14-byte state at 17; u8 success at 31; u32 ComResult at 32
//   READ/WRITE(1) 278: u32 cmd; u32 handle; BlockAddress at 8; u8 high at 16; 256 data bytes
//                 at 17; u8 success at 273; u32 ComResult at 274
//   ADD/REMOVEPRO2LOG 16: u32 cmd; u32 COM; u32 added/removed out; u32 ComResult out
//   PRO2LOGENABLED 13: u32 cmd; u32 COM; u8 logging out; u32 ComResult out at 9
//   IS_PRO2LOGABLE 269: u32 cmd; u32 COM; u8 can log out; char[260] controller name out
//   GET_COMS 104: u32 cmd; 100 bytes ComPortFlags out.  BEEP 4: u32 cmd.
#include "devicecomm/ComResult.h"

#include <cstdint>

constexpr int kInitComSize = 24;
constexpr int kCloseComSize = 12;
constexpr int kGetK7StateSize = 36;
constexpr int kRmteComRequestSize = 278;
constexpr int kPro2LogSubscribeSize = 16;
constexpr int kPro2LogEnabledSize = 13;
constexpr int kIsPro2LogableSize = 269;
constexpr int kGetComsSize = 104;
constexpr int kBeepSize = 4;
constexpr uint32_t kComResultNotHolder = uint32_t(ComResult::Disconnected);  // "The server connection has been cut!"
