#pragma once
// Checks a part before it goes to a controller and adapts it to the controller's firmware and
// device type (in place). The answer is a set of flags; 0 when the part stayed byte for byte
// the same and nothing refuses it.
#include <cstdint>

enum PartCheckFlag : std::uint32_t {
  kPartMaterialTaken = 0x00001,     // material taken over from the part's own fields
  kPartGasNamed = 0x00002,          // gas name filled in from the built-in gas table
  kPartConverted = 0x00004,         // converted to the current form (with 0x00400)
  kPartOldFormChanged = 0x00008,    // old-form values changed (firmware 0)
  kPartNoMaterial = 0x00100,        // no material data (not TIG, bit 0x40 of byte 175 clear)
  kPartNoGasName = 0x00200,
  kPartConverted2 = 0x00400,
  kPartOldFirmware = 0x00800,       // firmware 0: the old-form check was done
  kPartTypeAdapted = 0x01000,       // adapted for device types '1' and '8'
  kPartMaterialNeeds622 = 0x10000,  // the material needs firmware 622 or higher
  kPartProcessNeedsNewer = 0x20000, // kinds 8 and 9 need firmware 652 (665 on '1' and '8')
};

// part: 256 bytes. bank, page, slot: where the part goes (for its text lines).
std::uint32_t CheckPartForDevice(std::uint8_t* part, int firmware, int bank, int page, int slot, int deviceType);

// The ComResult that refuses a part with these flags (22, 17 or 11), 0 when it may be written.
// mask: the flags that refuse for lack of material data (0x10101 for one part, 0x10100 for
// a whole device).
std::uint8_t PartRefusal(std::uint32_t flags, std::uint32_t mask);
