// The log-configuration requests of the process that holds the edit right, as the packet
// switch hands them to the job list (on its log-configuration thread). Requests about one job
// carry the job's handle in their first four bytes; a handle that names no job, a payload of
// the wrong size or a text without its terminating NUL is dropped without an answer.
//
// Payload offsets (little-endian; texts UTF-16 with a NUL):
//   0xA01B/0xA01D u32 index; 0xA01E none                       → u32 (1 removed / handle)
//   0xA01F 0xA021 0xA024-0xA026 0xA02F 0xA042 h                → u32 / none / text / byte
//   0xA027 0xA02A 0xA02B 0xA030 (19) h, host index 4, address 8, port 12, COM 14, result 18
//   0xA028 (41) h, index 4, available 8, selected 24, result 40
//   0xA029 0xA02D (25) h, index 4, selected 8, result 24
//   0xA02C h, name; 0xA031 h, folder, spec
//   0xA02E 0xA043 (5) h, flag 4
//   0xA032 0xA033 (23) h, SpsSettings 4
//   0xA034 (2080) h, buffer 4, FETCH ms 2052, WRITE ms 2056, FETCH status 2060, WRITE status
//          2068, result 2076
#include "core/ByteOrder.h"
#include "logging/CPro2LogJob.h"

#include <cstring>

namespace {

const uint8_t* Bytes(const QByteArray& b) { return reinterpret_cast<const uint8_t*>(b.constData()); }
uint8_t* Bytes(QByteArray& b) { return reinterpret_cast<uint8_t*>(b.data()); }

QByteArray U32(uint32_t v) {
  QByteArray b(4, 0);
  PutU32(Bytes(b), v);
  return b;
}

// The UTF-16 text that starts at `at` and ends with a NUL inside the payload.
bool ReadText(const QByteArray& p, qsizetype at, QString* out, qsizetype* next) {
  for (qsizetype i = at; i + 1 < p.size(); i += 2) {
    if (p[i] == 0 && p[i + 1] == 0) {
      QString s;
      s.reserve((i - at) / 2);
      for (qsizetype k = at; k < i; k += 2) s += QChar(char16_t(uint8_t(p[k]) | uint8_t(p[k + 1]) << 8));
      *out = s;
      if (next) *next = i + 2;
      return true;
    }
  }
  return false;
}

// A text answer: UTF-16 and its NUL; no payload for an empty text.
QByteArray TextAnswer(const QString& s) {
  if (s.isEmpty()) return {};
  QByteArray b(qsizetype(2 * s.size() + 2), 0);
  for (qsizetype i = 0; i < s.size(); ++i) PutU16(Bytes(b) + 2 * i, s[i].unicode());
  return b;
}

ComPortSet SetAt(const QByteArray& p, qsizetype at) {
  ComPortSet s{};
  std::memcpy(s.data(), p.constData() + at, 16);
  return s;
}

}  // namespace

