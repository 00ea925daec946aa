#pragma once
// The part editor view: shows one part (a welding program), a controller's device-data block
// (kind 248) or a material entry (kind 249) as its table, centred when it fits and scrolled by
// the pixel when it does not, and edits it one cell at a time with an in-place editor
// (CDynCtrl) laid over the cell. The part model (SchweissDaten), its table (CPartTable: layout,
// drawing, hit tests, exports) and the cell editing (CPartCellEdit) do the work; the view adds
// the window: painting with the focus frame, keys and mouse, the end-of-edit protocol with its
// undo steps, the part clipboard, undo and redo, the export into files and printing.
//
// A host (ISchweissViewHost) creates the view as a child ("view59650"), loads it through the
// operations below and routes its edit, print and export commands to it. Everything runs on
// the GUI thread. An edit in progress is committed, never dropped, by every operation that
// reloads or reshapes the part.
#include "partdata/IPartHost.h"
#include "partdata/PartCellEdit.h"
#include "partdata/PartTable.h"
#include "partdata/SchweissDaten.h"
#include "views/CDynCtrl.h"
#include "views/ISchweissViewHost.h"

#include <QAbstractScrollArea>
#include <QPointer>

#include <functional>
#include <memory>

class CFocusWnd;
class QPrinter;
class QTextStream;

class CSchweissView : public QAbstractScrollArea, private IPartHost, private IDynCtrlSink {
  Q_OBJECT

 public:
  static constexpr int kViewId = 59650;

  explicit CSchweissView(QWidget* parent = nullptr, ISchweissViewHost* host = nullptr);
  ~CSchweissView() override;

  void SetHost(ISchweissViewHost* host) { m_host = host; }

  // ---- loading (each closes the editor and the focus frame first, then shows) ----
  // `limited`: the device lacks some choices (angle mode, groups above 3); the model hides them.
  bool SetPart(const uint8_t* record256, bool limited = false);
  bool SetDeviceData(const uint8_t* block256);
  bool SetMaterialData(const uint8_t* entry32, int position = 0);
  bool GetPart(uint8_t* buffer, int size);
  bool SetPartName(const QByteArray& name);
  void SetReadOnly(bool readOnly);
  bool SetGas(const GasRecord* gas);
  bool GetGas(GasRecord* gas);
  bool SetMaterial(const MaterialRecord* material, int index);
  bool GetMaterial(MaterialRecord* material);
  bool AutoName(int block, int group, int part);
  bool ApplyChanges();
  bool IsModified() const;
  bool SetOriginal(const uint8_t* record256);
  bool FreeOriginal(uint8_t* buffer256 = nullptr);
  // The host keeps one history per item and moves it in and out of the view.
  bool AttachUndo(std::unique_ptr<UnDoReDo> history, bool recordPending = true);
  std::unique_ptr<UnDoReDo> DetachUndo();
  // Loads a record of the shown kind (part, device block, material) as one undoable step: the
  // history keeps its steps and the comparison copy stays, so the changed cells are marked.
  bool LoadRecordAsStep(const uint8_t* record256);

  int Kind() const { return m_model.Kind(); }
  bool CanPrint() const;
  bool CanSaveGraphics() const { return CanPrint(); }

  // ---- drawing and text output ----
  // Draws the table at `fontSize` (tenths; 0 the application size) at the painter's origin;
  // answers the drawn extent.
  QSize Render(QPainter& painter, int fontSize);
  QImage CreateBitmap(int fontSize);
  QString ExportHtml();
  void ExportText(QTextStream& out, const QString& prefix);
  void ExportCsv(QTextStream& out, const QString& prefix);

  // ---- export ----
  // Export file types by filter index: 1 ".k7b", 2 HTML, 3 text, 4 CSV, 5 BMP, 6 SVG, 7 and
  // on the other image formats Qt can write, in ExportImageFormats() order.
  static QStringList ExportImageFormats();
  // The filter list of the save dialog, one entry per index.
  static QStringList ExportFilters();
  // Asks for a file and writes it; settings "Setup"/"LastExportPath" and the view's own
  // filter index are kept. False when cancelled or failed (a failure is shown).
  bool Export();
  // Writes the file of that type without a dialog; false with *error set on failure.
  bool ExportToFile(const QString& path, int filterIndex, QString* error = nullptr);
  // The file name the export dialog proposes: the part name made a valid file name.
  QString ProposedExportName() const;
  // Replaces the save dialog (tests, scripted runs): gets the filters, the proposed path and
  // the filter index; answers the chosen path (empty: cancel) and index.
  using SaveDialogHandler =
      std::function<QString(const QStringList& filters, const QString& proposed, int* filterIndex)>;
  static void SetSaveDialogHandler(SaveDialogHandler handler);

