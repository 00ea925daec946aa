/*
 * Shows a part, material or device data record as a table in a scroll area and lets the user edit
 * it cell by cell. m_model holds the record, m_table lays it out and draws it, m_cellEdit
 * translates between cells and editors, and m_editor is the one editor open at a time. StartEditAt
 * opens an editor, and CloseEditor or DynEnded leads to EndEdit, which stores, cancels or reopens.
 * Calls that replace or read the record first run CloseAll, so a pending edit is settled before.
 * Queued work carries m_editorSerial or m_generation and does nothing if that number has moved on.
 */
#include "views/CSchweissView.h"

#include "core/CK7ToolApp.h"
#include "core/K7AppServices.h"
#include "core/K7Draw.h"
#include "core/K7MessageBox.h"
#include "core/K7SettingChange.h"
#include "core/K7Strings.h"
#include "partdata/PartClipboard.h"
#include "views/CFocusWnd.h"

#include <QApplication>
#include <QComboBox>
#include <QCursor>
#include <QDateTime>
#include <QInputDialog>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPainter>
#include <QScrollBar>
#include <QTimer>

#include <cstring>

namespace {

// One prompt shared by all views, empty until SetAccessCodePrompt installs one. Being a function
// static, it is created at first use.
CSchweissView::AccessCodePrompt& AccessPrompt() {
  static CSchweissView::AccessCodePrompt prompt;
  return prompt;
}

bool IsModifierKey(int key) {
  return key == Qt::Key_Shift || key == Qt::Key_Control || key == Qt::Key_Alt || key == Qt::Key_Meta ||
         key == Qt::Key_AltGr;
}

}  // namespace

CSchweissView::CSchweissView(QWidget* parent, ISchweissViewHost* host)
    : QAbstractScrollArea(parent), m_host(host), m_model(this), m_table(&m_model),
      m_cellEdit(&m_model, &m_table) {
  setObjectName(QStringLiteral("view%1").arg(kViewId));
  setFocusPolicy(Qt::StrongFocus);
  setFrameShape(QFrame::NoFrame);
  // Moves must arrive without a pressed button too, because mouseMoveEvent puts the focus frame on
  // the cell under the cursor.
  viewport()->setMouseTracking(true);
  // With this attribute Qt does not clear the background, so paintEvent has to cover the whole
  // viewport itself.
  viewport()->setAttribute(Qt::WA_OpaquePaintEvent);
  horizontalScrollBar()->setSingleStep(1);
  verticalScrollBar()->setSingleStep(1);
  SetPart(nullptr);
}

CSchweissView::~CSchweissView() {
  // An edit in progress is committed while the view still stands.
  CloseEditor();
  CloseFocusFrame();
}

// ---------------------------------------------------------------------------------------------
// Loading

void CSchweissView::CloseAll() {
  // Closing the editor settles its value in the model, so this has to run before the record is
  // read or replaced. Otherwise the edit would be missing from the result or land in the next
  // record.
  CloseFocusFrame();
  CloseEditor();
}

void CSchweissView::Shown() {
  m_table.InvalidateBitmap();
  UpdateScrollBars();
  viewport()->update();
}

// Null empties the view. The model is given a local copy, so nothing it does to the bytes reaches
// the caller's record.
bool CSchweissView::SetPart(const uint8_t* record, bool limited) {
  CloseAll();
  // Raised after CloseAll on purpose: closing may refuse the value and queue a reopen for the old
  // record, and the new number cancels it.
  ++m_generation;
  if (record) {
    uint8_t copy[PartRecord::kSize];
    std::memcpy(copy, record, sizeof copy);
    m_model.SetPart(copy, limited);
  } else {
    m_model.SetPart(nullptr);
  }
  Shown();
  return true;
}

bool CSchweissView::SetDeviceData(const uint8_t* block) {
  if (!block) return false;
  CloseAll();
  ++m_generation;
  m_model.SetDeviceData(block);
  Shown();
  return true;
}

bool CSchweissView::SetMaterialData(const uint8_t* entry, int) {
  if (!entry) return false;
  CloseAll();
  ++m_generation;
  const bool ok = m_model.SetMaterialData(entry);
  Shown();
  return ok;
}

// The buffer must hold at least PartRecord::kSize bytes. An open edit is settled first and is
// therefore part of what the caller gets.
bool CSchweissView::GetPart(uint8_t* buffer, int size) {
  if (!buffer || size < PartRecord::kSize) return false;
  CloseAll();
  // The item takes back its bytes as loaded with the user's edits, never what loading
  // adjusted for the view alone.
  const PartRecord record = m_model.RecordToStore();
  std::memcpy(buffer, record.data(), PartRecord::kSize);
  return true;
}

