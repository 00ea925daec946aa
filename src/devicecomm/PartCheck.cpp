/*
 * Adapts a 256-byte part in place to a controller's firmware and device type and collects flags
 * about what was changed or is lacking. The bytes as they came in are kept in entry, and the later
 * comparisons are made against that copy. Firmware 0 takes a path of its own; other versions go
 * through conversion, gas and material, then a stage for device types '1' and '8'. PartRefusal
 * then turns the flags into a refusal code.
 */
#include "devicecomm/PartCheck.h"

#include "devicecomm/DeviceRepair.h"
#include "partdata/PartEnvironment.h"
#include "partdata/PartFormat.h"
#include "partdata/PartMaterials.h"
#include "partdata/PartRecord.h"

#include <array>
#include <cstring>

namespace {

bool Changed(const uint8_t* a, const uint8_t* b, std::initializer_list<int> bytes) {
  for (int i : bytes)
    if (a[i] != b[i]) return true;
  return false;
}

}  // namespace

uint32_t CheckPartForDevice(uint8_t* p, int firmware, int bank, int page, int slot, int deviceType) {
  std::array<uint8_t, 256> entry;
  std::memcpy(entry.data(), p, 256);
  uint32_t flags = 0;
  auto sync = [&] { SyncTigKind(p); };

  if (firmware == 0) {
    if (p[14] == 8 || p[14] == 9) flags = kPartProcessNeedsNewer;
    if ((p[175] & 0x40) && p[159] != 0x8A) flags |= kPartMaterialNeeds622;
    flags |= kPartOldFirmware;
    for (int at : {119, 112, 96}) p[at] = p[at] ? 0x7E : 0;
    p[111] = p[111] ? 0x7F : 0;
    p[39] |= 0x08;
    sync();
    for (int at = 65; at <= 70; ++at) p[at] = 5;
    p[64] = 0;
    // Compared after sync(), so a change it makes to one of these bytes counts too.
    if (Changed(p, entry.data(), {119, 112, 96, 111, 64, 65, 66, 67, 68, 69, 70, 14}) ||
        ((p[39] ^ entry[39]) & 0x98))
      flags |= kPartOldFormChanged;
  } else {
    // Bit 7 of byte 175 marks a converted part. It is set at the end of this block, so a second
    // check leaves these values alone.
    if (!(p[175] & 0x80)) {
      p[167] = 0x7F;
      p[31] = 0x7F;
      for (int at : {119, 112, 96})
        if (p[at]) p[at] = 0x7E;
      for (int at : {63, 111})
        if (p[at]) p[at] = 0x7F;
      for (int at = 65; at <= 70; ++at) p[at] = 5;
      p[64] = 0;
      if (p[175] & 0x02) p[39] &= ~0x20;
      p[175] |= 0x80;
      flags = kPartConverted | kPartConverted2;
    }
    // Gas: a part without a gas name gets the name of its gas code from the built-in table.
    PartRecord part = PartRecord::FromBytes(std::span<const uint8_t>(p, 256));
    GasRecord gas;
    if (GetPartGas(part, &gas)) {
      const QByteArray name = gas.Name();
      if (name.isEmpty() || name.at(0) == '\0' || name.at(0) == ' ') {
        // This flag stays set even when the table supplies a name, so it can appear together with
        // kPartGasNamed.
        flags |= kPartNoGasName;
        const auto table = DefaultGasTable();
        for (int row = 0; row < 8; ++row) {
          if (table[row] != gas.Code()) continue;
          // The names start at byte 8 with 8 bytes each: row 2 is read from byte 24.
          const QByteArray rowName(reinterpret_cast<const char*>(table.data()) + 8 + 8 * row, 8);
          ApplyGasToPart(part, GasRecord(rowName, gas.Code()));
          AutoNamePart(part, bank, page, slot);
          flags |= kPartGasNamed;
          break;
        }
      }
    }
    // Material.
    const int kind = part.data()[14];
    if (!(part.data()[175] & 0x40) && kind != 3 && kind != 6 && kind != 7) flags |= kPartNoMaterial;
    if (auto tables = CPartEnvironment::Get().Tables()) {
      MaterialRecord material;
      int index = 127;
      if (GetPartMaterial(part, *tables, &material, &index) && ApplyMaterialToPart(part, material, index, *tables))
        flags |= kPartMaterialTaken;
    }
    // The gas and material steps worked on part, so p must be refreshed before the firmware tests
    // below read it.
    std::memcpy(p, part.data(), 256);
    if ((p[175] & 0x40) && p[159] != 0x8A && firmware < 622) {
      flags &= ~uint32_t(kPartMaterialTaken);
      flags |= kPartMaterialNeeds622;
    }
    if ((p[14] == 8 || p[14] == 9) && firmware < 652) flags |= kPartProcessNeedsNewer;
    sync();
  }

  if (firmware != 0 && (deviceType == '8' || deviceType == '1')) {
    // Stricter than the 652 limit above: kind 8 with firmware 660 passes there but is flagged
    // here.
    if (firmware < 665) {
      if (p[14] == 8 || p[14] == 9) flags |= kPartProcessNeedsNewer;
      if (p[14] == 3 || p[14] == 6 || p[14] == 7) {
        p[14] = 3;
        p[39] &= ~0x90;
      }
      p[175] &= ~0x02;
      if (p[15] == 3) p[15] = 0;
    }
    p[167] &= 0x0F;
    if (Changed(p, entry.data(), {167, 15, 14}) || ((p[39] ^ entry[39]) & 0x90) || ((p[175] ^ entry[175]) & 0x02))
      flags |= kPartTypeAdapted;
  }

  // With no byte changed, only the flags from 0x10000 up are reported; lower ones are dropped.
  if (std::memcmp(p, entry.data(), 256) == 0 && flags < 0x10000) return 0;
  return flags;
}

uint8_t PartRefusal(uint32_t flags, uint32_t mask) {
  // Comparing with 1 lets kPartMaterialTaken alone pass: with mask 0x10101, flags 0x00001 give 0,
  // 0x00101 give 17 and 0x10000 give 22. Material is tested before the process kind, so it wins
  // when both apply.
  if ((flags & mask) > 1) return (flags & kPartMaterialNeeds622) ? 22 : 17;
  if (flags & kPartProcessNeedsNewer) return 11;
  return 0;
}
