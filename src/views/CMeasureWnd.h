#pragma once
// CMeasureWnd: a measurement list (the seams a controller recorded) on two tabs, "Diagram"
// with the measured-value view and "Part" with the read-only part view of the seam's welding
// program. The child form (a pane of the device tree window) has a seam combo above the tabs;
// the top-level form holds one seam. Every window is listed process-wide from construction
// to destruction. Cuts change only the window's own copy of the list.
#include <QByteArray>
#include <QSize>
#include <QWidget>

#include <cstdint>
#include <utility>
#include <vector>

class CMessView;
class CSchweissView;
class QAction;
class QComboBox;
class QMenuBar;
class QPainter;
class QPrinter;
class QTabWidget;

class CMeasureWnd : public QWidget {
  Q_OBJECT

 public:
  enum class Form { Child, TopLevel };
  explicit CMeasureWnd(Form form, QWidget* parent = nullptr);
  ~CMeasureWnd() override;

  // A top-level window with one seam list (deletes itself when closed), titled `title`,
  // placed where the last one was (or sized to its content) and shown. Null when the list
  // holds no seam.
  static CMeasureWnd* OpenSeamWindow(const QByteArray& list, const QString& title);

  // Makes the seam rows of the log list (and the log browser) open here: they become links.
  // A log list that goes closes the windows.
  static void InstallSeamOpener();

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
  // 1 when the keyboard focus is inside the window and a seam is chosen, else -1.
  int GetSelectedCount() const;
  bool GetSelectedSeamIds(int* block, int* group, int* part) const;
  bool GetPartName(QString* name) const;
  bool CanPrint() const;

  // Top-level form: the stored placement, else a size that shows the diagram and the part
  // whole, centred on the application's main window. False for the child form.
  bool RestoreWindowPos();
  // The printed page: the window title, then the diagram and/or the part with their
  // headings, from the origin; the drawn extent.
  QSize RenderPage(QPainter& painter, bool values, bool part);
  // Prints through the print setup dialog; PrintTo on a printer set up by the caller.
  bool Print(bool values, bool part);
  bool PrintTo(QPrinter& printer, bool values, bool part, QString* error = nullptr);
  // Exports the visible tab (the diagram's or the part's own export).
  bool ExportVisible();
  // Runs a command of the menu as the menu would (false: not enabled here).
  bool RunCommand(int id);
  // The menu bar of the top-level form (null in the child form).
  QMenuBar* MenuBar() const { return m_menu; }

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
  void closeEvent(QCloseEvent* e) override;

 private:
  void BuildMenu();
  void UpdateCommands();
  void ShowSelectedSeam();
  void ShowTab(int tab);
  const std::uint8_t* SeamAt(int index) const;

  Form m_form;
  QComboBox* m_combo = nullptr;
  QTabWidget* m_tabs = nullptr;
  QMenuBar* m_menu = nullptr;
  std::vector<std::pair<int, QAction*>> m_actions;
  CMessView* m_values = nullptr;
  CSchweissView* m_part = nullptr;
  QByteArray m_list;
  int m_seams = 0;
};
