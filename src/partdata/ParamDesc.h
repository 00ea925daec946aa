#pragma once
// Descriptor rows of the part editor. Each row places one cell of the editor's grid (a
// caption, a unit or a value), says how its value is stored in the 256-byte record and under
// which conditions the cell exists. Every kind has one constant table of rows; the editor
// (formatting, editing, clamping, change marks, layout, drawing, export) is driven by them.
#include <cstdint>

// Value types of a row (the `type` field). Raw v is the byte at the row's offset.
enum ParamType : uint16_t {
  kPtEmpty = 0,
  kPtCount = 1,            // v
  kPtStep2 = 2,            // 2v ("CV" in mode 1 with filter 0x80)
  kPtStep4 = 3,            // 4v
  kPtVoltage = 4,          // v/5 V
  kPtTenths = 5,           // v/10
  kPtFiftieths = 6,        // v/50 s
  kPtFiftieths2 = 7,       // v/50 s
  kPtCorrection = 8,       // (v-125)/5
  kPtPercent = 9,          // 2v/5 %
  kPtPercent2 = 10,        // 2v/5 %
  kPtUserMode = 11,        // list "Standard" "Expert" "ZID"
  kPtOperationMode = 12,   // list "Timer" "CV" "Extern" "Angle"
  kPtNextProgram = 13,     // list "Extern" "Start" "P2".."P7" "End"
  kPtFlag = 14,            // one bit: low nibble of arg1; texts 60300 + arg2 (+1 when set)
  kPtText = 15,            // text of arg2 bytes
  kPtDerivedVoltage = 16,  // derived voltage of a step
  kPtCharValue = 17,       // byte 167 + arg1, x2/50
  kPtNothing18 = 18,
  kPtDiameter = 19,        // wire diameter, 1/10 mm
  kPtWeldingCurrent = 20,  // derived welding current of a step
  kPtCaption = 21,         // string 60001 + arg1 (292 = empty)
  kPtLanguage = 22,        // controller language 61213 + v
  kPtMaterialName = 23,    // 8 characters
  kPtGasName = 24,         // 8 characters
  kPtDate = 25,            // packed date-time, date part
  kPtTime = 26,            // packed date-time, time part
  kPtVersion = 27,         // 16-bit version number
  kPtTigProcess = 28,
  kPtAcBalance = 29,       // 2v/5 with forbidden bands
  kPtWirePresent = 30,
  kPtTorchPosition = 31,
  kPtCount32 = 32,
  kPtWireSpeed = 33,       // m/min v/10 or inch/min 4v
  kPtGasQuantity = 34,     // l/min v/5 or cfh
  kPtWindow = 35,
  kPtModeCaption = 36,
  kPtProcess = 37,
  kPtCharMode = 38,
  kPtDeviceType = 39,
  kPtBaseCurrent = 40,     // derived, step in arg1
  kPtBaseTime = 41,        // derived, step in arg1
  kPtDiameterCode = 42,
  kPtU16 = 43,             // 16-bit value
  kPtSignedStep = 44,      // 2v - 250
  kPtSignedTenth = 45,     // (v-125)/10
  kPtHex = 46,
  kPtModeCaption2 = 47,
  kPtTwoScaleTime = 48,
  kPtFrequency = 49,
  kPtNothing50 = 50,
  kPtReverse = 59,
  kPtCurrent1 = 60,
  kPtPulseTime = 61,
  kPtPulseCurrent = 62,
  kPtRobotSpeed = 63,      // v/50 m/min
  kPtDuration = 64,
  kPtRewind = 69,          // kind 9
  kPtCount70 = 70,         // kind 9
  kPtFreeText1 = 83,       // texts kept outside the record
  kPtFreeText2 = 84,
  kPtEditableNothing = 85,
  kPtPercent255 = 86,      // v*100/255
  kPtLast = 86,            // codes above are empty cells
};

