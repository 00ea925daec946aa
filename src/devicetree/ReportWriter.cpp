/*
 * Turns a device or part of the tree into a printable report and writes it as HTML, tab-and-blank
 * aligned text or CSV. A ReportHeader is filled first from the device summary, the part position,
 * the current time and the user. Each writer then takes a finished ReportContent, opens its file
 * through CreateReportFile, puts out title, header and sections in that order, and returns what
 * Finish says. Section bodies come from callbacks, one per format, and a missing callback just
 * leaves the body empty. The three writers address header rows by index, so they depend on the
 * order fixed in ReportHeader::Rows.
 */
#include "devicetree/ReportWriter.h"

#include "core/Cp1252.h"
#include "core/K7Strings.h"
#include "core/K7Utilities.h"
#include "devicecomm/ParamImage.h"
#include "devicetree/CK7DeviceTree.h"
#include "devicetree/TreeItems.h"
#include "partdata/PartFormat.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImageWriter>
#include <QStringConverter>
#include <QUrl>

#include <cstring>

namespace {

// A zero byte at this offset of the summary means the device carries no header, and the report
// then leaves the whole header block out.
constexpr std::size_t kHeaderPresentOffset = 2560;
// Both times are 4-byte packed values lying back to back: bytes 11 to 14, then 15 to 18.
constexpr std::size_t kCreatedTimeOffset = 11;
constexpr std::size_t kAccessedTimeOffset = 15;

// Reads a fixed-width text that need not be terminated: it ends at the first NUL or, without one,
// at the full field size. Surrounding blanks are dropped after decoding.
QString Field(const std::uint8_t* s, std::size_t at, std::size_t size = DeviceSummary::kTextSize) {
  QByteArrayView raw(reinterpret_cast<const char*>(s + at), qsizetype(size));
  const qsizetype nul = raw.indexOf('\0');
  if (nul >= 0) raw = raw.first(nul);
  return FromCp1252(raw).trimmed();
}

// Same cut as Field, but the bytes stay in code page 1252, because FormatDeviceTitleByNumber takes
// the name undecoded.
QByteArray FieldBytes(const std::uint8_t* s, std::size_t at) {
  QByteArray raw(reinterpret_cast<const char*>(s + at), qsizetype(DeviceSummary::kTextSize));
  const qsizetype nul = raw.indexOf('\0');
  if (nul >= 0) raw.truncate(nul);
  return raw.trimmed();
}

// Assembled byte by byte, so offsets such as 11 need no alignment and the host's byte order
// doesn't matter: 78 56 34 12 gives 0x12345678.
std::uint32_t U32(const std::uint8_t* s, std::size_t at) {
  return std::uint32_t(s[at]) | std::uint32_t(s[at + 1]) << 8 | std::uint32_t(s[at + 2]) << 16 |
         std::uint32_t(s[at + 3]) << 24;
}
int U16(const std::uint8_t* s, std::size_t at) { return int(s[at]) | int(s[at + 1]) << 8; }

// Keeps the stamp both in pieces and joined: the CSV writer gives each piece its own column, while
// Rows hands the joined text to the HTML and text writers.
ReportHeader::Stamp MakeStamp(const QByteArray& name8, std::uint32_t dateTime, int version) {
  ReportHeader::Stamp st;
  st.name = FromCp1252(name8);
  st.date = FormatPackedDate(dateTime);
  st.time = FormatPackedTime(dateTime);
  st.version = FormatVersionNumber(version);
  st.joined = FormatDeviceTitleByNumber(name8, dateTime, version);
  return st;
}

// Only the last suffix is dropped, so "line.a.html" gets the folder "line.a_DATA" beside the
// report.
QString PictureFolder(const QString& path) {
  const QFileInfo fi(path);
  return fi.dir().filePath(fi.completeBaseName() + QStringLiteral("_DATA"));
}

}  // namespace

QString HtmlEscaped(const QString& text) { return text.toHtmlEscaped(); }

// Inner quotes are doubled, so a"b becomes "a""b". Quoting every text keeps commas and line breaks
// inside one field.
QString CsvQuoted(const QString& text) {
  QString q = text;
  q.replace(QLatin1Char('"'), QLatin1String("\"\""));
  return QLatin1Char('"') + q + QLatin1Char('"');
}

QString ReportNotice() { return QStringLiteral(" - report written by K7Tool"); }

