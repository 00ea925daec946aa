/*
 * Writes tree items to disk, either in binary form or as a readable report. The binary export
 * picks the writer from the item's flags: pool files for folders, tagged files for a part or the
 * gas table. The device export hands binary to the pool writer too. For the other formats it walks
 * the device's subtree and feeds each device or part into one shared data model, from which one
 * table object produces the output. Preset items are refused by both.
 */
#include "devicetree/TreeExport.h"

#include "core/K7Strings.h"
#include "core/K7Utilities.h"
#include "devicetree/CK7DeviceTree.h"
#include "devicetree/ReportWriter.h"
#include "devicetree/TreeImport.h"
#include "devicetree/TreeItems.h"
#include "partdata/PartTable.h"
#include "partdata/SchweissDaten.h"

#include <QFile>

#include <vector>

namespace {

constexpr unsigned kIdsGroupCaption = 62036;
constexpr unsigned kIdsSeamCaption = 62130;

}  // namespace

// The group number runs through the whole controller. Block 1, group 2, part 5 gives group 1 * 4 +
// 2 = 6: with groups on the caption uses 6 and 5, otherwise the running seam number 6 * 31 + 5 =
// 191.
QString ExportPartCaption(unsigned block, unsigned group, unsigned part, bool useGroups) {
  const int g = int(group + 4 * block);
  if (useGroups) return QString::asprintf(LoadK7String(kIdsGroupCaption).toUtf8().constData(), g, int(part));
  return QString::asprintf(LoadK7String(kIdsSeamCaption).toUtf8().constData(), g * 31 + int(part));
}

bool ExportBinary(CK7DeviceTree& tree, TreeHandle node, const QString& path) {
  const std::uint32_t flags = tree.Tree().GetItemFlags(node);
  if (path.isEmpty() || (flags & TreeFlag::kPreset)) return false;
  if (flags & TreeFlag::kDeviceFolder) return tree.SaveDevicePool(node, path);
  if (flags & TreeFlag::kPartFolder) return tree.SavePartPool(node, path);
  if (flags & TreeFlag::kPart) {
    PartItem item;
    if (!tree.GetPartItem(node, &item, nullptr, nullptr, true)) return false;
    const auto record = item.Record();
    // Only the 256-byte record goes out. The index and the other bytes of the item belong to its
    // place in the tree.
    return WriteTaggedFile(path, QByteArrayView(reinterpret_cast<const char*>(record.data()), 256), kTagPart);
  }
  // The gas list is recognised by its handle, not by a flag; an empty table counts as a failed
  // export.
  if (node == tree.FindTopNode(kKindGases)) {
    const QByteArray table = tree.GetGasAliasTable();
    if (table.isEmpty()) return false;
    return WriteTaggedFile(path, table, kTagGasTable);
  }
  return false;
}

bool ExportDeviceData(CK7DeviceTree& tree, TreeHandle device, const QString& path, ExportFormat format) {
  CTreeMgr& mgr = tree.Tree();
  if (!(mgr.GetItemFlags(device) & TreeFlag::kDevice) || (mgr.GetItemFlags(device) & TreeFlag::kPreset)) return false;
  if (format == ExportFormat::Binary) return tree.SaveDevicePool(device, path);

  auto file = CreateReportFile(path);
  if (!file) return false;
  QTextStream& out = *file->out;
  const QString title = tree.Label(device);
  if (format == ExportFormat::Html) WriteHtmlHead(out, title);

  // The table reads from this model, and the model keeps its device data from one step to the
  // next. The walk starts at the device itself, so its data is in place before the first part is
  // set.
  SchweissDaten model;
  CPartTable table(&model);
  for (TreeHandle h = device; h != TREE_NONE; h = mgr.GetNextItem(h, device)) {
    const std::uint32_t flags = mgr.GetItemFlags(h);
    QString caption;
    if (flags & TreeFlag::kDevice) {
      std::array<std::uint8_t, DeviceSummary::kSize> summary{};
      // An unreadable summary or part is left out and the report goes on with the next item.
      if (!tree.GetDeviceSummary(h, summary, nullptr, nullptr, true)) continue;
      model.SetDeviceData(summary.data() + DeviceSummary::kDeviceDataOffset);
    } else if (flags & TreeFlag::kPart) {
      PartItem item;
      if (!tree.GetPartItem(h, &item, nullptr, nullptr, true)) continue;
      unsigned part = 0, group = 0, block = 0;
      tree.GetPartPosition(h, &part, &group, &block);
      caption = ExportPartCaption(block, group, part, tree.UseGroups());
      auto record = item.Record();
      model.SetPart(record.data());
    } else {
      continue;
    }
    table.GetBitmapSize();
    switch (format) {
      case ExportFormat::Html:
        out << "<TABLE SUMMARY=\"&nbsp;\"><TR><TD>\r\n";
        if (!caption.isEmpty())
          out << "&nbsp;</TD></TR><TR><TD><FONT SIZE=-1 FACE=\"Arial\"> " << HtmlEscaped(caption)
              << " </FONT></TD></TR><TR><TD>\r\n";
        out << table.ExportHtml() << "</TD></TR></TABLE>\r\n";
        break;
      case ExportFormat::Text:
        if (!caption.isEmpty()) out << "\r\n" << caption << "\r\n";
        table.ExportText(out, QString());
        out << "\r\n";
        break;
      case ExportFormat::Csv:
        if (!caption.isEmpty()) out << "\r\n" << CsvQuoted(caption) << "\r\n";
        table.ExportCsv(out, QString());
        out << "\r\n";
        break;
      // Not reached, as binary has returned above; the case completes the switch.
      case ExportFormat::Binary:
        break;
    }
  }
  if (format == ExportFormat::Html) out << "</BODY>\r\n</HTML>\r\n";
  return file->Finish();
}