bool CSchweissView::SetPartName(const QByteArray& name) {
  CloseAll();
  return m_model.SetPartName(name);
}

void CSchweissView::SetReadOnly(bool readOnly) {
  CloseAll();
  m_model.SetReadOnly(readOnly);
  Shown();
}

bool CSchweissView::SetGas(const GasRecord* gas) {
  if (!gas) return false;
  CloseAll();
  return m_model.SetGas(*gas);
}

bool CSchweissView::GetGas(GasRecord* gas) {
  if (!gas) return false;
  CloseAll();
  return m_model.GetGas(gas);
}

bool CSchweissView::SetMaterial(const MaterialRecord* material, int index) {
  if (!material) return false;
  CloseAll();
  return m_model.SetMaterial(*material, index);
}

bool CSchweissView::GetMaterial(MaterialRecord* material) {
  if (!material) return false;
  CloseAll();
  return m_model.GetMaterial(material);
}

bool CSchweissView::AutoName(int block, int group, int part) {
  CloseAll();
  return m_model.AutoName(block, group, part);
}

bool CSchweissView::ApplyChanges() { return m_model.ApplyChanges(); }

// In read-only mode the view reports no changes, whatever the model says.
bool CSchweissView::IsModified() const { return !GetReadOnlyMode() && m_model.IsModified(); }

bool CSchweissView::SetOriginal(const uint8_t* record) {
  const bool ok = m_model.SetOriginal(record);
  viewport()->update();
  return ok;
}

bool CSchweissView::FreeOriginal(uint8_t* buffer) {
  const bool ok = m_model.FreeOriginal(buffer);
  // The cell states are reset once the original is released, and the cells affected by that are
  // drawn again.
  m_model.ResetCellStates();
  m_model.RedrawChangedCells();
  return ok;
}

bool CSchweissView::AttachUndo(std::unique_ptr<UnDoReDo> history, bool recordPending) {
  return m_model.AttachUndo(std::move(history), recordPending);
}

std::unique_ptr<UnDoReDo> CSchweissView::DetachUndo() { return m_model.DetachUndo(); }

bool CSchweissView::CanPrint() const {
  return m_model.Kind() != kKindEmpty && m_model.Kind() != kKindDeviceData;
}

QSize CSchweissView::Render(QPainter& painter, int fontSize) {
  const QSize size = m_table.Render(painter, fontSize);
  // Printing uses the same m_table as the screen, so its bitmap is dropped afterwards and built
  // anew for the view.
  m_table.InvalidateBitmap();
  viewport()->update();
  return size;
}

QImage CSchweissView::CreateBitmap(int fontSize) {
  QImage image = m_table.CreateBitmap(fontSize);
  viewport()->update();
  return image;
}

QString CSchweissView::ExportHtml() { return m_table.ExportHtml(); }
void CSchweissView::ExportText(QTextStream& out, const QString& prefix) { m_table.ExportText(out, prefix); }
void CSchweissView::ExportCsv(QTextStream& out, const QString& prefix) { m_table.ExportCsv(out, prefix); }

// ---------------------------------------------------------------------------------------------
// IPartHost

bool CSchweissView::RenameSelectedItem(const QString& name) { return m_host && m_host->RenameSelectedItem(name); }

std::optional<std::vector<GasRecord>> CSchweissView::GasList() {
  return m_host ? m_host->GasList() : std::nullopt;
}

bool CSchweissView::StoreRecord(const PartRecord& record) { return m_host && m_host->StoreRecord(record); }

// Without a host every name counts as unique, whereas renaming and storing fail without one.
bool CSchweissView::IsNameUnique(const QString& name) { return !m_host || m_host->IsNameUnique(name); }

void CSchweissView::SetEditorText(const QString& text) {
  if (!m_editor || !m_editor->EditControl()) return;
  // The model rewrote the value being edited: show it, undoable, wholly selected.
  m_editor->SetSel(0, -1, true);
  m_editor->ReplaceSel(text, true);
  m_editor->SetSel(0, int(text.size()));
}

void CSchweissView::RelayoutTable() {
  m_table.Layout();
  UpdateScrollBars();
  viewport()->update();
}

void CSchweissView::RedrawCells() {
  // Redraw returns rectangles that go straight to viewport()->update, so the table must know the
  // current origin first.
  SyncOrigin();
  RepaintDamaged(m_table.Redraw());
}

void CSchweissView::RepaintDamaged(const QVector<QRect>& rects) {
  if (rects.isEmpty()) return;
  QRegion region;
  for (const QRect& r : rects) region += r;
  viewport()->update(region);
}