bool CPro2LogJobList::HandleLogConfigRequest(const IpcPacket& request, QByteArray* answer) {
  const QByteArray& p = request.payload;
  const uint16_t id = request.header.packetId;
  switch (id) {
    case PACKET_ID_LOGCFGDELJOB:
      if (p.size() < 4) return false;
      *answer = U32(RemoveJob(int(GetU32(Bytes(p)))) ? 1 : 0);
      return true;
    case PACKET_ID_LOGCFGGETJOB: {
      if (p.size() < 4) return false;
      const uint32_t index = GetU32(Bytes(p));
      const CPro2LogJob* j = index < uint32_t(kMaxJobs) ? GetJob(int(index)) : nullptr;
      *answer = U32(j ? j->Handle() : 0);
      return true;
    }
    case PACKET_ID_LOGCFGADDJOB: {
      const CPro2LogJob* j = NewJob();
      *answer = U32(j ? j->Handle() : 0);
      return true;
    }
    default: break;
  }

  if (p.size() < 4) return false;
  CPro2LogJob* job = FindJob(GetU32(Bytes(p)));
  if (!job) return false;
  auto exact = [&](qsizetype n) { return p.size() == n; };
  switch (id) {
    case PACKET_ID_JOBGETSIZE: *answer = U32(uint32_t(job->GetHostCount())); return true;
    case PACKET_ID_JOBSAVECFG: job->Save(); return false;
    case PACKET_ID_JOBJOBNAME: *answer = TextAnswer(job->Name()); return true;
    case PACKET_ID_JOBLOGPATH: *answer = TextAnswer(job->Folder()); return true;
    case PACKET_ID_JOBPATHSPEC: *answer = TextAnswer(job->FileSpec()); return true;
    case PACKET_ID_JOBINCLUDED: *answer = QByteArray(1, char(job->Included())); return true;
    case PACKET_ID_JOBGETSEPSEAMS: {
      *answer = QByteArray(p.size(), 0);
      (*answer)[0] = char(job->SeparateSeams());
      return true;
    }
    case PACKET_ID_JOBSVRIP: {
      if (!exact(19)) return false;
      *answer = p;
      uint32_t address = 0;
      uint16_t port = 0;
      const bool ok = job->GetHostAddress(int(GetU32(Bytes(p) + 4)), &address, &port);
      PutU32(Bytes(*answer) + 8, address);
      PutU16(Bytes(*answer) + 12, port);
      (*answer)[18] = char(ok);
      return true;
    }
    case PACKET_ID_JOBADDSVR:
    case PACKET_ID_JOBDELSVR: {
      if (!exact(19)) return false;
      *answer = p;
      const uint32_t address = GetU32(Bytes(p) + 8);
      const uint16_t port = GetU16(Bytes(p) + 12);
      const bool ok = id == PACKET_ID_JOBADDSVR ? job->AddHost(address, port) : job->RemoveHost(address, port);
      (*answer)[18] = char(ok);
      return true;
    }
    case PACKET_ID_JOBISLOGABLE: {
      if (!exact(19)) return false;
      *answer = TextAnswer(job->GetPortName(GetU32(Bytes(p) + 8), GetU16(Bytes(p) + 12), GetU32(Bytes(p) + 14)));
      return true;
    }
    case PACKET_ID_JOBCOMPRESENCE: {
      if (!exact(41)) return false;
      *answer = p;
      ComPortSet available{}, selected{};
      const bool ok = job->GetHostPorts(int(GetU32(Bytes(p) + 4)), &available, &selected);
      std::memcpy(Bytes(*answer) + 8, available.data(), 16);
      std::memcpy(Bytes(*answer) + 24, selected.data(), 16);
      (*answer)[40] = char(ok);
      return true;
    }
    case PACKET_ID_JOBGETCOMLOGGED:
    case PACKET_ID_JOBSETCOMLOGGED: {
      if (!exact(25)) return false;
      *answer = p;
      const int n = int(GetU32(Bytes(p) + 4));
      bool ok;
      if (id == PACKET_ID_JOBSETCOMLOGGED) {
        ComPortSet set = SetAt(p, 8);
        set[0] &= 0xFE;  // COM 0 does not exist; 100..127 are never bound
        for (uint32_t com = 100; com < 128; ++com) set[com / 8] &= uint8_t(~(1u << (com % 8)));
        ok = job->SetHostSelectedPorts(n, set);
      } else {
        ComPortSet set{};
        ok = job->GetHostSelectedPorts(n, &set);
        std::memcpy(Bytes(*answer) + 8, set.data(), 16);
      }
      (*answer)[24] = char(ok);
      return true;
    }
    case PACKET_ID_JOBSETNAME: {
      QString name;
      if (!ReadText(p, 4, &name, nullptr)) return false;
      job->SetName(name);
      return false;
    }
    case PACKET_ID_JOBSETPATHSPEC: {
      QString folder, spec;
      qsizetype next = 0;
      if (!ReadText(p, 4, &folder, &next) || !ReadText(p, next, &spec, nullptr)) return false;
      job->SetFileSpec(folder, spec);
      return false;
    }
    case PACKET_ID_JOBINCLUDE: {
      if (!exact(5)) return false;
      *answer = p;
      (*answer)[4] = char(job->SetIncluded(p[4] != 0));
      return true;
    }
    case PACKET_ID_JOBSETSEPSEAMS: {
      if (!exact(5)) return false;
      job->SetSeparateSeams(p[4] != 0);
      *answer = p;
      (*answer)[4] = 1;
      return true;
    }
    case PACKET_ID_JOBGETSPSSETTIG:
    case PACKET_ID_JOBSETSPSSETTIG: {
      if (!exact(23)) return false;
      if (id == PACKET_ID_JOBSETSPSSETTIG) {
        const SpsSettings s = SpsSettings::Decode(Bytes(p) + 4);
        if (s.IsValid()) {  // areas 0..6 and 1..2048 bytes; anything else changes nothing
          job->SetSpsConnection(s.address, s.fetchPort, s.writePort);
          SpsSettings stored = s;
          if (stored.address == 0xFFFFFFFFu) stored.address = 0;
          job->SetSps(stored);
        }
      }
      *answer = p;
      const auto e = job->Sps().Encode();
      std::memcpy(Bytes(*answer) + 4, e.data(), e.size());
      return true;
    }
    case PACKET_ID_JOBSETTESTSPS: {
      if (!exact(2080)) return false;
      *answer = p;
      uint8_t* a = Bytes(*answer);
      uint32_t fetchMs = 0, writeMs = 0;
      uint64_t fetchStatus = 0, writeStatus = 0;
      const int32_t result = job->TestSps(a + 4, &fetchMs, &writeMs, &fetchStatus, &writeStatus);
      PutU32(a + 2052, fetchMs);
      PutU32(a + 2056, writeMs);
      PutU64(a + 2060, fetchStatus);
      PutU64(a + 2068, writeStatus);
      PutU32(a + 2076, uint32_t(result));
      return true;
    }
    default: return false;
  }
}
