#pragma once
// The simulator's parts are byte patterns without material data, which a whole-device write
// refuses; tests that write a controller back make its used parts writable first.
#include "k7sim/CK7Simulator.h"

#include <cstdint>

namespace k7test {

// Turns every used part of the controller into a current-form MIG part with material data, so
// that a whole-device write takes them.
inline void MakePartsWritable(k7sim::CK7Simulator& sim) {
  auto lock = sim.Locked();
  for (int e = 0; e < 16; ++e)
    for (int g = 0; g < 4; ++g) {
      const int bank = k7sim::CK7SimDevice::ProgramBank(e, g);
      k7sim::Block& header = *sim.Device().Find(bank, 32);
      for (int p = 1; p < 32; ++p) {
        if (!(header[96 + p] & 0x80)) continue;
        k7sim::Block& b = *sim.Device().Find(bank, 32 + p);
        b[14] = 1;
        b[175] = 0xC0;
        b[159] = 0x8A;
        header[96 + p] = std::uint8_t(0x80 | (b[15] & 7) << 4 | 1);
      }
    }
}

}  // namespace k7test