void CSchweissView::Beep() { QApplication::beep(); }

void CSchweissView::SetAccessCodePrompt(AccessCodePrompt prompt) { AccessPrompt() = std::move(prompt); }

// An installed prompt takes precedence over the dialog. Nullopt means that no code was given,
// because of a cancel or a missing display; OK on an empty field returns an empty string instead.
std::optional<QString> CSchweissView::AskAccessCode() {
  if (AccessPrompt()) return AccessPrompt()(this);
  if (!K7HasDisplay()) return std::nullopt;
  bool ok = false;
  const QString text = QInputDialog::getText(this, QStringLiteral("K7Tool"), LoadK7String(40011),
                                             QLineEdit::Password, QString(), &ok);
  if (!ok) return std::nullopt;
  return text;
}

void CSchweissView::ReportAccessDenied() { AppMessageBoxRes(this, 40010, kMbOk | kMbIconError); }

// ---------------------------------------------------------------------------------------------
// Geometry and painting

QPoint CSchweissView::Origin() const {
  // Each axis is handled alone: a table smaller than the viewport is centred, a larger one is
  // shifted by the scroll position. A width of 600 in 800 gives x = 100; a width of 1000 scrolled
  // by 150 gives x = -150.
  const QSize size = const_cast<CPartTable&>(m_table).GetBitmapSize();
  const QSize client = viewport()->size();
  const int x = size.width() < client.width() ? (client.width() - size.width()) / 2
                                              : -horizontalScrollBar()->value();
  const int y = size.height() < client.height() ? (client.height() - size.height()) / 2
                                                : -verticalScrollBar()->value();
  return {x, y};
}

// Hit tests and cell rectangles depend on the origin kept in the table, so this runs before each
// use that must match the screen.
void CSchweissView::SyncOrigin() { m_table.SetOrigin(Origin()); }

QRect CSchweissView::CellRect(int cell) {
  SyncOrigin();
  QRect r;
  return m_table.GetCellRect(cell, &r) ? r : QRect();
}

void CSchweissView::UpdateScrollBars() {
  // Setting a range can show or hide a bar, which resizes the viewport and leads back here through
  // resizeEvent; the guard ends that recursion.
  if (m_layoutGuard) return;
  m_layoutGuard = true;
  const QSize size = m_table.GetBitmapSize();
  // The client area as it would be without scroll bars; the horizontal test comes first and
  // is not repeated after the vertical one.
  QSize client = maximumViewportSize();
  const int barHeight = horizontalScrollBar()->sizeHint().height();
  const int barWidth = verticalScrollBar()->sizeHint().width();
  // A bar in one direction takes space from the other. For a table of 1000 x 590 in an area of 800
  // x 600 with bars of 17, the height drops to 583, which is now too small, so the width drops to
  // 783. The ranges become 217 and 7.
  if (client.width() < size.width()) client.rheight() -= barHeight;
  if (client.height() < size.height()) client.rwidth() -= barWidth;
  horizontalScrollBar()->setRange(0, std::max(0, size.width() - client.width()));
  horizontalScrollBar()->setPageStep(std::max(1, client.width()));
  verticalScrollBar()->setRange(0, std::max(0, size.height() - client.height()));
  verticalScrollBar()->setPageStep(std::max(1, client.height()));
  m_layoutGuard = false;
}

bool CSchweissView::viewportEvent(QEvent* e) {
  if (e->type() == QEvent::Paint) {
    paintEvent(static_cast<QPaintEvent*>(e));
    return true;
  }
  return QAbstractScrollArea::viewportEvent(e);
}

void CSchweissView::paintEvent(QPaintEvent*) {
  ++m_paintCount;
  const QSize size = m_table.GetBitmapSize();
  const QPoint origin = Origin();
  if (origin != m_lastOrigin) {
    // The part moved (first paint, resize, new part): the scroll bars follow.
    m_lastOrigin = origin;
    // Queued because new ranges may resize the viewport, which must not happen in the middle of a
    // paint. The remembered origin keeps an unchanged position from queuing it again.
    QMetaObject::invokeMethod(this, [this] { UpdateScrollBars(); }, Qt::QueuedConnection);
  }
  QPainter p(viewport());
  m_table.Draw(p, origin.x(), origin.y());
  const QRect part(origin, size);
  // Only the area around the table is filled, so the table's pixels are not painted twice.
  QRegion rest(viewport()->rect());
  if (!size.isEmpty()) rest -= part;
  p.setClipRegion(rest);
  p.fillRect(viewport()->rect(), palette().color(QPalette::Base));
  if (size.isEmpty()) return;
  // The view also counts as focused while the focus lies in the open editor.
  const bool focused = hasFocus() || (m_editor && m_editor->Window() && m_editor->Window()->isAncestorOf(QApplication::focusWidget()));
  const QColor frame = focused ? K7ColorToQColor(GetPaletteColor(60, false))
                               : palette().color(QPalette::WindowText);
  p.setPen(frame);
  p.setBrush(Qt::NoBrush);
  // This outline runs one pixel outside the table. With focus, two more rings follow on the
  // table's outermost pixels, which is why the clipping is lifted, giving a frame three pixels
  // wide.
  p.drawRect(part.adjusted(-1, -1, 0, 0));
  if (focused) {
    p.setClipping(false);
    p.drawRect(part.adjusted(0, 0, -1, -1));
    p.drawRect(part.adjusted(1, 1, -2, -2));
  }
}