// Bits of ParamDesc::flags.
enum ParamFlag : uint32_t {
  kPfStepMask = 0x00000007,       // program step 1-7 of the cell, 0 none
  kPfDoubleWireOnly = 0x00000008, // byte 175 has 0x02
  kPfSingleWireOnly = 0x00000010, // byte 175 lacks 0x02
  kPfModeFilterMask = 0x000000E0, // operation-mode filter on byte 15
  kPfUserExpert = 0x00000100,     // user mode 1 or more
  kPfUserZid = 0x00000200,        // user mode 2
  kPfHideInMode2 = 0x00000400,
  kPfAngleOnly = 0x00000800,      // operation mode 3 only
  kPfValue = 0x00001000,          // value cell: edited and normalised
  kPfShowNow = 0x00002000,        // shown once the earlier tests passed
  kPfOwnBit = 0x00004000,         // needs bit (n-1) of its own byte, n = arg1 & 15
  kPfMotorTest = 0x00008000,      // byte-96 test
  kPfRoraZazeTest = 0x00010000,   // byte-112 test
  kPfRelative = 0x00020000,       // placed relative to the previous row
  kPfKind7Only = 0x00040000,
  kPfKind6Only = 0x00080000,
  kPfPartName = 0x00100000,       // this text cell is the part name
  kPfNeedsWire = 0x00200000,
  kPfZoduDaz = 0x00400000,        // byte 87 non-zero
  kPfZoduDaz3 = 0x00800000,       // byte 87 is 3
  kPfImperialCfh = 0x01000000,    // caption reads "cfh" in imperial units
  kPfImperialInch = 0x02000000,   // caption reads "inch/min" in imperial units
  kPfMaterialChar = 0x04000000,   // a material with a characteristic is set
  kPfDiameterFixed = 0x08000000,  // dimmed when the material fixes the diameter
  kPfCharForKind = 0x10000000,    // characteristic carries values for the kind
  kPfModels55_57 = 0x20000000,    // kind 248: models 55, 57, 121 only
  kPfHideModels56_49 = 0x40000000,
  kPfWindow = 0x80000000,         // byte 175 has 0x02 or byte 64 non-zero
};

// Bits of ParamDesc::flags2 that carry behaviour; other bits are carried unchanged.
enum ParamFlag2 : uint32_t {
  kPf2RobotSpeed = 0x01,        // byte 175 has 0x01 and operation mode is not 3
  kPf2Contrast = 0x02,          // byte 225 non-zero (also: language list of 9)
  kPf2ProgramSlope = 0x08,      // byte 175 has 0x20
  kPf2PulseTime = 0x10,         // the step's derived pulse time is non-zero
  kPf2Laser = 0x20,             // byte 123 has 0x40
  kPf2NoLaser = 0x40,           // byte 123 lacks 0x40
  kPf2PulseControlled = 0x08000000,  // byte 175 has 0x10
};

// Operation-mode filter values (flags & kPfModeFilterMask).
constexpr uint32_t kModeFilterCv = 0x80;  // no filter; the value shows "CV" in mode 1

// Offset field value of rows without a stored value (captions, derived values).
constexpr uint16_t kNoOffset = 255;
// Caption index that draws nothing.
constexpr uint16_t kEmptyCaption = 292;

// One descriptor row. Layout in memory is ours; the tables are constant data copied into the
// model when a kind is loaded. Grid positions may be negative or relative (kPfRelative) until
// the layout resolves them.
struct ParamDesc {
  int32_t firstColumn = 0;
  int32_t lastColumn = 0;
  int32_t firstRow = 0;
  int32_t lastRow = 0;
  uint32_t style = 0;     // border bits 0-7, group start bits 24-27, group end bits 28-31
  uint16_t type = kPtEmpty;
  uint16_t offset = kNoOffset;
  uint16_t arg1 = 0;      // minimum / caption index / bit number / step
  uint16_t arg2 = 0;      // maximum / text length / caption base / alignment
  uint32_t flags = 0;
  uint32_t flags2 = 0;

  int Step() const { return int(flags & kPfStepMask); }
  uint32_t ModeFilter() const { return flags & kPfModeFilterMask; }
  // Step of a derived value: arg1 for types 17, 20, 40, 41, else the step bits.
  int DerivedStep() const {
    return (type == kPtCharValue || type == kPtWeldingCurrent || type == kPtBaseCurrent ||
            type == kPtBaseTime)
               ? int(arg1)
               : Step();
  }
};
