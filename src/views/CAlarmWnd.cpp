/*
 * Shows alarm records as table rows and exports them as CSV, HTML or plain text. SetAlarms walks a
 * binary list, AlarmRow::FromEntry unpacks each record and AlarmCells turns it into column texts.
 * From then on the tree widget is the only store: selection queries ask it directly, and the
 * exports read its texts back through RowCells. m_groups, set once in the constructor, chooses
 * between group and part columns or a single seam column, and titles and cells both depend on it.
 */
#include "views/CAlarmWnd.h"
#include "core/K7CommandIds.h"

#include "core/ByteOrder.h"
#include "core/CK7ToolApp.h"
#include "core/K7AppServices.h"
#include "core/K7Commands.h"
#include "core/K7Draw.h"
#include "core/K7Strings.h"
#include "logging/CPro2LogHandler.h"
#include "views/MessValues.h"
#include "views/WatchFile.h"

#include <QHeaderView>
#include <QKeyEvent>
#include <QPointer>
#include <QTextStream>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <algorithm>

namespace {

constexpr unsigned kIdsAlarmList = 62002;
constexpr unsigned kIdsTime = 62003;
constexpr unsigned kIdsGroup = 62004;
constexpr unsigned kIdsPart = 62005;
constexpr unsigned kIdsProgram = 62006;
constexpr unsigned kIdsAlarmMessage = 62007;
constexpr unsigned kIdsSeam = 62129;
constexpr unsigned kAlarmTextBase = 44000;
constexpr unsigned kAlarmValuesChanged = 41;

QString Hex(int index) {
  // Pads to six hex digits, so the value 255 becomes "#0000FF".
  return QStringLiteral("#%1").arg(GetPaletteColorHtml(index, false), 6, 16, QLatin1Char('0')).toUpper();
}

// A cell holding just one blank would collapse in HTML, so it becomes a non-breaking space; other
// text is escaped.
QString HtmlCell(const QString& s) { return s == QLatin1String(" ") ? QStringLiteral("&nbsp;") : s.toHtmlEscaped(); }

// Doubles inner quotes and adds the separator itself, so a"b becomes "a""b", and every exported
// line ends with a comma.
QString CsvCell(const QString& s) {
  QString q = s;
  q.replace(QLatin1Char('"'), QStringLiteral("\"\""));
  return QLatin1Char('"') + q + QStringLiteral("\",");
}

}  // namespace

// Reads 12 bytes from `e`, which the caller must have checked to be there: eight for the time, two
// packed bytes and two for the alarm flags. With e[8] = 0x65 and e[9] = 0x13, part is 5 (the low
// five bits) and program is 3 (the low three bits).
AlarmRow AlarmRow::FromEntry(const std::uint8_t* e) {
  AlarmRow r;
  r.time = GetU64(e);
  r.part = e[8] & 0x1F;
  r.group = unsigned(e[8] >> 5) + 4u * unsigned(e[9] >> 4);
  r.program = e[9] & 7;
  r.alarm = AlarmNumberFromFlags(GetU16(e + 10));
  return r;
}

// The cells must come in the order of the titles built in the constructor, with the same value for
// `groups`, or texts land under the wrong heading.
QStringList CAlarmWnd::AlarmCells(const AlarmRow& row, bool groups) {
  QStringList c;
  c << mess::FileTimeText(row.time);
  if (groups) c << QString::number(row.group) << QString::number(row.part);
  else c << QString::number(row.Seam());
  // A dash stands for program 0, and also for alarm 41 whatever its program number is.
  c << (row.program == 0 || row.alarm == kAlarmValuesChanged ? QStringLiteral("-") : QString::number(row.program));
  QString message = QString::number(row.alarm);
  // The text number is 44000 plus the alarm number, so alarm 41 loads text 44041. If that text is
  // empty, the cell shows the bare number.
  const QString text = LoadK7String(kAlarmTextBase + row.alarm);
  if (!text.isEmpty()) message += QStringLiteral(" = ") + text;
  c << message;
  return c;
}