void CSchweissView::resizeEvent(QResizeEvent* e) {
  // The editor and the frame were placed for the old size; they are closed before the table moves.
  CloseEditor();
  CloseFocusFrame();
  QAbstractScrollArea::resizeEvent(e);
  UpdateScrollBars();
}

void CSchweissView::scrollContentsBy(int dx, int dy) {
  // A vertical scroll ends the edit; a horizontal one carries the editor along.
  if (dy != 0 && !m_scrollKeepsEditor) CloseEditor();
  // QWidget::scroll moves the child widgets along with the pixels, the open editor among them.
  viewport()->scroll(dx, dy);
  SyncOrigin();
  viewport()->update();
}

// The step runs from the event loop, after the handler that asked for it has returned.
void CSchweissView::PostScroll(Qt::Orientation o, int action) {
  QMetaObject::invokeMethod(this, [this, o, action] { ScrollAction(o, action); }, Qt::QueuedConnection);
}

// The target is clamped to the bar's range, so a step beyond the end stops there. With 600 visible
// pixels a page moves by 300.
void CSchweissView::ScrollAction(Qt::Orientation o, int action) {
  QScrollBar* bar = o == Qt::Horizontal ? horizontalScrollBar() : verticalScrollBar();
  const int pos = bar->value(), page = bar->pageStep();
  int next = pos;
  switch (action) {
    case QAbstractSlider::SliderSingleStepSub: next = pos - 1; break;
    case QAbstractSlider::SliderSingleStepAdd: next = pos + 1; break;
    // A page is half the visible size.
    case QAbstractSlider::SliderPageStepSub: next = pos - page / 2; break;
    case QAbstractSlider::SliderPageStepAdd: next = pos + page / 2; break;
    case QAbstractSlider::SliderToMinimum: next = bar->minimum(); break;
    case QAbstractSlider::SliderToMaximum: next = bar->maximum(); break;
    default: return;
  }
  bar->setValue(std::clamp(next, bar->minimum(), bar->maximum()));
}

// ---------------------------------------------------------------------------------------------
// Editing

int CSchweissView::StartEditAt(const QPoint& pos, bool click) {
  // Returns the cell on success, -1 if the point hits no cell and -2 if the cell gets no editor.
  // For -1 an open editor is left alone; from there on it has been closed, even if the result is
  // -2.
  SyncOrigin();
  const int cell = m_table.HitTest(pos.x(), pos.y());
  if (cell < 0) return -1;
  CloseFocusFrame();
  CloseEditor();
  // Closing the old editor settles its value, which can change the table, so the origin is taken
  // again.
  SyncOrigin();
  // The editor exchanges its value through this description. It is reset only after CloseEditor,
  // whose EndEdit still reads the previous result from it.
  m_desc = DynCtrlDesc();
  if (!m_cellEdit.GetCellEditor(cell, &m_desc, click)) return -2;
  auto editor = std::make_unique<CDynCtrl>();
  if (!editor->Create(viewport(), this, CDynCtrl::kEditorId, &m_desc)) return -2;
  m_editor = std::move(editor);
  // The new number turns queued previews and end notices of the previous editor into no-ops.
  ++m_editorSerial;
  m_editedCell = cell;

  // Bring the editor into view.
  const QRect r = m_editor->Window()->geometry();
  const QRect client = viewport()->rect();
  if (!client.contains(r)) {
    // The shortest move that brings the editor in. If its right edge is at 820 and the client's at
    // 799, dx is -21 and the bar goes up by 21. If both sides stick out, the left edge wins, and
    // the top edge likewise.
    const int dx = r.left() < client.left() ? client.left() - r.left()
                   : r.right() > client.right() ? client.right() - r.right() : 0;
    const int dy = r.top() < client.top() ? client.top() - r.top()
                   : r.bottom() > client.bottom() ? client.bottom() - r.bottom() : 0;
    // scrollContentsBy would otherwise take the vertical move as the end of the edit that has just
    // begun.
    m_scrollKeepsEditor = true;
    horizontalScrollBar()->setValue(horizontalScrollBar()->value() - dx);
    verticalScrollBar()->setValue(verticalScrollBar()->value() - dy);
    m_scrollKeepsEditor = false;
  }
  if (QWidget* target = m_editor->FocusTarget()) target->setFocus(Qt::OtherFocusReason);
  if (m_editor->Kind() == kDynList) {
    // The list opens dropped down, once it stands on the screen.
    QPointer<QWidget> list = m_editor->Window();
    QTimer::singleShot(0, this, [list] {
      if (auto* box = qobject_cast<QComboBox*>(list.data()); box && box->isVisible()) box->showPopup();
    });
  }
  viewport()->update();
  return cell;
}