// The labels are consecutive string ids and pair with the values by index: 0 to 3 plant texts, 4
// to 6 stamps, 7 device name, 8 group, 9 part. Reordering needs matching changes in the string
// table and in all three writers.
std::vector<std::pair<QString, QString>> ReportHeader::Rows() const {
  const QString values[] = {factory,       department,      production,   machineId, created.joined,
                            accessed.joined, user.joined, deviceName, group,     partText};
  std::vector<std::pair<QString, QString>> rows;
  for (unsigned i = 0; i < 10; ++i) rows.emplace_back(LoadK7String(kIdsHeaderFirst + i), values[i]);
  return rows;
}

// A null summary or a zero marker byte yields the header as constructed, and no other summary byte
// is read.
ReportHeader MakeReportHeader(const std::uint8_t* summary, const ReportPartPosition& position, std::uint32_t now,
                              const QString& userName, int programVersion) {
  ReportHeader h;
  if (!summary || summary[kHeaderPresentOffset] == 0) return h;
  const std::uint8_t* s = summary;
  h.present = true;
  h.factory = Field(s, DeviceSummary::kTextOffsets[0]);
  h.department = Field(s, DeviceSummary::kTextOffsets[1]);
  h.production = Field(s, DeviceSummary::kTextOffsets[2]);
  h.machineId = Field(s, DeviceSummary::kTextOffsets[3]);
  h.created = MakeStamp(FieldBytes(s, DeviceSummary::kTextOffsets[4]), U32(s, kCreatedTimeOffset),
                        U16(s, DeviceSummary::kVersion1Offset));
  h.accessed = MakeStamp(FieldBytes(s, DeviceSummary::kTextOffsets[5]), U32(s, kAccessedTimeOffset),
                         U16(s, DeviceSummary::kVersion2Offset));
  h.user = MakeStamp(ToCp1252(userName), now, programVersion);
  h.deviceName = Field(s, DeviceSummary::kNameOffset);
  // Part 0 stands for a report that isn't about a single part. Group and part texts then stay
  // empty, which makes the writers skip rows 8 and 9.
  if (position.part != 0) {
    // Groups are numbered through across blocks, four to a block: group 3 of block 2 is shown as 3
    // + 4 * 2 = 11.
    h.group = QString::number(position.group + 4 * position.block);
    h.partNumber = QString::number(position.part);
    h.partName = position.name;
    h.partText = QStringLiteral("%1, %2").arg(position.part).arg(position.name);
  }
  return h;
}

// Accepts any node below a device. Without a device above it, or when its summary can't be read,
// the null pointer passed on leads to a report without header.
ReportHeader DeviceReportHeader(const CK7DeviceTree& tree, TreeHandle node, const ReportPartPosition& position) {
  const TreeHandle device = tree.FindAncestorWith(node, TreeFlag::kDevice);
  std::array<std::uint8_t, DeviceSummary::kSize> summary{};
  const bool hasSummary = device != TREE_NONE && tree.GetDeviceSummary(device, summary, nullptr, nullptr, true);
  return MakeReportHeader(hasSummary ? summary.data() : nullptr, position, GetPackedDateTime(), GetLocalUserName(),
                          GetProgramVersionNumber());
}

// The checks run in order, so the name is looked up only for a part whose position was found. If
// the item can't be fetched, the position stands with an empty name.
ReportPartPosition PartPositionOf(const CK7DeviceTree& tree, TreeHandle node) {
  ReportPartPosition pos;
  PartItem item;
  if ((tree.Tree().GetItemFlags(node) & TreeFlag::kPart) && tree.GetPartPosition(node, &pos.part, &pos.group, &pos.block) &&
      tree.GetPartItem(node, &item, nullptr, nullptr, true))
    pos.name = PartRecordName(item.Record());
  return pos;
}

QString ReportTitle(const QString& caption, const ReportHeader& header, const QString& itemName) {
  QString title = caption + QStringLiteral(" - ");
  if (header.present) title += header.deviceName + QStringLiteral(" - ");
  return title + itemName;
}