CAlarmWnd::CAlarmWnd(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("view59651"));
  setFocusPolicy(Qt::TabFocus);
  m_groups = WatchUsesGroups();
  m_titles << LoadK7String(kIdsTime);
  if (m_groups) m_titles << LoadK7String(kIdsGroup) << LoadK7String(kIdsPart);
  else m_titles << LoadK7String(kIdsSeam);
  m_titles << LoadK7String(kIdsProgram) << LoadK7String(kIdsAlarmMessage);

  m_list = new QTreeWidget(this);
  m_list->setObjectName(QStringLiteral("list1"));
  m_list->setRootIsDecorated(false);
  m_list->setUniformRowHeights(true);
  m_list->setAllColumnsShowFocus(true);
  m_list->setSelectionMode(QAbstractItemView::ExtendedSelection);
  m_list->setSelectionBehavior(QAbstractItemView::SelectRows);
  m_list->setColumnCount(int(m_titles.size()));
  m_list->setHeaderLabels(m_titles);
  m_list->header()->setStretchLastSection(true);
  // Key presses go to the list while it has the focus, so this window sees them first only through
  // the filter.
  m_list->installEventFilter(this);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(m_list);
  setFocusProxy(nullptr);
  // The font must be set before the columns are sized, because their widths are measured with it.
  ApplyFont();
  ResizeColumns();
  if (CK7ToolApp* app = K7App()) {
    // The application keeps the listener and may call it after this window is gone; the QPointer
    // is null by then and the call does nothing.
    QPointer<CAlarmWnd> self(this);
    app->AddSettingsChangeListener([self] {
      if (!self) return;
      self->ApplyFont();
      self->ResizeColumns();
      self->m_list->viewport()->update();
    });
  }
}

CAlarmWnd::~CAlarmWnd() = default;

void CAlarmWnd::ApplyFont() {
  // Falls back to size 120 when there is no application object.
  const int size = K7App() ? K7App()->GetFontSize() : 120;
  m_list->setFont(CreateFaceFontHandle(size, QStringLiteral("Verdana"), false));
}

void CAlarmWnd::ResizeColumns() {
  // Each column as wide as its widest cell or its title.
  for (int c = 0; c < m_list->columnCount(); ++c) m_list->resizeColumnToContents(c);
}

// Appends to the rows already shown; call ClearList first to replace them. A list shorter than its
// head is refused and changes nothing, while one with a head and no entries succeeds.
bool CAlarmWnd::SetAlarms(QByteArrayView list) {
  if (list.isNull() || list.size() < qsizetype(kListHead)) return false;
  const auto* p = reinterpret_cast<const std::uint8_t*>(list.data());
  // The count of a stored list is not trusted: only entries inside the list are shown.
  const std::uint64_t room = (std::uint64_t(list.size()) - kListHead) / kEntrySize;
  // If the head claims 10 entries but the data has room for 3, three are shown; if it claims 2,
  // two are shown.
  const std::uint64_t count = std::min<std::uint64_t>(GetU32(p + 30), room);
  QList<QTreeWidgetItem*> items;
  items.reserve(qsizetype(count));
  for (std::uint64_t i = 0; i < count; ++i) {
    const AlarmRow row = AlarmRow::FromEntry(p + kListHead + i * kEntrySize);
    items << new QTreeWidgetItem(AlarmCells(row, m_groups));
  }
  // Has to be read before the new rows go in. Only the first filling selects a row, so a later
  // append leaves the user's selection alone.
  const bool wasEmpty = m_list->topLevelItemCount() == 0;
  m_list->addTopLevelItems(items);
  if (wasEmpty && !items.isEmpty()) {
    m_list->setCurrentItem(items.first());
    items.first()->setSelected(true);
  }
  ResizeColumns();
  return true;
}

void CAlarmWnd::ClearList() { m_list->clear(); }

int CAlarmWnd::RowCount() const { return m_list->topLevelItemCount(); }

// Row numbers come out in ascending order, whatever order the user selected them in.
std::vector<std::uint32_t> CAlarmWnd::SelectedRows() const {
  std::vector<std::uint32_t> rows;
  for (int i = 0; i < m_list->topLevelItemCount(); ++i)
    if (m_list->topLevelItem(i)->isSelected()) rows.push_back(std::uint32_t(i));
  return rows;
}

int CAlarmWnd::GetSelectedCount() const {
  // -1 says that the list does not have the focus, which differs from 0 for a focused list with
  // nothing selected.
  if (!m_list->hasFocus()) return -1;
  return int(SelectedRows().size());
}

// items[0] carries the capacity in and the number of selected rows out; the row numbers follow
// from items[1], so the buffer needs one element more than its capacity. With capacity 2 and three
// rows selected, items[0] becomes 3, nothing is copied and 234 is returned, so the caller can
// retry with more room.
int CAlarmWnd::GetSelectedItems(std::uint32_t* items) const {
  if (!items) return 87;
  const std::vector<std::uint32_t> rows = SelectedRows();
  const std::uint32_t capacity = items[0];
  items[0] = std::uint32_t(rows.size());
  if (capacity < rows.size()) return 234;
  std::copy(rows.begin(), rows.end(), items + 1);
  return 0;
}

QStringList CAlarmWnd::RowCells(int row) const {
  QStringList cells;
  const QTreeWidgetItem* item = m_list->topLevelItem(row);
  // A row number out of range gives an empty list instead of a null access.
  if (!item) return cells;
  for (int c = 0; c < m_list->columnCount(); ++c) cells << item->text(c);
  return cells;
}