// A negative cell stands for the one under the mouse cursor. Any other cell is opened through the
// centre of its rectangle, so both ways pass the same hit test.
bool CSchweissView::StartEdit(int cell) {
  if (cell < 0) return StartEditAt(viewport()->mapFromGlobal(QCursor::pos()), false) >= 0;
  SyncOrigin();
  QRect r;
  if (!m_table.GetCellRect(cell, &r)) {
    CloseFocusFrame();
    CloseEditor();
    return false;
  }
  return StartEditAt(r.center(), false) >= 0;
}

bool CSchweissView::CloseEditor() {
  if (!m_editor) return false;
  // The pointer is moved out before Destroy, so a nested call during the teardown finds no editor
  // and cannot end it twice.
  std::unique_ptr<CDynCtrl> editor = std::move(m_editor);
  editor->Destroy();
  // The result is in the description now (finished, whatever way the editor ended).
  EndEdit(m_editorSerial);
  return true;
}

bool CSchweissView::CloseFocusFrame() {
  // Forgets the framed cell even if no frame exists. Callers that still need the cell pass it by
  // value, as keyPressEvent does.
  m_focusCell = -1;
  if (!m_focusFrame) return false;
  m_focusFrame->hide();
  m_focusFrame->deleteLater();
  m_focusFrame = nullptr;
  return true;
}

void CSchweissView::DynEnded() {
  // The editor wrote its result; store it once the editor's own handler has returned.
  const quint64 serial = m_editorSerial;
  QMetaObject::invokeMethod(this, [this, serial] {
    // Nothing is left to do if CloseEditor was faster or another editor has been opened since.
    if (serial != m_editorSerial || !m_editor) return;
    std::unique_ptr<CDynCtrl> editor = std::move(m_editor);
    editor->Destroy();
    EndEdit(serial);
  }, Qt::QueuedConnection);
}

void CSchweissView::EndEdit(quint64 serial) {
  if (serial != m_editorSerial || m_editedCell < 0) return;
  const int cell = m_editedCell;
  // Cleared before anything is stored, so that each edit is settled once, however many notices
  // arrive for it.
  m_editedCell = -1;
  ++m_commitCount;
  bool stored = true;
  if (m_desc.confirmed == kDynCancelled) {
    // Unchanged or Escape: back to the record as it was when the editor opened.
    m_cellEdit.CancelEdit();
  } else if (!(m_desc.reserved & kDynUnreadable) && m_cellEdit.SetCellValue(cell, &m_desc, true)) {
    // One step for the whole edit: Preview sets values with the last argument false and records
    // nothing.
    m_model.RecordUndoStep();
  } else {
    // An unreadable or refused value is not stored; the same cell is opened again from the event
    // loop and CellCommitted reports false.
    stored = false;
    PostReopen(cell);
  }
  SyncOrigin();
  RepaintDamaged(m_table.Redraw());
  viewport()->update();
  Q_EMIT CellCommitted(cell, stored);
}

void CSchweissView::PostReopen(int cell) {
  // The refused value is edited again on the same cell, unless the part was reloaded since.
  const quint64 generation = m_generation;
  QMetaObject::invokeMethod(this, [this, cell, generation] {
    if (generation != m_generation) return;
    if (!StartEdit(cell)) CloseEditor();
  }, Qt::QueuedConnection);
}

void CSchweissView::DynPreview(int) {
  // Queued with the serial like DynEnded, so a preview that arrives after the edit has ended
  // changes nothing.
  const quint64 serial = m_editorSerial;
  QMetaObject::invokeMethod(this, [this, serial] { Preview(serial); }, Qt::QueuedConnection);
}

