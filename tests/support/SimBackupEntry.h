#pragma once
// The archive entry a backup of a simulated controller must hold, built from the simulator's
// memory: the tests of the server's /BACKUP and of the device link compare archives with it.
#include "devicecomm/DeviceImage.h"
#include "k7sim/CK7SimDevice.h"

#include <QByteArray>

#include <algorithm>

namespace k7test {

// What a backup of the simulator's memory holds: for every program (1 or 16) the header of
// each group up to the highest group and every part that header marks used, then the status
// block; the whole image (with the bank-8 header) for 16 programs, program 0 and the status
// block for one.
inline QByteArray ExpectedBackupEntry(const k7sim::CK7SimDevice& dev) {
  QByteArray image(qsizetype(DeviceImage::kSize), 0);
  const k7sim::Block status = dev.StatusForRead();
  const int groups = std::min<int>(status[k7sim::kStatusHighestGroup], 3) + 1;
  const bool sixteen = dev.Programs() == 16;
  auto put = [&image](const k7sim::Block& b, std::size_t at) {
    std::copy(b.begin(), b.end(), image.begin() + qsizetype(at));
  };
  for (int e = 0; e < dev.Programs(); ++e) {
    for (int g = 0; g < groups; ++g) {
      const int bank = sixteen ? k7sim::CK7SimDevice::ProgramBank(e, g) : g;
      const k7sim::Block* header = dev.Find(bank, 32);
      for (int p = 0; p < 32; ++p) {
        if (p > 0 && !((*header)[96 + p] & 0x80)) continue;
        put(*dev.Find(bank, 32 + p), DeviceImage::BlockOffset(e, g, p));
      }
    }
  }
  put(status, DeviceImage::kStatusOffset);
  if (!sixteen) return image.left(qsizetype(DeviceImage::kProgramSize)) + image.mid(qsizetype(DeviceImage::kStatusOffset), 256);
  image[qsizetype(DeviceImage::kBank8FlagOffset)] = 1;
  put(*dev.Find(8, 32), DeviceImage::kBank8HeaderOffset);
  return image;
}

}  // namespace k7test