// Every line, the titles included, starts with `prefix`, which is written as it is, without
// quoting or a separator.
void CAlarmWnd::ExportCsv(QTextStream& out, const QString& prefix) {
  out << prefix;
  for (const QString& t : m_titles) out << CsvCell(t);
  out << "\r\n";
  for (int r = 0; r < RowCount(); ++r) {
    out << prefix;
    for (const QString& cell : RowCells(r)) out << CsvCell(cell);
    out << "\r\n";
  }
}

void CAlarmWnd::ExportHtml(QTextStream& out) {
  out << "<TABLE SUMMARY=\"" << LoadK7String(kIdsAlarmList).toHtmlEscaped() << "\" BORDER=1 BORDERCOLOR=" << Hex(3)
      << " BGCOLOR=" << Hex(1) << " CELLSPACING=0 CELLPADDING=2>\r\n<TR>\r\n";
  for (const QString& t : m_titles)
    out << "<TD BGCOLOR=" << Hex(52) << "><FONT COLOR=" << Hex(50) << ">" << HtmlCell(t) << "</FONT></TD>";
  out << "</TR>\r\n";
  for (int r = 0; r < RowCount(); ++r) {
    const QStringList cells = RowCells(r);
    out << "<TR>\r\n";
    // Only the first column, the time, gets a background of its own; the other cells show the
    // table's.
    for (int c = 0; c < cells.size(); ++c) {
      if (c == 0) out << "<TD BGCOLOR=" << Hex(51) << ">" << HtmlCell(cells[c]) << "</TD>";
      else out << "<TD>" << HtmlCell(cells[c]) << "</TD>";
    }
    out << "</TR>\r\n";
  }
  out << "</TABLE>\r\n";
}

void CAlarmWnd::ExportText(QTextStream& out, const QString& prefix) {
  // Two passes are needed: the widths must be known from the titles and all rows before the first
  // border is drawn. A title of 4 characters over a longest cell of 8 gives 8 dashes and a title
  // padded with 4 blanks.
  std::vector<int> width(std::size_t(m_titles.size()), 0);
  auto measure = [&](const QStringList& cells) {
    for (int c = 0; c < cells.size() && c < int(width.size()); ++c)
      width[std::size_t(c)] = std::max(width[std::size_t(c)], int(cells[c].size()));
  };
  measure(m_titles);
  for (int r = 0; r < RowCount(); ++r) measure(RowCells(r));
  auto border = [&] {
    out << prefix << '+';
    for (int w : width) out << QString(w, QLatin1Char('-')) << '+';
    out << "\r\n";
  };
  auto line = [&](const QStringList& cells) {
    out << prefix << '|';
    // Runs over the widths, not the cells, so a row with too few cells is filled with blanks and
    // the bars stay aligned.
    for (std::size_t c = 0; c < width.size(); ++c)
      out << cells.value(int(c)).leftJustified(width[c], QLatin1Char(' ')) << '|';
    out << "\r\n";
  };
  border();
  line(m_titles);
  border();
  for (int r = 0; r < RowCount(); ++r) line(RowCells(r));
  border();
}

void CAlarmWnd::focusInEvent(QFocusEvent* e) {
  // The rows take the focus; an empty list hands it back to the window that had it.
  if (RowCount() > 0) {
    m_list->setFocus(e->reason());
    return;
  }
  QWidget::focusInEvent(e);
}

bool CAlarmWnd::eventFilter(QObject* watched, QEvent* e) {
  if (watched == m_list && e->type() == QEvent::KeyPress) {
    auto* k = static_cast<QKeyEvent*>(e);
    // Only the bare Delete key runs the command; with a modifier the event passes on. Returning
    // true keeps the tree widget from handling the key as well.
    if (k->key() == Qt::Key_Delete && k->modifiers() == Qt::NoModifier) {
      K7Commands().Execute(kCmdDelete);
      return true;
    }
    // F1 is consumed even when no manual handler is set.
    if (k->key() == Qt::Key_F1) {
      if (const auto& open = K7AppServices().openManualSection) open(QStringLiteral("3.10"));
      return true;
    }
  }
  return QWidget::eventFilter(watched, e);
}

// Serves F1 while this window itself has the focus, as with an empty list; presses in the list are
// caught by eventFilter.
void CAlarmWnd::keyPressEvent(QKeyEvent* e) {
  if (e->key() == Qt::Key_F1) {
    if (const auto& open = K7AppServices().openManualSection) open(QStringLiteral("3.10"));
    return;
  }
  QWidget::keyPressEvent(e);
}
