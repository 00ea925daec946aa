// The believable memory of a simulated controller: what a technician would find on a welding
// cell that has been in use for a while. Groups hold named parts of several processes with
// every value inside the range the editor allows for the part's kind (taken from the part
// editor's descriptor tables and settled by its normalising, so loading a part changes
// nothing), material and gas names, controller name, texts and version texts in the group
// headers, the gas table, a few alarms and a few recorded seams. Unused slots hold 0xFF as
// erased memory does.
#include "k7sim/CK7SimDevice.h"

#include "partdata/ParamDesc.h"
#include "partdata/ParamTables.h"
#include "partdata/PartRecord.h"
#include "partdata/SchweissDaten.h"

#include <QStringList>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>

namespace k7sim {
namespace {

void Text(std::uint8_t* at, int width, const char* text) {
  std::memset(at, ' ', width);
  std::memcpy(at, text, std::min<int>(width, int(std::strlen(text))));
}

// The gas table of a controller's first group header: eight gas codes, nine names.
constexpr std::uint8_t kGasCodes[8] = {0x00, 0x04, 0x05, 0x06, 0x07, 0x08, 0x0C, 0x10};
constexpr const char* kGasNames[9] = {"99.999Ar", "Ar+O    ", "Ar+O+CO2", "Ar+CO2+O", "Ar<9%CO2",
                                      "Ar>9%CO2", "Ar+He+  ", "CO2     ", "100%He  "};

constexpr const char* kSeamWords[] = {"ROOT PASS", "FILL PASS", "CAP PASS",  "TACK",     "FILLET 3MM",
                                      "FILLET 5MM", "BUTT 2MM", "LAP JOINT", "CORNER",   "STITCH",
                                      "SEAL RUN",  "BRACKET",   "FLANGE",    "TUBE 40",  "HINGE",
                                      "FRAME"};
// Processes of the parts in slot order: mostly MIG/MAG, some pulsed, some TIG. No softWELD or
// RPV-Z: they need firmware 6.52, and the simulated controllers run older firmware.
constexpr int kKinds[] = {1, 0, 2, 4, 5, 1, 3, 6, 7, 1, 0, 2, 1};

std::uint32_t Mix(int a, int b, int c, int d) {
  std::uint32_t h = 2166136261u;
  for (int v : {a, b, c, d}) h = (h ^ std::uint32_t(v)) * 16777619u;
  return h;
}

bool IsRangeType(int type) {
  switch (type) {
    case 1: case 2: case 3: case 4: case 5: case 6: case 7: case 8: case 9: case 10:
    case 31: case 32: case 33: case 34: case 35: case 46: case 48: case 63: case 64:
    case 70: case 86: case kPtReverse: case kPtRewind:
      return true;
    default:
      return false;
  }
}

// Bytes that carry names, texts, flags or the program chain: set by hand, never by range.
bool IsSemanticOffset(int kind, int o) {
  const bool tig = IsTigKind(kind);
  if (o == kOffGasCode || o == kOffWireDiameter || o == kOffUserMode || o == kOffKind || o == kOffOperationMode ||
      o == kOffFlags39 || (o >= 40 && o <= 46) || o == kOffFlags123 || o == kOffCharType || (o >= 164 && o <= 167) ||
      o == kOffModeFlags || o >= kOffPartName)
    return true;
  if (tig) return o <= 7 || (o >= 112 && o <= 119);
  return o >= 128 && o <= 143;
}

}  // namespace

Block CK7SimDevice::BelievablePart(int program, int group, int part, bool sixteen) {
  Block b;
  b.fill(0);
  const int kind = kKinds[(part + 3 * group + 5 * program) % int(std::size(kKinds))];
  const bool tig = IsTigKind(kind);
  b[kOffKind] = std::uint8_t(kind);
  b[kOffOperationMode] = std::uint8_t((part % 7 == 3) ? 1 : 0);  // a few in CV
  b[kOffUserMode] = std::uint8_t(part % 3);                      // Standard, Expert, ZID
  b[kOffModeFlags] = std::uint8_t(0x80 | (tig ? 0 : 0x40));      // current form; material data
  b[kOffCharType] = kNoCharacteristic;
  b[kOffFlags123] = 0x10 | 0x08 | 0x04;
  b[kOffStepMask] = part % 4 == 0 ? 0x07 : 0x03;
  b[31] = 0x7F;
  const std::uint32_t h = Mix(program, group, part, kind);
  if (tig) {
    Text(&b[0], 8, (h & 1) ? "CrNi    " : "St      ");
    Text(&b[112], 8, kGasNames[0]);
    b[kOffMaterialIndex] = std::uint8_t(h & 1);
  } else {
    const int gas = kind == 2 ? 7 : 3;  // CO2, or Ar+CO2+O
    b[kOffGasCode] = kGasCodes[gas];
    b[kOffGasIndex] = std::uint8_t(gas);
    Text(&b[128], 8, kGasNames[gas]);
    const char* materials[3] = {"SG2     ", "AlMg5   ", "CrNi    "};
    Text(&b[136], 8, materials[h % 3]);
    b[kOffMaterialIndex] = std::uint8_t(h % 3);
    b[kOffWireDiameter] = std::uint8_t((h & 2) ? 12 : 10);
  }
  // Every value the editor offers for this kind, inside the range of every row that shows it.
  std::map<int, std::pair<int, int>> ranges;
  std::map<int, std::pair<int, int>> ranges16;
  for (const ParamDesc& row : ParamTableForKind(kind)) {
    if (!(row.flags & kPfValue) || row.offset == kNoOffset || IsSemanticOffset(kind, row.offset)) continue;
    int lo = row.arg1, hi = row.arg2;
    if (row.type == kPtU16) {
      auto& r = ranges16.try_emplace(row.offset, 0, 0xFFFF).first->second;
      r = {std::max(r.first, lo), std::min(r.second, hi)};
      continue;
    }
    if (row.type == kPtReverse) lo = std::max(lo, 1), hi = std::min(hi, 32);
    if (row.type == kPtRewind) lo = 1, hi = 250;
    if (row.type == kPtAcBalance) lo = hi = 100;
    if (!IsRangeType(row.type) && row.type != kPtAcBalance) continue;
    auto& r = ranges.try_emplace(row.offset, 0, 255).first->second;
    r = {std::max(r.first, lo), std::min(r.second, hi)};
  }
  for (const auto& [o, r] : ranges) {
    if (r.first > r.second) continue;
    int v = r.first + (r.second - r.first) * int(3 + Mix(h, o, 0, 1) % 5) / 10;
    if (r.first <= 125 && r.second >= 125 && Mix(h, o, 0, 2) % 3 != 0) v = 125;  // corrections: none
    b[std::size_t(o)] = std::uint8_t(v);
  }
  for (const auto& [o, r] : ranges16) {
    if (r.first > r.second || o + 1 >= 256) continue;
    const int v = r.first + (r.second - r.first) / 3;
    b[std::size_t(o)] = std::uint8_t(v & 0xFF);
    b[std::size_t(o) + 1] = std::uint8_t(v >> 8);
  }
  char name[32];
  const char* word = kSeamWords[(part + group * 7 + program * 3) % int(std::size(kSeamWords))];
  if (sixteen)
    std::snprintf(name, sizeof name, "%s E%02d %d-%02d", word, program, group, part);
  else
    std::snprintf(name, sizeof name, "%s %d-%02d", word, group, part);
  Text(&b[kOffPartName], 20, name);
  char line[32];
  std::snprintf(line, sizeof line, "Seam %d.%02d %s", group, part, tig ? "TIG" : "MIG/MAG");
  Text(&b[196], 20, line);
  Text(&b[216], 20, (h & 4) ? "S235 t=3 mm" : "S355 t=5 mm");
  Text(&b[236], 20, "set up by J. Kovac");
  // Settle what the editor would settle on load, so that loading changes nothing.
  for (int i = 0; i < 4; ++i) {
    Block before = b;
    NormalizePart(b.data());
    if (before == b) break;
  }
  return b;
}

Block CK7SimDevice::BelievableHeader(int program, int group, const bool used[32], const Block* parts) {
  Block h;
  h.fill(0);
  h[0] = 3;
  h[1] = 31;  // highest slot
  h[2] = 1;   // language: English (0 German)
  h[3] = 1;   // highest language the controller offers; never 0. Bytes 4-6 the network
              // address (none: on the port itself)
  h[7] = std::uint8_t(0x21 + program);
  h[96] = std::uint8_t(0x40 + group);
  std::memcpy(&h[21], "9Ar", 3);
  h[175] = 0x80;
  for (int p = 1; p < 32; ++p)
    h[96 + p] = used[p] ? std::uint8_t(0x80 | (parts[p][15] & 7) << 4 | (parts[p][14] & 15)) : 0;
  if (group == 0) {
    // The gas table holds the marker "9Ar" at 21-23 (the end of the first name).
    std::memcpy(&h[8], kGasCodes, 8);
    for (int i = 0; i < 9; ++i) std::memcpy(&h[16 + 8 * i], kGasNames[i], 8);
    h[128] = 1;
    Text(&h[129], 30, "CELL 12 ROBOT B");
    Text(&h[176], 20, "MULTIPROCESS-K7");
    Text(&h[196], 20, "Serial 7A-20931");
    Text(&h[216], 20, "Service 2026-02-11");
    Text(&h[236], 20, "Option pack 2");
  } else if (group == 1) {
    // The controller's record as the PC program keeps it: factory, department, production
    // and machine id; who set the controller up (created), when and with which program
    // version; who changed it last, when and with which version. Dates and times are packed:
    // year in bits 31-20, month 19-16, day 15-11, hour 10-6, minute 5-0.
    Text(&h[3], 18, "NORTH PLANT");
    std::memcpy(&h[21], "9Ar", 3);
    Text(&h[33], 30, "BODY SHOP");
    Text(&h[63], 30, "LINE 3");
    PutU32(&h[93], (2019u << 20) | (3u << 16) | (14u << 11) | (7u << 6) | 45u);  // created
    Text(&h[129], 30, "ROBOT 12B / SN 48213");
    PutU32(&h[159], (2026u << 20) | (2u << 16) | (11u << 11) | (9u << 6) | 30u);  // last change
    Text(&h[163], 12, "");
    Text(&h[176], 30, "service");
    Text(&h[206], 30, "jkovac");
    std::memset(&h[236], 0, 20);
    std::memcpy(&h[236], "2.0.4.1", 7);
    std::memcpy(&h[246], "2.0.6.0", 7);
  }
  return h;
}

void CK7SimDevice::BuildBelievable() {
  auto fillBank = [this](int bank, int program, bool sixteen, auto usedOf) {
    bool used[32] = {};
    Block parts[32];
    const int group = bank < 64 ? bank : (bank - 64) % 4;
    for (int p = 1; p < 32; ++p) {
      used[p] = usedOf(p);
      if (used[p]) {
        parts[p] = BelievablePart(program, group, p, sixteen);
      } else {
        parts[p].fill(0xFF);
      }
      m_banks[bank * 64 + 32 + p] = parts[p];
    }
    m_banks[bank * 64 + 32] = BelievableHeader(program, group, used, parts);
  };
  const int perGroup[4] = {8, 5, 3, 2};
  for (int g = 0; g < 4; ++g)
    fillBank(g, 0, false, [&](int p) { return p <= perGroup[g] || (g == 0 && p == 31); });
  if (m_programs == 16) {
    for (int e = 0; e < 16; ++e)
      for (int g = 0; g < 4; ++g)
        fillBank(ProgramBank(e, g), e, true, [&](int p) { return ProgramPartUsed(e, g, p); });
  }
  // Bank 8: the controller's extension block (LCD contrast; panel language English as in
  // the first header; mm; power sharing and lift stick off; E-function and clean stick-out
  // on), then the firmware and data-file area (erased).
  Block ext;
  ext.fill(0);
  ext[0] = 120;
  ext[5] = 0x01, ext[6] = 0x10, ext[7] = 0x00, ext[8] = 0x2A, ext[10] = 0x05;
  m_banks[8 * 64 + 32] = ext;
  Block erased;
  erased.fill(0xFF);
  for (int bank = 8; bank < 48; ++bank) {
    if (bank >= 16 && bank < 32) continue;
    for (int type = 32; type < 64; ++type)
      if (!m_banks.count(bank * 64 + type)) m_banks[bank * 64 + type] = erased;
  }
  m_status.fill(0);
  m_status[kStatusCurrentPart] = 1;
  m_status[kStatusCurrentGroup] = 0;
  m_status[kStatusHighestGroup] = 3;
  m_status[kStatusFlags] = m_programs == 16 ? 2 : 0;
  m_status[kStatusFirmware] = 124;
  m_status[kStatusBank] = 0;
  m_status[253] = '6';
  m_weld.fill(0);
  // Alarm history: codes (flag byte: group in bits 5-7, part in bits 0-4; alarm word), then
  // the controller clock of each.
  const std::uint32_t codes[3] = {0x00210000u | (0u << 5) | 3u, 0x00080000u | (1u << 5) | 2u,
                                  0x00A10000u | (0u << 5) | 5u};
  m_errors[0].fill(0);
  m_errors[1].fill(0);
  const std::uint32_t now = ClockSeconds();
  for (int i = 0; i < 3; ++i) {
    PutU32(&m_errors[0][4 * i], codes[i]);
    PutU32(&m_errors[1][4 * i], now - std::uint32_t(5400 * (3 - i)));
  }
  // Measured values of the last seams, one eight-byte sample per 20 ms as the controller
  // records them: motor current, current, robot speed, wire feed, part and program step, -,
  // voltage, events and group. Three seams of parts 1 to 3 of group 0 (60, 70 and 80
  // samples), each with a start step, a main step with ripple and a crater step; the rest of
  // the eight pages is zero, which ends the list.
  for (auto& page : m_measure) page.fill(0);
  int at = 0;
  for (int seam = 0; seam < 3; ++seam) {
    const int n = 60 + 10 * seam;
    for (int i = 0; i < n; ++i, ++at) {
      std::uint8_t* v = &m_measure[std::size_t(at / 32)][std::size_t(8 * (at % 32))];
      const int step = i < n / 6 ? 1 : i < n * 5 / 6 ? 2 : 3;
      const int ripple = (i * 7 + seam * 3) % 9 - 4;
      v[0] = std::uint8_t(28 + ripple);
      v[1] = std::uint8_t(step == 1 ? 60 + 5 * i : step == 2 ? 95 + 2 * ripple + 5 * seam : 55);
      v[2] = 25;
      v[3] = std::uint8_t(step == 1 ? 60 : 85 + ripple);
      v[4] = std::uint8_t(((seam + 1) << 3) | step);
      v[6] = std::uint8_t(step == 3 ? 85 : 110 + ripple);
      v[7] = std::uint8_t(0x80 | 0x08 | (i == n / 2 ? 0x10 : 0));
    }
  }
}

std::vector<CK7SimBlock> CK7SimDevice::Snapshot() const {
  std::vector<CK7SimBlock> out;
  // The current bank is where the last read went, not memory the PC changes.
  Block status = m_status;
  status[kStatusBank] = 0;
  out.push_back({0, 24, status});
  out.push_back({0, 0, m_weld});
  out.push_back({0, 25, m_errors[0]});
  out.push_back({0, 26, m_errors[1]});
  for (int i = 0; i < 8; ++i) out.push_back({0, 8 + i, m_measure[std::size_t(i)]});
  for (const auto& [key, block] : m_banks) out.push_back({key / 64, key % 64, block});
  return out;
}

QByteArray CK7SimDevice::Memory() const {
  QByteArray out;
  for (const CK7SimBlock& b : Snapshot()) {
    out.append(char(b.bank));
    out.append(char(b.type));
    out.append(reinterpret_cast<const char*>(b.data.data()), 256);
  }
  return out;
}

std::vector<CK7SimChange> DiffMemory(const QByteArray& before, const QByteArray& after) {
  std::vector<CK7SimChange> out;
  constexpr int kRecord = 258;
  const int n = int(std::min(before.size(), after.size())) / kRecord;
  for (int i = 0; i < n; ++i) {
    const char* a = before.constData() + i * kRecord;
    const char* b = after.constData() + i * kRecord;
    for (int o = 0; o < 256; ++o) {
      if (a[2 + o] == b[2 + o]) continue;
      CK7SimChange c{std::uint8_t(a[0]), std::uint8_t(a[1]), o, 0};
      while (o < 256 && a[2 + o] != b[2 + o]) ++o, ++c.length;
      out.push_back(c);
    }
  }
  if (before.size() != after.size()) out.push_back({255, 255, 0, int(after.size() - before.size())});
  return out;
}

int ChangedBytes(const std::vector<CK7SimChange>& changes) {
  int n = 0;
  for (const CK7SimChange& c : changes) n += c.length;
  return n;
}

QString DescribeChanges(const std::vector<CK7SimChange>& changes) {
  QStringList parts;
  for (const CK7SimChange& c : changes)
    parts << QStringLiteral("bank %1 type %2 bytes %3-%4").arg(c.bank).arg(c.type).arg(c.offset).arg(c.offset + c.length - 1);
  return parts.isEmpty() ? QStringLiteral("no change") : parts.join(QStringLiteral("; "));
}

}  // namespace k7sim
