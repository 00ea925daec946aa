/*
 * Turns the messages of one channel into 16-byte records and collected seams, and decides when a
 * log unit opens and closes. HandleMessage takes the lock and passes each message on: program
 * messages set the current part, values pile up in m_values, and a seam event flushes them through
 * WriteSeam before its own record goes to WriteRecord. The writing operations here keep only the
 * state; derived classes override them and call these versions to keep the unit flag right. One
 * record buffer, m_record, is shared by all steps, so code that reports or flushes midway must
 * restore it or run before it is filled.
 */
#include "logging/CPro2LogHandler.h"

#include "core/K7Utilities.h"
#include "devicecomm/Pro2LogMessage.h"
#include "server/IpcPacket.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr char kSignature[15] = {'P', 'R', 'O', '2', 'L', 'O', 'G', 'H', 'A', 'N', 'D', 'L', 'E', 'R', 0};

// Record fields.
constexpr int kRecType = 8, kRecGroup = 9, kRecPart = 10, kRecProgram = 11, kRecCode = 12,
              kRecInfo = 13, kRecCom = 15;

// The cast keeps bytes of 0x80 and above positive where char is signed.
uint8_t At(QByteArrayView m, qsizetype i) { return uint8_t(m[i]); }

// Status number to the code of its type-8 record; 0 = not recorded.
uint8_t StatusCode(int32_t s) {
  // The codes do not follow a fixed offset: 7 gives 209 while 8 gives 208. Status 11 is absent
  // because OnStatus builds its record 204 itself.
  switch (s) {
    case 5: return 201;
    case 6: return 200;
    case 7: return 209;
    case 8: return 208;
    case 9: return 202;
    case 10: return 203;
    case 12: return 205;
    case 13: return 206;
    case 14: return 207;
    case 15: return 210;
    default: return 0;
  }
}

}  // namespace

// Reduces the flag word to one number; the first match wins, so the order of the tests is the
// priority. Bit 0 is combined with others first: 0x00A1 gives 37 and 0x0021 gives 33, while 0x00A0
// without bit 0 gives 36. Bit 15 is tested before bits 8 to 14, so 0x8100 gives 28. A word of 0
// ends at 46.
uint8_t AlarmNumberFromFlags(uint16_t f) {
  if (f & 1) {
    if ((f & 0x80) && (f & 0x20)) return 37;
    if (f & 0x80) return 35;
    if (f & 0x20) return 33;
    if (f & 0x8000) return 29;
    return 31;
  }
  if (f & 0x0002) return 10;
  if (f & 0x0004) return 11;
  if (f & 0x0008) return 20;
  if (f & 0x0010) return 21;
  if (f & 0x0020) return (f & 0x80) ? 36 : 32;
  if (f & 0x0040) return 30;
  if (f & 0x0080) return 34;
  if (f & 0x8000) return 28;
  if (f & 0x0100) return 38;
  if (f & 0x0200) return 40;
  if (f & 0x0400) return 41;
  if (f & 0x0800) return 93;
  if (f & 0x1000) return 43;
  if (f & 0x2000) return 44;
  if (f & 0x4000) return 45;
  return 46;
}

// The low byte is the sample interval and the high byte holds flags. Flag 0x0200 must be settled
// before 0x0400 is tested, and 0x0800 before 0x2000, as each excludes the other. With p[160] = 5,
// p[11] = 1, p[175] = 3, p[15] = 3 and p[14] and p[39] zero, the result is 0x0B05.
uint16_t GetMeasureLayout(std::span<const uint8_t, 256> p) {
  if (p[0] > 250) return 0x0002;  // no valid part
  uint16_t w = p[160];            // sample interval in 1/50 s
  const uint8_t kind = p[14];
  if (p[11] != 0) w |= 0x0100;
  if (p[11] != 0 && (p[175] & 2)) w |= 0x0200;
  if (kind <= 2 && !(w & 0x0200)) w |= 0x0400;
  if (p[15] == 3) w |= 0x0800;
  if ((kind == 3 || kind == 6 || kind == 7) && p[87] != 0) w |= 0x1000;
  if ((p[175] & 1) && !(w & 0x0800)) w |= 0x2000;
  if (p[39] & 1) w |= 0x4000;
  if (p[39] & 4) w |= 0x8000;
  return w;
}

