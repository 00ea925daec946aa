#pragma once
// The alarm history of a controller: one row per alarm with its local time, the seam (or
// group and part), the program and the alarm number with its text. The device tree window
// shows it for an alarm item, clears and refills it, asks it for the selected rows and writes
// its rows into reports (CSV, HTML, fixed-width text).
#include <QByteArrayView>
#include <QStringList>
#include <QWidget>

#include <cstdint>
#include <vector>

class QTextStream;
class QTreeWidget;

// One alarm of an alarm list (12 bytes: FILETIME, part byte, program byte, u16 flag word)
// with the numbers the list shows.
struct AlarmRow {
  std::uint64_t time = 0;
  unsigned group = 0;    // group bits + 4 x block number
  unsigned part = 0;     // 0..31
  unsigned program = 0;  // 0..7
  unsigned alarm = 0;    // alarm number, its text is string 44000 + number
  static AlarmRow FromEntry(const std::uint8_t* entry);
  unsigned Seam() const { return group * 31 + part; }
};

class CAlarmWnd : public QWidget {
  Q_OBJECT

 public:
  // Bytes before the first entry of an alarm list (30-byte head, u32 count).
  static constexpr std::size_t kListHead = 34;
  static constexpr std::size_t kEntrySize = 12;

  explicit CAlarmWnd(QWidget* parent = nullptr);
  ~CAlarmWnd() override;

  // Appends one row per entry of an alarm list; only the entries the list really holds are
  // shown, whatever its count says. False for an empty (null) list.
  bool SetAlarms(QByteArrayView list);
  void ClearList();
  int RowCount() const;
  // The number of selected rows while the list has the keyboard focus, else -1.
  int GetSelectedCount() const;
  // element 0: capacity on entry, number of selected rows on return; the row indices follow
  // from element 1 in list order. 0, 87 for a null array, 234 when the capacity is too small
  // (element 0 then holds the number needed).
  int GetSelectedItems(std::uint32_t* items) const;
  // The selected rows in list order.
  std::vector<std::uint32_t> SelectedRows() const;

  QStringList HeaderTitles() const { return m_titles; }
  // Cell texts of row `row` as shown.
  QStringList RowCells(int row) const;
  void ExportCsv(QTextStream& out, const QString& prefix);
  void ExportHtml(QTextStream& out);
  void ExportText(QTextStream& out, const QString& prefix);

  QTreeWidget* List() const { return m_list; }
  // Whether the columns number parts by group and part (chosen at creation).
  bool UsesGroups() const { return m_groups; }

  // The cells of one alarm: time, group and part (or seam), program, alarm message.
  static QStringList AlarmCells(const AlarmRow& row, bool groups);

 protected:
  void focusInEvent(QFocusEvent* e) override;
  bool eventFilter(QObject* watched, QEvent* e) override;
  void keyPressEvent(QKeyEvent* e) override;

 private:
  void ApplyFont();
  void ResizeColumns();

  QTreeWidget* m_list = nullptr;
  QStringList m_titles;
  bool m_groups = true;
};
