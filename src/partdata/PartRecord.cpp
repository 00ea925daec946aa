/*
 * Classifies part kinds, maps them to caption ids and brings the kind byte and the TIG bits of
 * byte 39 of a record into agreement.
 */
#include "partdata/PartRecord.h"

bool IsPartKind(int kind) { return kind >= 0 && kind <= 9; }

bool IsTigKind(int kind) { return kind == kKindTigDc || kind == kKindTigPuls || kind == kKindTigAc; }

bool IsKnownKind(int kind) {
  return IsPartKind(kind) || kind == kKindDeviceData || kind == kKindMaterial;
}

uint8_t SyncTigKind(uint8_t* r) {
  if (!r) return 0;
  uint8_t& kind = r[kOffKind];
  uint8_t& b39 = r[kOffFlags39];
  if (kind == kKindTigDc) {
    const uint8_t bits = b39 & 0x90;
    // Just one bit may set here: b39 = 0x95 masks to 0x90, matches neither case, and the switch
    // below leaves kind 3 with b39 = 0x05. A change made here is picked up by that switch.
    if (bits == 0x80) kind = kKindTigAc;
    else if (bits == 0x10) kind = kKindTigPuls;
  }
  switch (kind) {
    case kKindTigAc: b39 = uint8_t((b39 | 0x80) & ~0x10); break;
    case kKindTigPuls: b39 = uint8_t((b39 | 0x10) & ~0x80); break;
    case kKindTigDc: b39 = uint8_t(b39 & ~0x90); break;
    default: break;
  }
  return b39;
}

uint8_t SyncTigKind(PartRecord& record) { return SyncTigKind(record.data()); }

int ProcessIndex(int kind) {
  switch (kind) {
    case 0: return 0;
    case 1: return 1;
    case 2: return 2;
    case 4: return 3;
    case 5: return 4;
    case 8: return 5;
    case 9: return 6;
    default: return 0;
  }
}

unsigned ProcessCaptionId(int kind) {
  switch (kind) {
    case kKindTigDc: return 60407;
    case kKindTigPuls: return 60408;
    case kKindTigAc: return 60409;
    default: return 60400 + unsigned(ProcessIndex(kind));
  }
}