CPro2LogHandler::CPro2LogHandler() { std::memcpy(m_signature.data(), kSignature, m_signature.size()); }

// Virtual calls made from here reach the base versions, so a derived class that wants the final
// status record must call Close in its own destructor.
CPro2LogHandler::~CPro2LogHandler() { Close(); }

bool CPro2LogHandler::IsValid() const {
  std::lock_guard l(m_lock);
  return !m_stopped && std::memcmp(m_signature.data(), kSignature, m_signature.size()) == 0;
}

// Status -1 makes the next status count as the first one. Part and group 255 match no sample,
// whose part is at most 31 and group at most 3, until a program message arrives. The version is
// cut to 7 characters so that its 8-byte field ends in a zero. An open unit and collected samples
// are left as they are.
void CPro2LogHandler::Init(uint32_t address, uint16_t port, uint32_t com) {
  std::lock_guard l(m_lock);
  m_address = address;
  m_port = port;
  m_lastStatus = -1;
  std::memcpy(m_header.data(), "K7PR2LOG", 8);
  const QByteArray version = GetProgramVersion().toLatin1().left(7);
  std::fill_n(m_header.begin() + kHeaderVersionAt, 8, 0);
  std::memcpy(m_header.data() + kHeaderVersionAt, version.constData(), size_t(version.size()));
  m_header[kHeaderComAt] = uint8_t(com);
  m_record[kRecCom] = uint8_t(com);
  m_part = 255;
  m_group = 255;
  m_block = 0;
}

// The status has to be reported before m_stopped is set, since OnStatus and WriteRecord refuse
// afterwards. Samples not yet flushed are discarded. A second call does nothing.
void CPro2LogHandler::Close() {
  std::lock_guard l(m_lock);
  if (m_stopped) return;
  ReportStatus(7, FileTimeNow());
  Clear();
  std::fill(m_signature.begin(), m_signature.end(), 0);
  m_stopped = true;
}

uint16_t CPro2LogHandler::ComNumber() const {
  std::lock_guard l(m_lock);
  return m_header[kHeaderComAt];
}

// Copies 31 bytes into a zeroed array of 32, so the name is terminated at any length.
std::array<char, 32> CPro2LogHandler::DeviceName() const {
  std::lock_guard l(m_lock);
  std::array<char, 32> name{};
  std::memcpy(name.data(), m_header.data() + kHeaderNameAt, 31);
  return name;
}

std::array<uint8_t, CPro2LogHandler::kHeaderSize> CPro2LogHandler::HeaderImage() const {
  std::lock_guard l(m_lock);
  return m_header;
}

bool CPro2LogHandler::UnitOpen() const {
  std::lock_guard l(m_lock);
  return !m_unitClosed;
}

// A view into m_seamInfo, not a copy: the next program message changes what it shows.
std::span<const uint8_t, 256> CPro2LogHandler::PartRecord() const {
  return std::span<const uint8_t, 256>(m_seamInfo.data() + kSeamInfoPartRecordAt, 256);
}

