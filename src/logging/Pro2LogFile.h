#pragma once
// Pro2 log files: one header, then 16-byte records; a record of type 1 is followed by the
// 272-byte Pro2LogSeamInfo and count × 8 sample bytes. Little-endian, times are FILETIMEs.
//
// Header forms, told apart by their first 8 bytes:
//   "PRO2LOG3" 2126 bytes: the 78-byte header and the 2048-byte part-number area at 78
//   "K7PR2LOG"   78 bytes: magic, version text 8, device name 16 (32), part number 48 (15),
//                          COM 63, u32 serial 64, u16 firmware × 100 at 68, FILETIME 70
//   "K7TOOLOG"   64 bytes: the first 64 bytes of the above (older files, read only)
// Readers normalise every form to the 2126-byte image: the 15 bytes at 48 become the start of
// the part-number area when the file has none.
//
// File names come from a template of tags (ExpandLogFileSpec). Folders in templates are
// written with backslashes, as the settings and the requests carry them; the file system
// path is made from that with NativeLogPath.
#include <QByteArray>
#include <QDateTime>
#include <QString>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>

class QFile;

namespace pro2log {

constexpr size_t kHeaderSizeLong = 2126;   // "PRO2LOG3"
constexpr size_t kHeaderSizeShort = 78;    // "K7PR2LOG"
constexpr size_t kHeaderSizeOld = 64;      // "K7TOOLOG"
constexpr size_t kVersionAt = 8;
constexpr size_t kDeviceNameAt = 16;
constexpr size_t kShortPartNumberAt = 48;  // 15 bytes
constexpr size_t kShortPartNumberSize = 15;
constexpr size_t kComAt = 63;
constexpr size_t kSerialAt = 64;
constexpr size_t kFirmwareAt = 68;
constexpr size_t kTimeAt = 70;
constexpr size_t kPartNumberAt = 78;
constexpr size_t kPartNumberSize = 2048;
constexpr size_t kRecordSize = 16;
constexpr size_t kSeamInfoSize = 272;
constexpr size_t kSampleSize = 8;

// Record types and status codes as they appear in files.
enum RecordType : uint8_t {
  kRecSeamData = 1,
  kRecSeamStart = 2,
  kRecWelding = 3,
  kRecProgramChange = 4,
  kRecSeamEnd = 5,
  kRecAlarmShown = 6,
  kRecAlarm = 7,
  kRecStatus = 8,
};
constexpr uint8_t kCodePlcError = 211;       // "SPS communication error"
constexpr uint8_t kCodeFileCreateError = 212;  // "LOG File creation error" (log window only)

using Header = std::array<uint8_t, kHeaderSizeLong>;

// The header size of the form that the first 8 bytes name; 0 for anything else.
size_t HeaderSizeOfMagic(const uint8_t* first8);

// Reads and normalises the header of an open file positioned at its start. Leaves the file at
// the first record. nullopt when the file is not a log file or is shorter than its header.
std::optional<Header> ReadHeader(QFile& file, size_t* headerSize = nullptr);

// One entry of the record stream.
struct Entry {
  qint64 offset = 0;                        // of the record in the file
  std::array<uint8_t, kRecordSize> record{};
  // Type 1 only: the seam info and the samples that could be read (fewer than its count when
  // the file ends inside them; then `cut` is set).
  std::array<uint8_t, kSeamInfoSize> seamInfo{};
  QByteArray samples;
  bool cut = false;
};

// Walks a log file's records. The walk ends at the first short read; a type-1 record whose
// seam info is short ends it there.
class CReader {
 public:
  CReader();
  ~CReader();
  bool Open(const QString& path);
  const Header& GetHeader() const { return m_header; }
  size_t HeaderSize() const { return m_headerSize; }
  // The next entry; false at the end. With loadSamples false the samples are skipped.
  bool Next(Entry* entry, bool loadSamples = true);

 private:
  std::unique_ptr<QFile> m_file;
  Header m_header{};
  size_t m_headerSize = 0;
};

// ---- File names ----------------------------------------------------------------------------

// The job's folder with the file spec appended, one backslash between them.
QString AppendLogPath(const QString& folder, const QString& spec);

struct SpecValues {
  uint32_t serverAddress = 0;  // network order as it travels; 0xFFFFFFFF this PC's server
  uint16_t serverPort = 0;
  QString serverName;
  QByteArray deviceName;       // 8-bit, NUL-terminated inside its field
  const uint8_t* partNumber = nullptr;  // the part-number area
  int partNumberCount = 0;     // bytes fetched (0: none), at most 2048
  int com = 0;
  QDateTime localTime;         // the moment the file is opened, local time
};

// Replaces the tags of the template in one left-to-right pass (tags matched without regard
// to case, the longer first), then: '/' becomes '\', characters that are invalid in a file
// name or wildcards become '_', and a ':' from position 2 on becomes '.'. Values that come
// from outside (device name, server name, part-number text) are plain names: separators in
// them become '_'.
QString ExpandLogFileSpec(const QString& tmpl, const SpecValues& v);

// The file-system path of an expanded name: backslashes become '/', components "." and ".."
// become "_", empty components are dropped. A relative result is taken below `root`.
QString NativeLogPath(const QString& expanded, const QString& root);

// Creates every folder of the path (not the file); failures are left to the file's creation.
void CreateLogFolders(const QString& nativePath);

// The path itself when no file of that name exists, else "<stem>_<nnnn><ext>" with the first
// free n from 1.
QString FreeLogFileName(const QString& nativePath);

// Creates a new log file for `nativePath` (the path itself, else the first free
// "<stem>_<nnnn><ext>"), mode 0640, never through a link and never over an existing file.
// With a `confinement` folder the path must lie below it: its folders are opened (and made,
// mode 0750) one at a time from that folder's descriptor, refusing links, ".." and folders
// of unexpected owners, so that a link placed anywhere on the way cannot lead the writer out.
// Returns the open descriptor and the file's path in *created, or -1 (the reason is logged).
int CreateLogFile(const QString& nativePath, const QString& confinement, QString* created);

// FILETIME (100 ns since 1601, UTC) to local time.
QDateTime LocalTimeOfFileTime(uint64_t fileTime);

}  // namespace pro2log
