#include "server/BackupCommand.h"
#include "devicecomm/ComProtocolKind.h"

#include "core/K7Format.h"
#include "core/K7Strings.h"
#include "devicecomm/DeviceImage.h"
#include "devicecomm/DeviceSummary.h"
#include "partdata/PartEnvironment.h"
#include "partdata/PartFormat.h"
#include "partdata/PartTable.h"
#include "partdata/SchweissDaten.h"
#include "server/K7ToolClient.h"
#include "server/RemoteComPort.h"

#include <QGuiApplication>
#include <QLoggingCategory>
#include <QRegularExpression>
#include <QSaveFile>
#include <QStringEncoder>
#include <QTextStream>

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <vector>

Q_LOGGING_CATEGORY(lcBackup, "server.backup")

namespace {

constexpr uint32_t kBlockTimeoutMs = 5000;
constexpr int kMaxGroup = 3;
constexpr uint8_t kHeaderType = 0x20;
constexpr unsigned kStringPartTitleGroups = 62036;  // "G%dP%02d": block 4*program+group, part
constexpr unsigned kStringPartTitleSeam = 62130;    // "Seam %04d": (4*program+group)*31 + part

// What a backup reads and lists: 16 programs when the controller has them (else 1), groups 0 up
// to status byte 118, at most 3.
struct ControllerShape {
  bool sixteen;
  unsigned programs;
  unsigned groups;
};
ControllerShape ShapeOf(const uint8_t* status) {
  const bool sixteen = status[StatusField::kFeatureFlags] & DeviceImage::kSixteenProgramsBit;
  return {sixteen, sixteen ? 16u : 1u, unsigned(std::min<int>(status[StatusField::kHighestGroup], kMaxGroup)) + 1};
}

QString PartTitle(unsigned program, unsigned group, unsigned part, bool useGroups) {
  const unsigned block = 4 * program + group;
  return useGroups ? K7Format(LoadK7String(kStringPartTitleGroups), int(block), int(part))
                   : K7Format(LoadK7String(kStringPartTitleSeam), int(block * 31 + part));
}

const char* const kHtmlHead[] = {
    "<!DOCTYPE HTML PUBLIC \"-//IETF//DTD HTML 2.0//EN\">", "<HTML>", "<HEAD>"};
const char* const kHtmlStyle[] = {
    "<STYLE TYPE=\"text/css\">", "TABLE{empty-cells:show;border-width:0;}", "BODY", "{",
    "  font-family:Arial;", "  font-size:12px;", "  color:#000000; ", "  background-color: #FFFFFF;",
    "}", "</STYLE>", "</HEAD>", "<BODY>"};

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

uint32_t BackupCommand(const QString& addressText, const QString& fileName, QString* text) {
  return BackupCommand(addressText, fileName, text, {});
}

uint32_t BackupCommand(const QString& addressText, const QString& fileName, QString* text,
                       const std::function<bool()>& cancelled) {
  BackupAddress where;
  if (!ParseBackupAddress(addressText.trimmed(), &where) || fileName.trimmed().isEmpty())
    return kMsgBackupUsage;
  const BackupOutput output = BackupOutputFor(fileName.trimmed());
  // The part tables are laid out with fonts, which a process without a GUI application object
  // (the server) cannot use: refuse before the controller is read.
  if (output != BackupOutput::Archive && !qobject_cast<QGuiApplication*>(QCoreApplication::instance()))
    return kMsgBackupInternalError;
  if (!GetGlobalClient()) CreateGlobalClient();

  CRemoteComPort port(where.address, where.port, where.com);
  const int kind = port.InitCom(0);
  if (kind == kProtoNone && !port.RefusedHolder().isEmpty()) {
    // Another client holds the server: whether a controller is there is unknown, and the user
    // must know whom to ask to let go.
    const QString holder = QString::fromLatin1(port.RefusedHolder());
    qCWarning(lcBackup) << "the server is held by" << holder;
    if (text) *text = K7Format(LoadK7String(kMsgBackupServerHeld), holder);
    return kMsgBackupServerHeld;
  }
  if (kind == kProtoNone || kind == kProtoNetwork) return kMsgBackupNoK7;

  std::vector<uint8_t> image(DeviceImage::kSize, 0);
  // Without the status block the size of the controller is unknown: a backup of program 0
  // alone would claim to be complete.
  if (!port.GetStatusBlock(0, 0, image.data() + DeviceImage::kStatusOffset)) {
    qCWarning(lcBackup) << "status block not read from a kind" << kind << "device, ComResult"
                        << port.LastResult();
    return kMsgBackupReadFailed;
  }
  const ControllerShape shape = ShapeOf(image.data() + DeviceImage::kStatusOffset);
  for (unsigned e = 0; e < shape.programs; ++e) {
    for (unsigned g = 0; g < shape.groups; ++g) {
      const uint32_t bank = shape.sixteen ? 64 + 4 * e + g : g;
      const uint8_t* header = image.data() + DeviceImage::BlockOffset(e, g, 0);
      for (unsigned p = 0; p < 32; ++p) {
        // Part 0 is the group's header; a part is read only when the header marks it used.
        if (p > 0 && !(header[96 + p] & 0x80)) continue;
        if (cancelled && cancelled()) return kMsgBackupReadFailed;
        const uint64_t at = CRemoteComPort::MakeAddress(bank << 24, uint8_t(kHeaderType + p), kBlockTimeoutMs);
        if (!port.ReadK7Block(at, 0, image.data() + DeviceImage::BlockOffset(e, g, p))) {
          qCWarning(lcBackup) << "block" << e << g << p << "not read, ComResult" << port.LastResult();
          return kMsgBackupReadFailed;
        }
      }
    }
  }
  if (KeepsBank8Block(kind)) {
    const uint64_t at = CRemoteComPort::MakeAddress(8u << 24, kHeaderType, kBlockTimeoutMs);
    if (!port.ReadK7Block(at, 0, image.data() + DeviceImage::kBank8HeaderOffset))
      return kMsgBackupReadFailed;
    image[DeviceImage::kBank8FlagOffset] = 1;
  }
  port.CloseCom();
  if (output == BackupOutput::Archive) return SaveDeviceImageZip(fileName, image);
  return WriteBackupListing(fileName, output, std::span<const uint8_t, DeviceImage::kSize>(image.data(), DeviceImage::kSize));
}

BackupOutput BackupOutputFor(const QString& fileName) {
  auto endsWith = [&](const char* ext) { return fileName.endsWith(QLatin1String(ext), Qt::CaseInsensitive); };
  if (endsWith(".csv")) return BackupOutput::Csv;
  if (endsWith(".txt")) return BackupOutput::Text;
  if (endsWith(".htm") || endsWith(".html")) return BackupOutput::Html;
  return BackupOutput::Archive;
}

QString MakeBackupListing(BackupOutput output, std::span<const uint8_t, DeviceImage::kSize> image) {
  std::array<uint8_t, DeviceSummary::kSize> summary{};
  MakeDeviceSummary(summary, image);
  const bool useGroups = CPartEnvironment::Get().UseGroups();
  const ControllerShape shape = ShapeOf(image.data() + DeviceImage::kStatusOffset);

  // One model and table serve every record; the table is laid out again after each load, so
  // that two kinds with the same number of rows never share a grid.
  SchweissDaten model;
  CPartTable table(&model);
  model.SetDeviceData(summary.data() + DeviceSummary::kDeviceDataOffset, false, true);
  table.Layout();

  QString text;
  QTextStream out(&text);
  const bool html = output == BackupOutput::Html;
  auto exportTable = [&] {
    if (html)
      out << table.ExportHtml();
    else if (output == BackupOutput::Csv)
      table.ExportCsv(out, QString());
    else
      table.ExportText(out, QString());
  };

  if (html) {
    const QByteArray name = TrimRecordText(QByteArray(
        reinterpret_cast<const char*>(summary.data() + DeviceSummary::kNameOffset), DeviceSummary::kNameSize));
    for (const char* line : kHtmlHead) out << line << "\r\n";
    // The name is the controller's: escaped, so that it stays text in the document.
    out << "<TITLE>" << RecordText(name).toHtmlEscaped() << "</TITLE>\r\n";
    for (const char* line : kHtmlStyle) out << line << "\r\n";
    out << "<TABLE SUMMARY=\"&nbsp;\"><TR><TD>\r\n";
    exportTable();
    out << "</TD></TR></TABLE>\r\n";
  } else {
    exportTable();
    out << "\r\n";
  }

  for (unsigned e = 0; e < shape.programs; ++e) {
    for (unsigned g = 0; g < shape.groups; ++g) {
      for (unsigned p = 1; p < 32; ++p) {
        if (!(summary[DeviceSummary::PresenceOffset(e, g, p)] & DeviceSummary::kPartInUse)) continue;
        const QString title = PartTitle(e, g, p, useGroups);
        std::array<uint8_t, kK7BlockSize> record;
        std::copy_n(image.begin() + DeviceImage::BlockOffset(e, g, p), kK7BlockSize, record.begin());
        model.SetPart(record.data(), false, false, true);
        table.Layout();
        if (html) {
          out << "<TABLE SUMMARY=\"&nbsp;\"><TR><TD>\r\n"
              << "&nbsp;</TD></TR><TR><TD><FONT SIZE=-1 FACE=\"Arial\"> " << title
              << " </FONT></TD></TR><TR><TD>\r\n";
          exportTable();
          out << "</TD></TR></TABLE>\r\n";
        } else {
          out << "\r\n" << title << "\r\n";
          exportTable();
          out << "\r\n";
        }
      }
    }
  }
  if (html) out << "</BODY>\r\n</HTML>\r\n";
  out.flush();
  return text;
}

uint32_t WriteBackupListing(const QString& fileName, BackupOutput output,
                            std::span<const uint8_t, DeviceImage::kSize> image) {
  QByteArray bytes("\xFF\xFE", 2);
  QStringEncoder utf16le(QStringEncoder::Utf16LE);
  bytes += QByteArray(utf16le(MakeBackupListing(output, image)));
  // QSaveFile writes beside the target and renames only on commit: a failed backup never
  // leaves a half-written listing in place of the previous one.
  QSaveFile file(fileName);
  if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.commit()) {
    qCWarning(lcBackup) << "listing not written to" << fileName << file.errorString();
    return kMsgBackupFileWriteError;
  }
  return 0;
}