// The stream keeps a plain pointer to the QFile. As the file lives on the heap, that pointer stays
// valid when the ReportFile is moved to the caller. The file isn't opened in text mode, so line
// ends go out exactly as written.
std::optional<ReportFile> CreateReportFile(const QString& path) {
  ReportFile f;
  f.file = std::make_unique<QFile>(path);
  if (!f.file->open(QIODevice::WriteOnly | QIODevice::Truncate)) return std::nullopt;
  f.out = std::make_unique<QTextStream>(f.file.get());
  f.out->setEncoding(QStringConverter::Utf16LE);
  f.out->setGenerateByteOrderMark(true);
  return f;
}

// The stream buffers, so it must be flushed before its status means anything. The result is taken
// before close, since a successful close clears the file's earlier error, and checked again
// afterwards because closing can fail too.
bool ReportFile::Finish() {
  out->flush();
  const bool ok = out->status() == QTextStream::Ok && file->error() == QFileDevice::NoError;
  file->close();
  return ok && file->error() == QFileDevice::NoError;
}

// Leaves BODY open for the caller to close. The page names no character set; the byte order mark
// from CreateReportFile tells the browser it is UTF-16.
void WriteHtmlHead(QTextStream& out, const QString& title) {
  out << "<!DOCTYPE HTML PUBLIC \"-//IETF//DTD HTML 2.0//EN\">\r\n"
      << "<HTML>\r\n<HEAD>\r\n<TITLE>" << HtmlEscaped(title) << "</TITLE>\r\n"
      << "<STYLE TYPE=\"text/css\">\r\n"
      << "TABLE{empty-cells:show;border-width:0;}\r\n"
      << "BODY\r\n{\r\n  font-family:Arial;\r\n  font-size:12px;\r\n  color:#000000; \r\n"
      << "  background-color: #FFFFFF;\r\n}\r\n</STYLE>\r\n</HEAD>\r\n<BODY>\r\n";
}

bool WriteReportHtml(const QString& path, const ReportContent& r) {
  auto f = CreateReportFile(path);
  if (!f) return false;
  QTextStream& out = *f->out;
  WriteHtmlHead(out, r.title);
  out << "<DIV align=RIGHT><FONT SIZE=-1>" << HtmlEscaped(r.date) << ", " << HtmlEscaped(r.time)
      << "<br>\n</FONT></DIV>\r\n";
  out << "<H2>" << HtmlEscaped(r.title) << "</H2><br>\r\n";
  if (r.header.present) {
    out << "<TABLE SUMMARY=\"&nbsp;\" BORDER=0 CELLSPACING=0 CELLPADDING=2>\r\n";
    const auto rows = r.header.Rows();
    for (std::size_t i = 0; i < rows.size(); ++i) {
      if (i >= 8 && rows[i].second.isEmpty()) continue;  // Group and Part number only with a text
      out << "<TR><TD WIDTH=20>&nbsp;</TD><TD><b>" << HtmlEscaped(rows[i].first)
          << "</b></TD><TD WIDTH=20>&nbsp;</TD><TD>" << HtmlEscaped(rows[i].second) << "</TD></TR>\r\n";
      // A blank row sets off the plant texts (0 to 3) from the stamps (4 to 6), and the stamps
      // from device, group and part.
      if (i == 3 || i == 6) out << "<TR><TD COLSPAN=4>&nbsp;</TD></TR>\r\n";
    }
    out << "</TABLE><br>\r\n";
  }
  for (const ReportSection& s : r.sections) {
    if (!s.heading.isEmpty()) out << "<H3>" << HtmlEscaped(s.heading) << "</H3><br>\r\n";
    out << "<TABLE SUMMARY=\"&nbsp;\">\r\n<TR><TD WIDTH=20>&nbsp;</TD><TD>";
    // The picture is stored as a file in the report's own folder and gets a table row above the
    // section's markup. Failing to create the folder or the image ends the report with false.
    if (!s.picture.isNull()) {
      const QString folder = PictureFolder(path);
      if (!QDir().mkpath(folder)) return false;
      QImageWriter writer(QDir(folder).filePath(QStringLiteral("diagram.bmp")), "bmp");
      if (!writer.write(s.picture)) return false;
      // The folder's own name, percent-encoded: report names may hold blanks, '#' or '%'.
      const QString ref = QString::fromLatin1(QUrl::toPercentEncoding(QFileInfo(folder).fileName()));
      // The reference is relative, so report and folder can be moved together.
      out << "<IMG SRC=\"" << HtmlEscaped(ref) << "/diagram.bmp\" ALT=\"[Diagram]\">"
          << "</TD></TR>\r\n<TR HEIGHT=20><TD COLSPAN=2>&nbsp;</TD></TR><TR><TD WIDTH=20>&nbsp;</TD><TD>";
    }
    // Goes out unescaped: the callback delivers finished markup and has to escape its own texts.
    if (s.html) out << s.html();
    out << "</TD></TR>\r\n</TABLE>\r\n";
  }
  out << "<DIV align=RIGHT><FONT SIZE=-1>" << HtmlEscaped(r.caption + ReportNotice()) << "<br>\n</FONT></DIV>\r\n";
  out << "</BODY>\r\n</HTML>\r\n";
  return f->Finish();
}

