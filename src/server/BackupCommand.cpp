#include "server/BackupCommand.h"

#include "devicecomm/DeviceImage.h"
#include "server/K7ToolClient.h"
#include "server/RemoteComPort.h"

#include <QLoggingCategory>
#include <QRegularExpression>

#include <arpa/inet.h>

#include <vector>

Q_LOGGING_CATEGORY(lcBackup, "server.backup")

namespace {

constexpr uint32_t kBlockTimeoutMs = 5000;
constexpr int kStatusGroupsByte = 118;
constexpr int kMaxGroup = 3;
constexpr uint8_t kHeaderType = 0x20;

bool ParseNumber(const QString& text, uint32_t max, uint32_t* out) {
  static const QRegularExpression digits(QStringLiteral("^[0-9]{1,5}$"));
  if (!digits.match(text).hasMatch()) return false;
  const uint32_t v = text.toUInt();
  if (v == 0 || v > max) return false;
  *out = v;
  return true;
}

}  // namespace

bool ParseBackupAddress(const QString& text, BackupAddress* out) {
  BackupAddress a;
  QString host = text;
  const int colon = text.indexOf(QLatin1Char(':'));
  if (colon > 0) {
    host = text.left(colon);
    const QString rest = text.mid(colon + 1);
    const int dot = rest.lastIndexOf(QLatin1Char('.'));
    QString portText = rest;
    if (dot >= 0) {
      portText = rest.left(dot);
      uint32_t com = 0;
      if (!ParseNumber(rest.mid(dot + 1), 99, &com)) return false;
      a.com = com;
    }
    uint32_t port = 0;
    if (!ParseNumber(portText, 65535, &port)) return false;
    a.port = uint16_t(port);
  } else if (colon == 0) {
    return false;
  }
  in_addr in{};
  if (::inet_pton(AF_INET, host.toLatin1().constData(), &in) != 1) return false;
  a.address = in.s_addr;  // network order, kept byte for byte
  if (a.address == 0 || a.address == 0xFFFFFFFFu) return false;
  *out = a;
  return true;
}

uint32_t BackupCommand(const QString& addressText, const QString& fileName) {
  BackupAddress where;
  if (!ParseBackupAddress(addressText.trimmed(), &where) || fileName.trimmed().isEmpty())
    return kMsgBackupUsage;
  // The listings (CSV, text, HTML) need the part exports, which this build does not have
  // yet: refuse them before the controller is read rather than write an archive under their
  // name.
  static const QRegularExpression listing(QStringLiteral("\\.(csv|txt|htm|html)$"),
                                          QRegularExpression::CaseInsensitiveOption);
  if (listing.match(fileName.trimmed()).hasMatch()) return kMsgBackupInternalError;
  if (!GetGlobalClient()) CreateGlobalClient();

  CRemoteComPort port(where.address, where.port, where.com);
  const int kind = port.InitCom(0);
  if (kind == 0 || kind == 4) return kMsgBackupNoK7;

  std::vector<uint8_t> image(DeviceImage::kSize, 0);
  // Without the status block the size of the controller is unknown: a backup of program 0
  // alone would claim to be complete.
  if (!port.GetStatusBlock(0, 0, image.data() + DeviceImage::kStatusOffset)) {
    qCWarning(lcBackup) << "status block not read from a kind" << kind << "device, ComResult"
                        << port.LastResult();
    return kMsgBackupReadFailed;
  }
  const uint8_t* status = image.data() + DeviceImage::kStatusOffset;
  const bool sixteen = status[150] & DeviceImage::kSixteenProgramsBit;
  const unsigned programs = sixteen ? 16 : 1;
  const unsigned groups = unsigned(std::min<int>(status[kStatusGroupsByte], kMaxGroup)) + 1;

  for (unsigned e = 0; e < programs; ++e) {
    for (unsigned g = 0; g < groups; ++g) {
      const uint32_t bank = sixteen ? 64 + 4 * e + g : g;
      const uint8_t* header = image.data() + DeviceImage::BlockOffset(e, g, 0);
      for (unsigned p = 0; p < 32; ++p) {
        // Part 0 is the group's header; a part is read only when the header marks it used.
        if (p > 0 && !(header[96 + p] & 0x80)) continue;
        const uint64_t at = CRemoteComPort::MakeAddress(bank << 24, uint8_t(kHeaderType + p), kBlockTimeoutMs);
        if (!port.ReadK7Block(at, 0, image.data() + DeviceImage::BlockOffset(e, g, p))) {
          qCWarning(lcBackup) << "block" << e << g << p << "not read, ComResult" << port.LastResult();
          return kMsgBackupReadFailed;
        }
      }
    }
  }
  if (kind == 1 || kind == 5 || kind == 6 || kind == 7) {
    const uint64_t at = CRemoteComPort::MakeAddress(8u << 24, kHeaderType, kBlockTimeoutMs);
    if (!port.ReadK7Block(at, 0, image.data() + DeviceImage::kBank8HeaderOffset))
      return kMsgBackupReadFailed;
    image[DeviceImage::kBank8FlagOffset] = 1;
  }
  port.CloseCom();
  return SaveDeviceImageZip(fileName, image);
}
