#pragma once
// CMeasureWnd: a measurement list (the seams a controller recorded) on two tabs, "Diagram"
// with the measured-value view and "Part" with the read-only part view of the seam's welding
// program. The child form (a pane of the device tree window) has a seam combo above the tabs;
// the top-level form holds one seam. Every window is listed process-wide from construction
// to destruction. Cuts change only the window's own copy of the list.
#include <QByteArray>
#include <QWidget>

#include <vector>

class CMessView;
class CSchweissView;
class QComboBox;
class QTabWidget;

class CMeasureWnd : public QWidget {
  Q_OBJECT

 public:
  enum class Form { Child, TopLevel };
  explicit CMeasureWnd(Form form, QWidget* parent = nullptr);
  ~CMeasureWnd() override;

  // Closes every top-level measurement window; child forms belong to their container.
  static void CloseAll();
  static const std::vector<CMeasureWnd*>& OpenWindows();

  // Loads a copy of a measurement list (30-byte head, u32 seam count at 30, seams from 34);
  // only the seams that the list really holds are offered. False for an empty list.
  bool SetMeasureList(QByteArrayView list);
  void Clear();
  bool HasData() const { return !m_list.isEmpty(); }
  bool HasSelection() const;
  int SeamCount() const { return m_seams; }
  // The combo's selection in the child form, 0 in the top-level form, -1 without data.
  int SelectedSeam() const;
  bool GetSelectedSeamIds(int* block, int* group, int* part) const;
  bool GetPartName(QString* name) const;
  bool CanPrint() const;

  CMessView* ValueView() const { return m_values; }
  CSchweissView* PartView() const { return m_part; }
  QComboBox* SeamCombo() const { return m_combo; }
  QTabWidget* Tabs() const { return m_tabs; }
  const QByteArray& ListCopy() const { return m_list; }

  // Removes samples [first, end) of the selected seam from the window's copy and shows the
  // seam again; true when something was cut (child form only).
  bool CutSeamValues(int first, int end);

  // Block, group and part of a seam block: from the part record when its byte 123 has bit
  // 0x20, else from the seam's own bytes. False for a null seam.
  static bool GetSeamIds(const std::uint8_t* seam, int* block, int* group, int* part);
  // The combo text of a seam.
  static QString SeamEntryText(const std::uint8_t* seam, bool useGroups);

 protected:
  void keyPressEvent(QKeyEvent* e) override;

 private:
  void ShowSelectedSeam();
  void ShowTab(int tab);
  const std::uint8_t* SeamAt(int index) const;

  Form m_form;
  QComboBox* m_combo = nullptr;
  QTabWidget* m_tabs = nullptr;
  CMessView* m_values = nullptr;
  CSchweissView* m_part = nullptr;
  QByteArray m_list;
  int m_seams = 0;
};
