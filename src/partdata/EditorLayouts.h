#pragma once
// The built-in editor layouts: for every kind the descriptor rows that place its captions,
// units and values on the editor grid. Geometry is ours (absolute grid positions, no relative
// rows); captions precede their values in the same grid row, units follow them, and the
// program steps P1..P7 always occupy seven consecutive columns.
#include "partdata/ParamDesc.h"

#include <span>

// Rows of the layout of a kind: 0-9, 248 (device data), 249 (material entry); empty for any
// other kind. Kinds 1 and 2 share one table, kinds 3, 6 and 7 another. The tables are built
// once and live for the whole process.
std::span<const ParamDesc> EditorLayoutRows(int kind);

// Second argument of a one-bit switch (type 14): its texts are 60300 + base (bit clear) and
// 60301 + base (bit set).
enum FlagTextBase : uint16_t {
  kFtOffOn = 0,
  kFtWire = 2,         // "Single wire" / "Double wire"
  kFtMotor = 4,        // "Motor 1" / "Motor 2"
  kFtMaster = 6,       // "Slave" / "Master"
  kFtArcRelease = 8,   // "after ignition" / "instantly"
  kFtTest = 10,        // "Don't test" / "Test"
  kFtInfoStop = 12,    // "Info" / "STOP"
  kFtRobotSpeed = 14,  // "ZephyrArc OFF" / "Robot speed"
  kFtStep3 = 16,       // "OFF" / "P3"; steps 4-6 follow two apart
  kFtStep7 = 24,       // "END" / "P7"
  kFtZeroOne = 26,     // "0" / "1"
  kFtTorchScale = 28,  // "mm" / "V"
  kFtStdPro2 = 30,     // "STD" / "Pro2"
  kFtPulseVoltage = 32,// "extended" / "normal" (the material type of a material entry)
  kFtQualified = 34,   // "not qualified" / "qualified"
  kFtCurrentInfo = 36, // "standard" / "new"
  kFtManualAuto = 38,  // "manual" / "auto"
  kFtUnits = 40,       // "mm" / "inch"
};

// Drawing bits in the first argument of a switch (besides its bit number in bits 0-3).
constexpr uint16_t kFlagInverse = 0x10;   // inverse colours and bold font
constexpr uint16_t kFlagRight = 0x20;     // right-aligned
// Second argument of a caption: alignment and emphasis.
constexpr uint16_t kCapBold = 0x01;
constexpr uint16_t kCapRight = 0x02;
constexpr uint16_t kCapCentre = 0x04;