QByteArray CPro2LogHandler::MakeSeamBlock(uint64_t fileTime, const std::vector<K7Messwert>& samples) const {
  // An empty seam still gets room for one zeroed sample, while the count field says 0.
  const size_t room = std::max<size_t>(samples.size(), 1);
  QByteArray b(qsizetype(kSeamBlockHeaderSize + 8 * room), 0);
  auto* p = reinterpret_cast<uint8_t*>(b.data());
  PutU64(p, fileTime);
  p[8] = m_part;
  // Block and group share a byte: block 3 and group 2 give 3 * 4 + 2 = 14.
  p[9] = uint8_t(m_block * 4 + (m_group & 3));
  std::memcpy(p + kSeamBlockPartRecordAt, PartRecord().data(), 256);
  PutU32(p + kSeamBlockCountAt, uint32_t(samples.size()));
  for (size_t i = 0; i < samples.size(); ++i) std::memcpy(p + kSeamBlockHeaderSize + 8 * i, samples[i].data(), 8);
  return b;
}

QByteArray CPro2LogHandler::SeamBlock() const {
  std::lock_guard l(m_lock);
  if (m_values.empty()) return {};
  return MakeSeamBlock(GetU64(m_header.data() + kHeaderTimeAt), m_values);
}

// The lengths are minimums, so a longer message is accepted and its extra bytes are ignored. The
// lock is held until the operation returns, including any file or PLC work in a derived class.
bool CPro2LogHandler::HandleMessage(QByteArrayView m) {
  if (m.isEmpty()) return false;
  std::lock_guard l(m_lock);
  switch (m[0]) {
    case 'c': return m.size() >= kPro2StatusLength && OnStatus(m);
    case 'l': return m.size() >= kPro2SeamLength && OnSeamEvent(m);
    case 'a': return m.size() >= kPro2AlarmLength && OnAlarm(m);
    case 'm': return m.size() >= kPro2MeasureLength && OnMeasureValue(m);
    case 'n':
      if (m.size() < kPro2DeviceInfoLength) return false;
      OnDeviceInfo(m);
      return true;
    case 't':
      if (m.size() < kPro2ProgramLength) return false;
      OnProgramInfo(m);
      return true;
    default: return false;
  }
}

// Goes through OnStatus as a normal message, so the check for repeats applies to internal reports
// too.
void CPro2LogHandler::ReportStatus(int32_t status, uint64_t fileTime) {
  const QByteArray c = MakePro2StatusRecord(status, 0, fileTime);
  OnStatus(c);
}

bool CPro2LogHandler::OnStatus(QByteArrayView m) {
  if (m_stopped) return false;
  const int32_t s = int32_t(GetU32(m, 1));
  const uint64_t t = GetU64(m, 9);
  if (s == 11) {
    // Progress of the synchronisation: never a repeat.
    m_record = {};
    m_record[kRecCode] = 204;
    m_record[kRecInfo] = At(m, 5);
  } else {
    // Only the directly preceding status counts as a repeat. Progress reports also set
    // m_lastStatus, so 5, 11, 5 records code 201 twice.
    if (s == m_lastStatus) return false;
    const uint8_t code = StatusCode(s);
    if (code == 0) return false;
    // "Surveillance started" comes before the first "communication cut".
    if (s == 6 && m_lastStatus == -1) ReportStatus(8, t);
    // Filled only after the nested report above, which uses the same record and sets m_lastStatus
    // to 8.
    m_record = {};
    m_record[kRecCode] = code;
  }
  m_lastStatus = s;
  m_record[kRecCom] = m_header[kHeaderComAt];
  PutU64(m_record.data(), t);
  m_record[kRecType] = 8;
  return WriteRecord();
}

// Unpacks the two packed bytes. Part byte 0x45 is group 2, part 5; program byte 0x31 is block 3,
// program 1; the group field becomes 2 + 4 * 3 = 14.
void CPro2LogHandler::BeginEventRecord(uint8_t partByte, uint8_t programByte, uint64_t fileTime) {
  m_record = {};
  m_record[kRecCom] = m_header[kHeaderComAt];
  PutU64(m_record.data(), fileTime);
  m_record[kRecGroup] = uint8_t((partByte >> 5) + 4 * (programByte >> 4));
  m_record[kRecPart] = partByte & 0x1F;
  m_record[kRecProgram] = programByte & 7;
}