void CSchweissView::Preview(quint64 serial) {
  if (serial != m_editorSerial || m_editedCell < 0 || !m_editor) return;
  // Puts the current, still unconfirmed value into the record so that the table shows it; on
  // Escape, CancelEdit takes it back.
  m_cellEdit.SetCellValue(m_editedCell, &m_desc, false);
  SyncOrigin();
  RepaintDamaged(m_table.Redraw());
}

void CSchweissView::DynTab(bool back) { HandleTab(back); }

void CSchweissView::HandleTab(bool back) {
  if (m_editor || !m_focusFrame) {
    const int n = m_table.NextEditableCell(m_editedCell, back ? -1 : 1);
    // Only a cell further on in the wanted direction counts; otherwise Tab leaves the view. With
    // no edit under way m_editedCell is -1 after an earlier edit, so Tab opens the first cell
    // found and Shift+Tab finds none below -1.
    if (n != -1 && (back ? n < m_editedCell : n > m_editedCell)) {
      StartEdit(n);
      return;
    }
  }
  // With just a frame, Tab opens the framed cell itself instead of the next one.
  if (!m_editor && m_focusFrame) {
    StartEdit(m_focusCell);
    return;
  }
  // The edit in progress ends here, not by a later focus-loss notice (a list's drop-down
  // may hold on to the focus).
  CloseEditor();
  FocusNextControl(back);
}