  // ---- printing ----
  // Prints the table as one page scaled to the paper (PrintScaledPage); false when aborted
  // or failed.
  bool Print(QPrinter& printer);

  // ---- editing ----
  bool StartEdit(int cell);
  bool CloseEditor();
  bool CloseFocusFrame();
  int EditedCell() const { return m_editedCell; }
  int FocusCell() const { return m_focusCell; }
  CDynCtrl* Editor() const { return m_editor.get(); }
  SchweissDaten& Model() { return m_model; }
  CPartTable& Table() { return m_table; }
  // Cell rectangle in viewport coordinates (empty when not editable).
  QRect CellRect(int cell);

  // ---- commands (the host's edit menu) ----
  void Copy();
  void Cut();
  void Paste();
  void Undo();
  void Redo();
  bool CanCopy() const;
  bool CanCut() const;
  bool CanPaste() const;
  bool CanUndo() const;
  bool CanRedo() const { return m_model.CanRedo(); }
  // Help: the manual at the part editor's section "3.7".
  void Help();

  // Modal access-code question of the mode cell (tests answer it); nullopt when cancelled.
  using AccessCodePrompt = std::function<std::optional<QString>(QWidget* parent)>;
  static void SetAccessCodePrompt(AccessCodePrompt prompt);

  // Counts of what happened, for tests and the benchmark.
  int PaintCount() const { return m_paintCount; }
  int CommitCount() const { return m_commitCount; }

 Q_SIGNALS:
  // A cell edit was stored (after its undo step) or refused.
  void CellCommitted(int cell, bool stored);

 protected:
  bool event(QEvent* e) override;
  bool viewportEvent(QEvent* e) override;
  void paintEvent(QPaintEvent* e) override;
  void resizeEvent(QResizeEvent* e) override;
  void scrollContentsBy(int dx, int dy) override;
  void keyPressEvent(QKeyEvent* e) override;
  void mousePressEvent(QMouseEvent* e) override;
  void mouseMoveEvent(QMouseEvent* e) override;
  void mouseReleaseEvent(QMouseEvent* e) override;
  void wheelEvent(QWheelEvent* e) override;
  void focusInEvent(QFocusEvent* e) override;
  void focusOutEvent(QFocusEvent* e) override;

 private:
  // IPartHost: the container's questions go on to the host; the owner view's are ours.
  bool RenameSelectedItem(const QString& name) override;
  std::optional<std::vector<GasRecord>> GasList() override;
  bool StoreRecord(const PartRecord& record) override;
  bool IsNameUnique(const QString& name) override;
  void SetEditorText(const QString& text) override;
  void RelayoutTable() override;
  void RedrawCells() override;
  void Beep() override;
  std::optional<QString> AskAccessCode() override;
  void ReportAccessDenied() override;

  // IDynCtrlSink of the open editor.
  void DynEnded() override;
  void DynPreview(int value) override;
  void DynTab(bool back) override;

  void CloseAll();
  void Shown();  // after a load: new bitmap, scroll bars, repaint
  void UpdateScrollBars();
  QPoint Origin() const;
  void SyncOrigin();
  // Commits the finished (or closed) editor's result: cancel, store with an undo step, or
  // reopen the same cell when the model refuses the value.
  void EndEdit(quint64 serial);
  void PostReopen(int cell);
  void Preview(quint64 serial);
  void HandleTab(bool back);
  bool FocusNextControl(bool back);
  void PostScroll(Qt::Orientation o, int action);
  void ScrollAction(Qt::Orientation o, int action);
  void OnSettingsChange();
  void RepaintDamaged(const QVector<QRect>& rects);
  bool IsTakingClipboardKind() const;
  int StartEditAt(const QPoint& pos, bool click);

  ISchweissViewHost* m_host = nullptr;
  SchweissDaten m_model;
  CPartTable m_table;
  CPartCellEdit m_cellEdit;
  std::unique_ptr<CDynCtrl> m_editor;
  QPointer<CFocusWnd> m_focusFrame;
  DynCtrlDesc m_desc;
  int m_editedCell = -1;
  int m_focusCell = -1;
  QPoint m_lastOrigin{65536, 65536};
  bool m_layoutGuard = false;
  bool m_dragging = false;
  QPoint m_dragAnchor;
  bool m_scrollKeepsEditor = false;
  // Each editor has its serial: a late notice from a closed editor finds another one.
  quint64 m_editorSerial = 0;
  // Each load has its generation: a reopen asked for before a reload is dropped.
  quint64 m_generation = 0;
  int m_paintCount = 0;
  int m_commitCount = 0;
};