bool CPro2LogHandler::OnSeamEvent(QByteArrayView m) {
  if (m_stopped) return false;
  const uint8_t event = At(m, 3), extra = At(m, 4);
  const uint64_t t = GetU64(m, 5);
  BeginEventRecord(At(m, 1), At(m, 2), t);
  switch (event) {
    case 1:
    case 2: {
      // Event 1 asks for the unit to end at the next seam end; event 2 leaves that open.
      if (event == 1) m_endRequested = true;
      // Samples left from the previous seam are written before this start record, and before a new
      // unit could open.
      FlushSeam(t);
      if (m_unitClosed) {
        BeginFile(t);
        if (m_unitClosed) return false;
        m_record[kRecInfo] = 1;  // this seam start opened the unit
      }
      m_record[kRecType] = 2;
      return WriteRecord();
    }
    case 3:
    case 4:
      m_record[kRecType] = event;
      return WriteRecord();
    case 5: {
      m_record[kRecType] = 5;
      if (extra == 1 || PartRecord()[15] == 1) {
        m_endRequested = true;
        m_record[kRecInfo] = 1;
      }
      // The order is samples, end record, end of unit. WriteRecord and EndFile stand to the left
      // of && so that they run even when an earlier step failed.
      bool ok = FlushSeam(t);
      ok = WriteRecord() && ok;
      // Read only after WriteRecord, because a derived writer may have ended the unit there, which
      // clears the request.
      if (m_endRequested) ok = EndFile(t) && ok;
      return ok;
    }
    case 6:
      m_record[kRecType] = 6;
      m_record[kRecCode] = extra;
      return WriteRecord();
    case 7:
      if (extra == 1) {
        m_record[kRecType] = 8;
        m_record[kRecCode] = 206;  // the keylock is open
      } else {
        m_record[kRecType] = 7;
        m_record[kRecCode] = 41;
      }
      return WriteRecord();
    default: return false;
  }
}

// Hands the collected samples to WriteSeam and empties the buffer whatever the result. WriteSeam
// overwrites the shared record, so the caller's event is saved and put back.
bool CPro2LogHandler::FlushSeam(uint64_t t) {
  if (m_stopped) return false;
  const Record saved = m_record;
  PutU64(m_header.data() + kHeaderTimeAt, t);
  PutU32(m_seamInfo.data(), uint32_t(m_values.size()));
  bool ok = true;
  if (!m_values.empty()) {
    // The first sample speaks for the whole seam: byte 4 holds the part in its upper five bits, so
    // 0x2A means part 5, and byte 7 the group in its lowest two.
    const K7Messwert& first = m_values.front();
    // Samples of another part than the seam's are dropped without a record.
    if ((first[4] >> 3) == m_part && (first[7] & 3) == m_group) {
      const std::vector<K7Messwert> copy = m_values;
      ok = WriteSeam(t, uint32_t(copy.size()), copy);
    }
  }
  m_values.clear();
  m_record = saved;
  return ok;
}

// The result tells whether the sample belongs to the current part and group; a sample that does
// not is stored all the same, and FlushSeam judges by the first one.
bool CPro2LogHandler::OnMeasureValue(QByteArrayView m) {
  if (m_stopped || m_unitClosed) return false;
  if (m_values.size() >= kMaxSeamSamples) return false;
  K7Messwert v;
  for (size_t i = 0; i < v.size(); ++i) v[i] = At(m, qsizetype(1 + i));
  m_values.push_back(v);
  PutU32(m_seamInfo.data(), uint32_t(m_values.size()));
  return (v[4] >> 3) == m_part && (v[7] & 3) == m_group;
}

bool CPro2LogHandler::OnAlarm(QByteArrayView m) {
  if (m_stopped) return false;
  BeginEventRecord(At(m, 1), At(m, 2), GetU64(m, 5));
  m_record[kRecType] = 7;
  // The flags arrive low byte first: 0x21, 0x00 is 0x0021 and gives alarm 33.
  m_record[kRecCode] = AlarmNumberFromFlags(uint16_t(At(m, 3) | At(m, 4) << 8));
  return WriteRecord();
}