bool CSchweissView::FocusNextControl(bool back) {
  m_focusCell = -1;
  CloseFocusFrame();
  // The next widget in the window's tab order outside this view; none: the focus stays.
  QWidget* w = this;
  for (;;) {
    w = back ? w->previousInFocusChain() : w->nextInFocusChain();
    // The focus chain is a ring, so coming back to this view means that no other widget qualifies.
    if (!w || w == this) return false;
    // The view's own children, such as the viewport and the scroll bars, are passed over.
    if (isAncestorOf(w)) continue;
    if (w->isVisible() && w->isEnabled() && (w->focusPolicy() & Qt::TabFocus) && w->window() == window()) {
      w->setFocus(back ? Qt::BacktabFocusReason : Qt::TabFocusReason);
      return true;
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Keys and mouse

bool CSchweissView::event(QEvent* e) {
  if (e->type() == K7SettingChangeEvent()) {
    OnSettingsChange();
    return true;
  }
  if (e->type() == QEvent::KeyPress) {
    auto* k = static_cast<QKeyEvent*>(e);
    // Tab is caught here because QWidget::event would use it to move the focus and keyPressEvent
    // would not see it.
    if (k->key() == Qt::Key_Tab || k->key() == Qt::Key_Backtab) {
      HandleTab(k->key() == Qt::Key_Backtab || (k->modifiers() & Qt::ShiftModifier));
      return true;
    }
  }
  return QAbstractScrollArea::event(e);
}

// Scroll keys are consumed even if there is nothing to scroll, so they never open an editor. What
// the switch does not consume opens the framed cell, and only if that fails does the key go to the
// base class.
void CSchweissView::keyPressEvent(QKeyEvent* e) {
  const bool ctrl = e->modifiers() & Qt::ControlModifier;
  const bool hBar = horizontalScrollBar()->maximum() > 0;
  const bool vBar = verticalScrollBar()->maximum() > 0;
  using S = QAbstractSlider;
  switch (e->key()) {
    case Qt::Key_Escape:
      // The view does not act on Escape itself; a fresh event is posted to the parent.
      if (parentWidget())
        QCoreApplication::postEvent(parentWidget(), new QKeyEvent(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier));
      return;
    case Qt::Key_PageUp:
    case Qt::Key_PageDown: {
      if (!vBar) return;
      const bool up = e->key() == Qt::Key_PageUp;
      PostScroll(Qt::Vertical, ctrl ? (up ? S::SliderToMinimum : S::SliderToMaximum)
                                    : (up ? S::SliderPageStepSub : S::SliderPageStepAdd));
      return;
    }
    case Qt::Key_End:
    case Qt::Key_Home: {
      const bool end = e->key() == Qt::Key_End;
      // Ctrl with Home or End goes to the top or bottom; without Ctrl the same keys go to the left
      // or right end.
      if (ctrl && vBar) PostScroll(Qt::Vertical, end ? S::SliderToMaximum : S::SliderToMinimum);
      else if (!ctrl && hBar) PostScroll(Qt::Horizontal, end ? S::SliderToMaximum : S::SliderToMinimum);
      return;
    }
    case Qt::Key_Left:
    case Qt::Key_Right: {
      if (!hBar) return;
      const bool left = e->key() == Qt::Key_Left;
      PostScroll(Qt::Horizontal, ctrl ? (left ? S::SliderPageStepSub : S::SliderPageStepAdd)
                                      : (left ? S::SliderSingleStepSub : S::SliderSingleStepAdd));
      return;
    }
    case Qt::Key_Up:
    case Qt::Key_Down: {
      if (!vBar) return;
      const bool up = e->key() == Qt::Key_Up;
      PostScroll(Qt::Vertical, ctrl ? (up ? S::SliderPageStepSub : S::SliderPageStepAdd)
                                    : (up ? S::SliderSingleStepSub : S::SliderSingleStepAdd));
      return;
    }
    case Qt::Key_E:
      if (ctrl) {
        Export();
        return;
      }
      break;
    case Qt::Key_Plus:
    case Qt::Key_Minus:
      // Only the keypad keys are consumed here, and they zoom together with Ctrl. Plus and minus
      // on the main keyboard fall through and can open the editor.
      if (e->modifiers() & Qt::KeypadModifier) {
        if (ctrl) K7App()->ZoomFont(e->key() == Qt::Key_Plus ? 10 : -10, QDateTime::currentMSecsSinceEpoch());
        return;
      }
      break;
    default:
      break;
  }
  // Any other key, a lone Shift or Ctrl included, opens the editor on the framed cell.
  if (!m_editor && m_focusFrame && StartEdit(m_focusCell)) return;
  if (IsModifierKey(e->key())) return;
  QAbstractScrollArea::keyPressEvent(e);
}

void CSchweissView::mousePressEvent(QMouseEvent* e) {
  if (e->button() == Qt::LeftButton) {
    // Any negative result, for an empty spot as well as a cell without an editor, starts dragging,
    // provided there is something to scroll vertically.
    if (StartEditAt(e->position().toPoint(), true) < 0) {
      CloseEditor();
      setFocus(Qt::MouseFocusReason);
      if (verticalScrollBar()->maximum() > 0) {
        m_dragging = true;
        m_dragAnchor = e->position().toPoint();
        viewport()->setCursor(Qt::SizeAllCursor);
      }
    }
  }
  e->accept();
}

void CSchweissView::mouseMoveEvent(QMouseEvent* e) {
  const QPoint pos = e->position().toPoint();
  if (m_dragging) {
    // The grabbed point stays under the cursor; at the end of the range the cursor is held.
    for (QScrollBar* bar : {verticalScrollBar(), horizontalScrollBar()}) {
      const bool vertical = bar == verticalScrollBar();
      const int mouse = vertical ? pos.y() : pos.x();
      int& anchor = vertical ? m_dragAnchor.ry() : m_dragAnchor.rx();
      const int old = bar->value();
      // Example: grabbed at 200, mouse at 230, bar at 50. The bar goes to 20, diff is -30 and the
      // anchor becomes 230. With the bar at 10 it stops at 0, the anchor becomes 210 and the
      // cursor is set back there.
      bar->setValue(old + anchor - mouse);
      const int diff = bar->value() - old;
      if (diff != 0) anchor -= diff;
    }
    if (m_dragAnchor != pos) QCursor::setPos(viewport()->mapToGlobal(m_dragAnchor));
    return;
  }
  const QWidget* focus = QApplication::focusWidget();
  // The frame follows the mouse only while the keyboard focus is in this window, since the frame
  // shows which cell a key would open.
  if (!isEnabled() || !focus || focus->window() != window()) return;
  SyncOrigin();
  QRect r;
  const int cell = m_table.HitTest(pos.x(), pos.y(), &r);
  if (cell < 0) {
    CloseFocusFrame();
  } else if (cell != m_focusCell) {
    CloseFocusFrame();
    m_focusFrame = new CFocusWnd(r, viewport());
    m_focusCell = cell;
  }
}

void CSchweissView::mouseReleaseEvent(QMouseEvent* e) {
  if (m_dragging) {
    m_dragging = false;
    viewport()->unsetCursor();
  }
  e->accept();
}

void CSchweissView::wheelEvent(QWheelEvent* e) {
  const int lines = QApplication::wheelScrollLines();
  const int delta = e->angleDelta().y();
  // Only the direction of the turn counts, not its size: each event posts as many steps as the
  // system's line setting, half pages with Ctrl.
  if (lines <= 0 || delta == 0) return;
  const bool ctrl = e->modifiers() & Qt::ControlModifier;
  using S = QAbstractSlider;
  const int action = delta > 0 ? (ctrl ? S::SliderPageStepSub : S::SliderSingleStepSub)
                               : (ctrl ? S::SliderPageStepAdd : S::SliderSingleStepAdd);
  for (int i = 0; i < lines; ++i) PostScroll(Qt::Vertical, action);
  e->accept();
}

void CSchweissView::focusInEvent(QFocusEvent* e) {
  QAbstractScrollArea::focusInEvent(e);
  viewport()->update();
}

void CSchweissView::focusOutEvent(QFocusEvent* e) {
  QAbstractScrollArea::focusOutEvent(e);
  viewport()->update();
}

void CSchweissView::OnSettingsChange() {
  // The edit is settled before layout and fonts change under the editor; the scroll bars follow
  // from the event loop.
  CloseAll();
  m_model.ResetLayout();
  m_table.CreateFonts(0);
  m_table.InvalidateBitmap();
  QMetaObject::invokeMethod(this, [this] { UpdateScrollBars(); }, Qt::QueuedConnection);
  viewport()->update();
}

// ---------------------------------------------------------------------------------------------
// Clipboard, undo and redo

bool CSchweissView::IsTakingClipboardKind() const {
  // Only part records travel through the clipboard; device data, materials and an empty view are
  // excluded.
  const int kind = m_model.Kind();
  return kind != kKindDeviceData && kind != kKindMaterial && kind != kKindEmpty;
}

void CSchweissView::Copy() {
  // An open editor copies its own text; only without one does the whole record go to the
  // clipboard.
  if (m_editor) {
    m_editor->Copy();
    return;
  }
  if (!IsTakingClipboardKind()) return;
  QByteArray record(PartRecord::kSize, '\0');
  if (!m_model.GetPart(reinterpret_cast<uint8_t*>(record.data()), int(record.size()))) return;
  PutPartOnClipboard(record);
}

void CSchweissView::Cut() {
  if (m_editor) m_editor->Cut();
}

void CSchweissView::Paste() {
  if (m_editor) {
    m_editor->Paste();
    return;
  }
  if (m_model.IsReadOnly() || !IsTakingClipboardKind()) return;
  const std::optional<QByteArray> pasted = PartFromClipboard();
  if (!pasted) return;
  LoadRecordAsStep(reinterpret_cast<const uint8_t*>(pasted->constData()));
}

// Replaces the shown record and keeps its kind, its original and its undo history. The argument
// must point to PartRecord::kSize bytes whatever the kind, as that many are copied.
bool CSchweissView::LoadRecordAsStep(const uint8_t* record256) {
  if (!record256) return false;
  CloseAll();
  // The device's restrictions stay in force for a part.
  uint8_t original[PartRecord::kSize];
  // Original and history are taken out before the load and put back after it, so both carry over
  // to the new record. The history must come last, when the record is already in place.
  const bool hadOriginal = m_model.FreeOriginal(original);
  std::unique_ptr<UnDoReDo> history = m_model.DetachUndo();
  uint8_t record[PartRecord::kSize];
  std::memcpy(record, record256, sizeof record);
  ++m_generation;
  bool ok = true;
  if (m_model.Kind() == kKindDeviceData) m_model.SetDeviceData(record);
  else if (m_model.Kind() == kKindMaterial) ok = m_model.SetMaterialData(record);
  else m_model.SetPart(record, m_model.IsLimited());
  if (hadOriginal) m_model.SetOriginal(original);
  // Without a history one starts here (the load itself is then no step).
  m_model.AttachUndo(std::move(history));
  Shown();
  return ok;
}

void CSchweissView::Undo() {
  // The editor's own text steps go first. When it has none left, the edit is settled and the model
  // goes back one step.
  if (m_editor && m_editor->CanUndo()) {
    m_editor->Undo();
    return;
  }
  CloseEditor();
  m_model.Undo();
  viewport()->update();
}

void CSchweissView::Redo() {
  // Tested before CloseEditor, so an open edit is not ended when there is nothing to redo.
  if (!m_model.CanRedo()) return;
  CloseEditor();
  m_model.Redo();
  viewport()->update();
}

void CSchweissView::Help() {
  if (const auto& open = K7AppServices().openManualSection) open(QStringLiteral("3.7"));
}

bool CSchweissView::CanCopy() const {
  if (m_editor) return m_editor->HasSelection();
  return IsTakingClipboardKind();
}

bool CSchweissView::CanCut() const { return m_editor && m_editor->HasSelection(); }

bool CSchweissView::CanPaste() const {
  // Mirrors Paste: an open editor takes text and needs an edit control for it, otherwise a part
  // must lie on the clipboard and the view must be writable.
  if (m_editor) return m_editor->EditControl() && ClipboardHasText();
  return ClipboardHasPart() && !m_model.IsReadOnly() && IsTakingClipboardKind();
}

bool CSchweissView::CanUndo() const {
  if (m_editor && m_editor->CanUndo()) return true;
  return m_model.CanUndo();
}
