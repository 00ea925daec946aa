#pragma once
// The report files of the tree's export: UTF-16LE text with a byte-order mark and CRLF line
// ends, as HTML, tab-separated text or CSV. Every text that comes from a controller, a part or
// the user is escaped for HTML and quoted for CSV; a picture's folder name is URL-encoded in
// its HTML reference. The window side (which view is shown, its tables) supplies the sections.
#include "devicecomm/DeviceSummary.h"
#include "devicetree/CTree.h"

#include <QImage>
#include <QString>
#include <QTextStream>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

class CK7DeviceTree;
class QFile;

// Labels of the header block (string ids 60118-60127).
inline constexpr unsigned kIdsHeaderFirst = 60118;
inline constexpr unsigned kIdsHeaderLast = 60127;
inline constexpr unsigned kIdsDiagram = 62015;
inline constexpr unsigned kIdsPart = 62016;

// Where the shown item sits: block, group and part number (0: no part), and the part's name.
struct ReportPartPosition {
  unsigned block = 0, group = 0, part = 0;
  QString name;
};

// The device header of a report, taken from the device summary. Present only when the
// summary's byte 2560 is not zero.
struct ReportHeader {
  struct Stamp {
    QString name, date, time, version;  // CSV columns
    QString joined;                     // "%s; %s, %s" and the version (HTML, text, print)
  };
  bool present = false;
  QString factory, department, production, machineId;
  Stamp created, accessed, user;
  QString deviceName;
  QString group;         // "%d" of group + 4 × block; empty without a part number
  QString partText;      // "%d, %s" (number, name); empty without a part number
  QString partNumber;    // CSV: the number alone
  QString partName;      // CSV: the name

  // The labels (language's texts) and their values in the order of the header block, with
  // Group and Part number included even when empty.
  std::vector<std::pair<QString, QString>> Rows() const;
};

// `summary` may be null (no device: an all-zero summary). `now` is a packed date-time.
ReportHeader MakeReportHeader(const std::uint8_t* summary, const ReportPartPosition& position, std::uint32_t now,
                              const QString& userName, int programVersion);

// The header of the controller that `node` is or belongs to, stamped now by this user and
// program; not present when there is no such controller.
ReportHeader DeviceReportHeader(const CK7DeviceTree& tree, TreeHandle node, const ReportPartPosition& position);
// Block, group, number and name of a part item; empty for anything else.
ReportPartPosition PartPositionOf(const CK7DeviceTree& tree, TreeHandle node);

// "caption - device name - item name" (the device part only when the header is present).
QString ReportTitle(const QString& caption, const ReportHeader& header, const QString& itemName);

// One section of the report body: an optional heading, an optional picture (HTML only, saved
// as "diagram.bmp" in the report's "_DATA" folder) and the section's own table in each form.
struct ReportSection {
  QString heading;
  QImage picture;
  std::function<QString()> html;
  std::function<void(QTextStream&, const QString&)> text;
  std::function<void(QTextStream&, const QString&)> csv;
};

struct ReportContent {
  QString title;
  QString date, time;  // when the report is written
  QString caption;     // the main window's caption, for the closing line
  ReportHeader header;
  std::vector<ReportSection> sections;
};

// False only when the file (or, for a picture, its folder) cannot be created or written.
bool WriteReportHtml(const QString& path, const ReportContent& report);
bool WriteReportText(const QString& path, const ReportContent& report);
bool WriteReportCsv(const QString& path, const ReportContent& report);

// ---- Shared by the device export -----------------------------------------------------------
// A UTF-16LE text file with its byte-order mark; null when it cannot be created.
struct ReportFile {
  std::unique_ptr<QFile> file;
  std::unique_ptr<QTextStream> out;
  bool Finish();  // flush and close; false when a write failed
};
std::optional<ReportFile> CreateReportFile(const QString& path);
QString HtmlEscaped(const QString& text);
// A CSV field in double quotes with its quotes doubled.
QString CsvQuoted(const QString& text);
// The head of an HTML file up to and including "<BODY>", with the title escaped.
void WriteHtmlHead(QTextStream& out, const QString& title);
// The notice after the caption at the end of the HTML and CSV reports.
QString ReportNotice();