void CPro2LogHandler::OnDeviceInfo(QByteArrayView m) {
  if (m_stopped) return;
  // Set before the comparison, so a repeated device message still refreshes the header time
  // although it changes nothing else.
  std::memcpy(m_header.data() + kHeaderTimeAt, m.data() + 38, 8);
  uint8_t* name = m_header.data() + kHeaderNameAt;
  const uint16_t firmware = uint16_t(At(m, 32) | At(m, 33) << 8);
  const uint32_t serial = GetU32(m, 34);
  if (std::memcmp(name, m.data() + 1, 31) == 0 && GetU16(m_header.data() + kHeaderFirmwareAt) == firmware &&
      GetU32(m_header.data() + kHeaderSerialAt) == serial)
    return;
  std::memcpy(name, m.data() + 1, 31);
  name[31] = 0;
  PutU16(m_header.data() + kHeaderFirmwareAt, firmware);
  PutU32(m_header.data() + kHeaderSerialAt, serial);
  const uint64_t t = GetU64(m, 38);
  if (m_lastStatus == -1) ReportStatus(8, t);
  // Firmware counts in hundredths, so 623 (6.23) is reported and 624 is not; 0 is left out. Coming
  // after status 8 keeps the records in the order 208, 210.
  if (firmware != 0 && firmware < 624) ReportStatus(15, t);  // too old for safe surveillance
}

void CPro2LogHandler::OnProgramInfo(QByteArrayView m) {
  // The copy comes first because PartRecord is a view of this area.
  std::memcpy(m_seamInfo.data() + kSeamInfoPartRecordAt, m.data() + 3, 256);
  const auto pr = PartRecord();
  if (At(m, 2) != 0 && (pr[123] & 0x20)) {
    // The part record overrides the message's numbers: byte 161 = 0x45 gives part 5 and group 2,
    // and byte 162 = 0x13 gives block 3.
    m_part = pr[161] & 0x1F;
    m_block = pr[162] & 0x0F;
    m_group = (pr[161] >> 5) & 3;
  } else {
    m_part = At(m, 2);
    m_block = 0;
    m_group = At(m, 1);
  }
  PutU16(m_seamInfo.data() + 4, GetMeasureLayout(pr));
}

// Refuses while a unit is open or the COM number is still 0. Derived versions call it first and
// create their output only when it succeeds.
bool CPro2LogHandler::BeginFile(uint64_t t) {
  if (m_stopped || !m_unitClosed || m_header[kHeaderComAt] == 0) return false;
  PutU64(m_header.data() + kHeaderTimeAt, t);
  m_unitClosed = false;
  return true;
}

bool CPro2LogHandler::WriteRecord() { return !m_stopped; }

// Prepares the type 1 record that derived writers put before the samples; it does not store the
// samples itself.
bool CPro2LogHandler::WriteSeam(uint64_t t, uint32_t, const std::vector<K7Messwert>&) {
  if (m_stopped) return false;
  m_record = {};
  PutU64(m_record.data(), t);
  m_record[kRecType] = 1;
  m_record[kRecGroup] = uint8_t(m_block * 4 + (m_group & 3));
  m_record[kRecPart] = m_part;
  m_record[kRecCom] = m_header[kHeaderComAt];
  return true;
}

// Gives false when no unit is open. Clearing the end request here keeps it from carrying over into
// the next unit.
bool CPro2LogHandler::EndFile(uint64_t) {
  if (m_stopped || m_unitClosed) return false;
  m_unitClosed = true;
  m_endRequested = false;
  return true;
}

// Drops the samples and their count, while part, group, block and the part record stay.
void CPro2LogHandler::Clear() {
  PutU32(m_seamInfo.data(), 0);
  m_values.clear();
}