bool WriteReportText(const QString& path, const ReportContent& r) {
  auto f = CreateReportFile(path);
  if (!f) return false;
  QTextStream& out = *f->out;
  out << r.title << "\t\t" << r.date << ", " << r.time << "\r\n\r\n";
  if (r.header.present) {
    const auto rows = r.header.Rows();
    // Labels are padded to the longest one so the values line up: with a longest label of 12
    // characters, each value starts after 2 + 12 + 2 = 16 characters.
    int width = 0;
    for (const auto& row : rows) width = std::max(width, int(row.first.size()));
    auto line = [&](const std::pair<QString, QString>& row) {
      out << "  " << row.first.leftJustified(width) << "  " << row.second << "\r\n";
    };
    for (std::size_t i = 0; i < rows.size(); ++i) {
      if (i >= 8 && rows[i].second.isEmpty()) continue;
      line(rows[i]);
      if (i == 3 || i == 6) out << "\r\n";
    }
    out << "\r\n";
  }
  for (const ReportSection& s : r.sections) {
    if (!s.heading.isEmpty()) out << s.heading << "\r\n";
    if (s.text) s.text(out, QString());
    out << "\r\n";
  }
  return f->Finish();
}

bool WriteReportCsv(const QString& path, const ReportContent& r) {
  auto f = CreateReportFile(path);
  if (!f) return false;
  QTextStream& out = *f->out;
  // Five commas put the date into column 6 and the time into column 7.
  out << CsvQuoted(r.title) << ",,,,," << CsvQuoted(r.date) << "," << CsvQuoted(r.time) << "\r\n\r\n";
  if (r.header.present) {
    const auto rows = r.header.Rows();
    const ReportHeader& h = r.header;
    // The leading comma keeps column 1 empty; labels stand in column 2 and values from column 3
    // on.
    for (int i = 0; i < 4; ++i) out << "," << CsvQuoted(rows[size_t(i)].first) << "," << CsvQuoted(rows[size_t(i)].second) << "\r\n";
    out << "\r\n";
    // Same order as rows 4 to 6, from which the labels are taken. Name, date, time and version
    // fill columns 3 to 6.
    const ReportHeader::Stamp* stamps[] = {&h.created, &h.accessed, &h.user};
    for (int i = 0; i < 3; ++i) {
      const ReportHeader::Stamp& st = *stamps[i];
      out << "," << CsvQuoted(rows[size_t(4 + i)].first) << "," << CsvQuoted(st.name) << "," << CsvQuoted(st.date) << ","
          << CsvQuoted(st.time) << "," << CsvQuoted(st.version) << "\r\n";
    }
    out << "\r\n," << CsvQuoted(rows[7].first) << "," << CsvQuoted(h.deviceName) << "\r\n";
    if (!h.group.isEmpty()) out << "," << CsvQuoted(rows[8].first) << "," << CsvQuoted(h.group) << "\r\n";
    if (!h.partText.isEmpty())
      out << "," << CsvQuoted(rows[9].first) << "," << CsvQuoted(h.partNumber) << "," << CsvQuoted(h.partName) << "\r\n";
    out << "\r\n";
  }
  bool first = true;
  for (const ReportSection& s : r.sections) {
    // Headings after the first section get a line feed in front as a gap. Any section ends the
    // "first" state, even one without a heading.
    if (!s.heading.isEmpty()) out << (first ? "" : "\n") << CsvQuoted(s.heading) << "\r\n";
    if (s.csv) s.csv(out, QString());
    first = false;
  }
  out << "\n" << CsvQuoted(r.caption + ReportNotice()) << "\r\n";
  return f->Finish();
}
