// The measurement window: seam combo, the two tabs and the window's copy of the list.
#include "views/CMeasureWnd.h"

#include "core/CK7ToolApp.h"
#include "core/K7CommandIds.h"
#include "core/K7Draw.h"
#include "core/K7Format.h"
#include "core/K7LanguageModule.h"
#include "core/K7SettingChange.h"
#include "core/K7Strings.h"
#include "devicetree/ReportWriter.h"
#include "logging/CPro2LogWnd.h"
#include "partdata/PartFormat.h"
#include "server/WindowPlacement.h"
#include "views/CMessView.h"
#include "views/CSchweissView.h"
#include "views/MessValues.h"
#include "views/PrintScaledPage.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QComboBox>
#include <QDateTime>
#include <QFontDatabase>
#include <QFontMetrics>
#include <QKeyEvent>
#include <QMenu>
#include <QMenuBar>
#include <QPainter>
#include <QScreen>
#include <QtEndian>
#include <QTabWidget>
#include <QVBoxLayout>

#include <algorithm>

namespace {

// A function-local static, so the vector exists from its first use on, whatever the order of
// static initialisation. It holds windows of both forms from constructor to destructor and owns
// none of them.
std::vector<CMeasureWnd*>& Registry() {
  static std::vector<CMeasureWnd*> windows;
  return windows;
}

// Menu texts (string ids) of the top-level form.
constexpr unsigned kIdsFileMenu = 64200, kIdsExport = 64201, kIdsPrintMenu = 64202, kIdsPrintPart = 64203,
                   kIdsPrintValues = 64204, kIdsPrintBoth = 64205, kIdsClose = 64206, kIdsViewMenu = 64207,
                   kIdsFontPlus = 64208, kIdsFontMinus = 64209, kIdsMetric = 64210, kIdsImperial = 64211,
                   kIdsHelpMenu = 64212, kIdsHelpContents = 64213;
// Fonts of the printed page in tenths of a point (pixel-sized, like the tables drawn below).
constexpr int kPageHeadingFont = 160, kPageTitleFont = 200, kPageBodyFont = 120;
// One key serves all top-level windows, so the one closed last decides where the next one opens.
const QString kPlacementSection = QStringLiteral("Setup");
const QString kPlacementKey = QStringLiteral("MeasureWndPos");

void Zoom(int step) { K7App()->ZoomFont(step, QDateTime::currentMSecsSinceEpoch()); }

}  // namespace

const std::vector<CMeasureWnd*>& CMeasureWnd::OpenWindows() { return Registry(); }

void CMeasureWnd::CloseAll() {
  // Only the top-level windows: the container's child pane is the container's to delete.
  std::vector<CMeasureWnd*> tops;
  // The pointers are collected first because each delete runs the destructor, which erases the
  // window from Registry(); deleting inside this loop would invalidate its iterators.
  for (CMeasureWnd* w : Registry())
    if (w->m_form == Form::TopLevel) tops.push_back(w);
  for (CMeasureWnd* w : tops) delete w;
}

// The two forms differ in their controls: a child pane gets the seam combo and no menu, a
// top-level window the menu and no combo. Other methods therefore read a null m_combo as "no
// choice of seam". The tabs stay disabled until SetMeasureList() brings in a list with seams.
CMeasureWnd::CMeasureWnd(Form form, QWidget* parent) : QWidget(parent), m_form(form) {
  Registry().push_back(this);
  setFocusPolicy(Qt::TabFocus);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(2);
  if (form == Form::Child) {
    m_combo = new QComboBox(this);
    m_combo->setObjectName(QStringLiteral("seamCombo"));
    m_combo->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    m_combo->setEnabled(false);
    layout->addWidget(m_combo);
    // QComboBox sends activated only when the user picks an entry, not on setCurrentIndex(), so
    // code that changes the selection has to call ShowSelectedSeam() itself.
    connect(m_combo, &QComboBox::activated, this, [this] { ShowSelectedSeam(); });
  }
  m_tabs = new QTabWidget(this);
  m_tabs->setEnabled(false);
  m_values = new CMessView();
  m_values->setObjectName(QStringLiteral("messView"));
  m_part = new CSchweissView();
  m_part->setObjectName(QStringLiteral("partView"));
  m_tabs->addTab(m_values, LoadK7String(62015));
  m_tabs->addTab(m_part, LoadK7String(62016));
  layout->addWidget(m_tabs);
  // Connected after both addTab() calls, so that the switch to tab 0 when the first page is added
  // does not reach ShowTab().
  connect(m_tabs, &QTabWidget::currentChanged, this, [this](int tab) { ShowTab(tab); });
  // The view asks for a cut; handled after the key press has finished, as a posted message.
  connect(m_values, &CMessView::CutRequested, this, [this](int a, int b) { CutSeamValues(a, b); },
          Qt::QueuedConnection);
  if (form == Form::TopLevel) {
    // The window deletes itself once closed, so a pointer to it must not be kept beyond that.
    setAttribute(Qt::WA_DeleteOnClose);
    BuildMenu();
  }
  InstallK7SettingChangeBroadcast();
}

// Loads the list before anything is shown, so a list without seams gives nullptr and no window
// appears. RestoreWindowPos() has to come after SetMeasureList(), because without a saved
// placement it takes the size from the loaded views.
CMeasureWnd* CMeasureWnd::OpenSeamWindow(const QByteArray& list, const QString& title) {
  auto* w = new CMeasureWnd(Form::TopLevel);
  w->setWindowTitle(title);
  if (!w->SetMeasureList(list)) {
    delete w;
    return nullptr;
  }
  w->RestoreWindowPos();
  w->show();
  w->raise();
  w->activateWindow();
  return w;
}

void CMeasureWnd::InstallSeamOpener() {
  // The log window gets plain callbacks and keeps no window pointer: the result of
  // OpenSeamWindow() is dropped, since the new window ends itself on close and CloseAll() finds
  // the open ones through the registry.
  CPro2LogWnd::SetSeamOpener([](const QByteArray& list, const QString& title) { OpenSeamWindow(list, title); },
                             [] { CloseAll(); });
}

void CMeasureWnd::BuildMenu() {
  m_menu = new QMenuBar(this);
  m_menu->setObjectName(QStringLiteral("measureMenu"));
  // The cast relies on the constructor having installed its QVBoxLayout before it calls
  // BuildMenu().
  static_cast<QVBoxLayout*>(layout())->setMenuBar(m_menu);
  // Makes one menu entry whose trigger, by mouse or shortcut, ends in RunCommand(id). The entry is
  // also stored in m_actions, where UpdateCommands() finds it by id; an action created without
  // this helper would be neither updated nor checked before it runs.
  auto add = [this](QMenu* menu, int id, unsigned text, const QKeySequence& key = {}) {
    QAction* a = menu->addAction(LoadK7String(text));
    a->setObjectName(QStringLiteral("cmd_%1").arg(id));
    if (!key.isEmpty()) {
      a->setShortcut(key);
      a->setShortcutContext(Qt::WindowShortcut);
    }
    connect(a, &QAction::triggered, this, [this, id] { RunCommand(id); });
    m_actions.emplace_back(id, a);
    return a;
  };
  QMenu* file = m_menu->addMenu(LoadK7String(kIdsFileMenu));
  add(file, kCmdExport, kIdsExport, QKeySequence(Qt::CTRL | Qt::Key_E));
  QMenu* print = file->addMenu(LoadK7String(kIdsPrintMenu));
  add(print, kCmdPrintPart, kIdsPrintPart);
  add(print, kCmdPrintValues, kIdsPrintValues);
  add(print, kCmdPrintBoth, kIdsPrintBoth);
  file->addSeparator();
  add(file, kCmdExit, kIdsClose, QKeySequence(Qt::Key_Escape));  // here Exit closes the window
  QMenu* view = m_menu->addMenu(LoadK7String(kIdsViewMenu));
  add(view, kCmdFontPlus, kIdsFontPlus);
  add(view, kCmdFontMinus, kIdsFontMinus);
  view->addSeparator();
  add(view, kCmdMetric, kIdsMetric)->setCheckable(true);
  add(view, kCmdImperial, kIdsImperial)->setCheckable(true);
  QMenu* help = m_menu->addMenu(LoadK7String(kIdsHelpMenu));
  add(help, kCmdHelp, kIdsHelpContents);
  for (QMenu* m : {file, print, view, help}) connect(m, &QMenu::aboutToShow, this, [this] { UpdateCommands(); });
  UpdateCommands();
}

// Sets enabled and checked states from the current data and unit setting. Commands that fall to
// the default case, such as zoom, help and close, keep the state they were created with.
void CMeasureWnd::UpdateCommands() {
  const bool metric = K7App()->MetricUnits();
  for (auto& [id, a] : m_actions) {
    switch (id) {
      case kCmdPrintPart: a->setEnabled(HasData() && m_part->CanPrint()); break;
      case kCmdPrintValues: a->setEnabled(m_values->HasData()); break;
      case kCmdPrintBoth: a->setEnabled(m_values->HasData() && m_part->CanPrint()); break;
      case kCmdExport: a->setEnabled(HasData()); break;
      case kCmdMetric: a->setChecked(metric); break;
      case kCmdImperial: a->setChecked(!metric); break;
      default: break;
    }
  }
}

// Refreshes the states first because a shortcut can fire without a menu having been opened, so the
// last update may be out of date. A disabled command returns false. In a child pane m_actions is
// empty, so there only the checks inside the called methods apply.
bool CMeasureWnd::RunCommand(int id) {
  UpdateCommands();
  for (auto& [cmd, a] : m_actions)
    if (cmd == id && !a->isEnabled()) return false;
  switch (id) {
    case kCmdExit: close(); return true;
    case kCmdExport: return ExportVisible();
    case kCmdPrintPart: return Print(false, true);
    case kCmdPrintValues: return Print(true, false);
    case kCmdPrintBoth: return Print(true, true);
    case kCmdFontPlus: Zoom(10); return true;
    case kCmdFontMinus: Zoom(-10); return true;
    case kCmdMetric:
    case kCmdImperial:
      // Only a real change of units is stored and broadcast; picking the unit already in use skips
      // both.
      if (K7App()->MetricUnits() != (id == kCmdMetric)) {
        K7App()->SetMetricUnits(id == kCmdMetric);
        K7App()->BroadcastSettingsChange();
      }
      // Needed even when nothing changed: a click on a checkable action flips its mark, so picking
      // the active unit would otherwise leave it unchecked.
      UpdateCommands();
      return true;
    case kCmdHelp: return OpenManualSection(QStringLiteral("3.9"));
    default: return false;
  }
}

bool CMeasureWnd::ExportVisible() {
  if (!HasData()) return false;
  // Tab 1 is the part table and tab 0 the diagram, by the order of the addTab() calls in the
  // constructor; CanPrint() depends on the same order.
  return m_tabs->currentIndex() == 1 ? m_part->Export() : m_values->Export();
}

// Draws the title, then the diagram and the part table as asked, moving y down past each block.
// Returns the extent used in the painter's logical units, measured from (0, 0), which Print() and
// PrintTo() pass on as the result of their callback.
QSize CMeasureWnd::RenderPage(QPainter& painter, bool values, bool part) {
  const QFont heading = CreateFaceFontHandle(kPageHeadingFont, QStringLiteral("Verdana"), false);
  const QFont titleFont = CreateFaceFontHandle(kPageTitleFont, QStringLiteral("Verdana"), false);
  // The metrics are taken for the painter's device, so line heights and text widths fit the page's
  // resolution and not the screen's.
  const QFontMetrics hm(heading, painter.device());
  const QFontMetrics tm(titleFont, painter.device());
  const int fh = hm.height();
  painter.save();
  painter.setPen(Qt::black);
  painter.setFont(titleFont);
  const QString title = windowTitle();
  painter.drawText(QPoint(0, tm.ascent()), title);
  int width = tm.horizontalAdvance(title);
  int y = 2 * tm.height();
  painter.setFont(heading);
  if (values && m_values->HasData()) {
    painter.drawText(QPoint(0, y + hm.ascent()), LoadK7String(kIdsDiagram));
    y += 3 * fh;
    // The diagram lays itself out for the page's logical width.
    const QRect window = painter.window();
    // The view draws from its own (0, 0). Save and restore undo the shift and any change of font
    // or pen, so the next heading is again drawn in the heading font.
    painter.save();
    painter.translate(0, y);
    // The sum is the right edge of the logical window, thus the room to the right of x = 0: with x
    // = -20 and a width of 800 the diagram gets 780.
    const QSize drawn = m_values->RenderPage(painter, kPageBodyFont, window.width() + window.x());
    painter.restore();
    y += drawn.height();
    width = std::max(width, drawn.width());
    if (part) {
      painter.drawText(QPoint(0, y + fh + hm.ascent()), LoadK7String(kIdsPart));
      y += 2 * fh;
    }
  }
  if (part && m_part->CanPrint()) {
    int indent = 0;
    if (y != 0) {
      indent = 10;
      y += fh;
    }
    painter.save();
    painter.translate(indent, y);
    const QSize drawn = m_part->Render(painter, kPageBodyFont);
    painter.restore();
    y += drawn.height();
    // The table starts at the indent, so that counts towards the width: a table 500 wide with an
    // indent of 10 needs 510.
    width = std::max(width, drawn.width() + indent);
  }
  painter.restore();
  return QSize(width, y);
}

bool CMeasureWnd::Print(bool values, bool part) {
  if (!HasData()) return false;
  return PrintScaledPage([this, values, part](QPainter& p) { return RenderPage(p, values, part); }, this);
}

bool CMeasureWnd::PrintTo(QPrinter& printer, bool values, bool part, QString* error) {
  if (!HasData()) return false;
  return PrintScaledPageTo(printer, [this, values, part](QPainter& p) { return RenderPage(p, values, part); }, this,
                           error);
}

// A saved placement wins. Otherwise the size is worked out from the content and the window is
// centred on the visible main window, or on the screen when there is none. Child panes are left to
// their container.
bool CMeasureWnd::RestoreWindowPos() {
  if (m_form != Form::TopLevel) return false;
  if (RestoreWindowPlacement(this, kPlacementSection, kPlacementKey)) return true;
  // Room for the whole diagram or the whole part table, whichever is larger, inside the
  // screen's work area.
  QSize need = m_values->GetIdealSize().expandedTo(m_part->Table().GetBitmapSize()) + QSize(10, 10);
  // What the window needs around the tab page, such as menu, tab bar and margins. The next line
  // raises negative differences to 0, so a page larger than the window cannot shrink the wanted
  // size.
  const QSize frame = size() - m_tabs->currentWidget()->size();
  need += frame.expandedTo(QSize(0, 0));
  QRect area;
  if (QScreen* screen = QApplication::primaryScreen()) area = screen->availableGeometry();
  // At most nine tenths of the work area: 1920 x 1080 allows 1728 x 972.
  if (area.isValid()) need = need.boundedTo(area.size() * 9 / 10);
  resize(need);
  QRect r(QPoint(0, 0), need);
  QWidget* main = K7App()->MainWindow();
  r.moveCenter(main && main->isVisible() ? main->frameGeometry().center() : area.center());
  move(r.topLeft());
  return true;
}

void CMeasureWnd::closeEvent(QCloseEvent* e) {
  // Saved while the window still has its geometry. Windows deleted by CloseAll() do not pass
  // through this override, so their position is not stored.
  if (m_form == Form::TopLevel) SaveWindowPlacement(this, kPlacementSection, kPlacementKey);
  QWidget::closeEvent(e);
}

CMeasureWnd::~CMeasureWnd() {
  auto& r = Registry();
  r.erase(std::remove(r.begin(), r.end(), this), r.end());
}

// Reads the ids in one of two layouts. If bit 0x20 of rec[123] is set they are packed: rec[161] =
// 0x45 gives group 2 and part 5, and the low four bits of rec[162] give the block. Otherwise group
// and part are whole bytes at the start of the seam and the block is 0. For a null seam it returns
// false and leaves the outputs untouched.
bool CMeasureWnd::GetSeamIds(const std::uint8_t* seam, int* block, int* group, int* part) {
  if (!seam) return false;
  const std::uint8_t* rec = seam + mess::kSeamPartAt;
  if (rec[123] & 0x20) {
    *block = rec[162] & 0x0F;
    *group = (rec[161] >> 5) & 3;
    *part = rec[161] & 0x1F;
  } else {
    *block = 0;
    *group = seam[9];
    *part = seam[8];
  }
  return true;
}

// The seam must not be null, as its first eight bytes are read at once as a little-endian time.
// Block and group merge into one number with four groups to a block: block 1, group 2, part 5
// gives group 6. With groups the text gets 6 and 5, without them 0 and 6 * 31 + 5 = 191.
QString CMeasureWnd::SeamEntryText(const std::uint8_t* seam, bool useGroups) {
  const QString time = mess::FileTimeText(qFromLittleEndian<std::uint64_t>(seam));
  int block = 0, group = 0, part = 0;
  GetSeamIds(seam, &block, &group, &part);
  const int g = group + 4 * block;
  return K7Format(LoadK7String(62017), time, useGroups ? g : 0, useGroups ? part : g * 31 + part);
}

// The pointer leads into m_list's own buffer, so it holds only until the list is next changed or
// replaced. A negative offset becomes nullptr, which callers must check.
const std::uint8_t* CMeasureWnd::SeamAt(int index) const {
  const qsizetype off = mess::SeamOffset(m_list, index);
  return off < 0 ? nullptr : reinterpret_cast<const std::uint8_t*>(m_list.constData()) + off;
}

bool CMeasureWnd::SetMeasureList(QByteArrayView list) {
  const int seams = mess::SeamCountInList(list);
  if (seams == 0) {
    Clear();
    return false;
  }
  // A deep copy: the caller's buffer may go away afterwards, and CutSeamValues() changes only this
  // window's bytes.
  m_list = QByteArray(list.data(), list.size());
  m_seams = seams;
  if (m_combo) {
    const bool groups = K7App()->GetProfileInt(QStringLiteral("Setup"), QStringLiteral("K7UseGroups"), 1) != 0;
    m_combo->clear();
    for (int i = 0; i < seams; ++i) m_combo->addItem(SeamEntryText(SeamAt(i), groups));
    // Starts on the last seam of the list, for example index 2 of 3.
    m_combo->setCurrentIndex(seams - 1);
    m_combo->setEnabled(true);
  }
  m_tabs->setEnabled(true);
  m_tabs->setCurrentIndex(0);
  // Called directly because setCurrentIndex(0) sends no signal when tab 0 is already current.
  ShowTab(0);
  ShowSelectedSeam();
  return true;
}

void CMeasureWnd::Clear() {
  m_list.clear();
  m_seams = 0;
  if (m_combo) {
    m_combo->clear();
    m_combo->setEnabled(false);
  }
  m_tabs->setEnabled(false);
  m_part->FreeOriginal();
  m_values->SetSeam(nullptr, 0);
}

bool CMeasureWnd::HasSelection() const { return m_combo && m_combo->count() > 0 && m_combo->currentIndex() >= 0; }

// Returns -1 without data. A top-level window has no combo and so shows the first seam, even if
// its list holds more.
int CMeasureWnd::SelectedSeam() const {
  if (!HasData()) return -1;
  if (!m_combo) return 0;
  return m_combo->currentIndex();
}

// Gives 1 or -1, never 0. It reports a selection only while the keyboard focus is in this window;
// isAncestorOf() does not count the widget itself, hence the separate comparison with this.
int CMeasureWnd::GetSelectedCount() const {
  if (!HasData()) return -1;
  const QWidget* focus = QApplication::focusWidget();
  if (!focus || (focus != this && !isAncestorOf(focus))) return -1;
  return !m_combo || HasSelection() ? 1 : -1;
}

bool CMeasureWnd::GetSelectedSeamIds(int* block, int* group, int* part) const {
  // Without a seam GetSeamIds() gets nullptr, so the result is false and the outputs keep their
  // values.
  return GetSeamIds(SeamAt(SelectedSeam()), block, group, part);
}

bool CMeasureWnd::GetPartName(QString* name) const {
  QByteArray bytes;
  if (!m_part->Model().GetPartName(&bytes)) return false;
  *name = RecordText(bytes);
  return true;
}

bool CMeasureWnd::CanPrint() const {
  if (!HasData()) return false;
  return m_tabs->currentIndex() == 1 ? m_part->CanPrint() : m_values->HasData();
}

void CMeasureWnd::ShowSelectedSeam() {
  const int index = SelectedSeam();
  const std::uint8_t* seam = SeamAt(index);
  if (!seam) return;
  // Counts the bytes from this seam to the end of the whole list, so it is an upper limit that
  // includes later seams: a seam at offset 4000 in a list of 10000 bytes gets 6000.
  const std::size_t size = std::size_t(m_list.size()) - std::size_t(seam - reinterpret_cast<const std::uint8_t*>(m_list.constData()));
  m_values->SetSeam(seam, size);
  m_part->SetPart(seam + mess::kSeamPartAt);
  m_part->SetReadOnly(true);
}

void CMeasureWnd::ShowTab(int) {
  // QTabWidget shows the page of the selected tab; with an empty combo there is nothing.
  if (m_combo && m_combo->count() == 0) m_tabs->setEnabled(false);
}

bool CMeasureWnd::CutSeamValues(int first, int end) {
  // The request arrives through a queued connection, so the list may have been cleared or another
  // seam picked since the key press. The selection is therefore checked and read here. A top-level
  // window has no combo and refuses the cut.
  if (!m_combo || m_combo->count() == 0 || m_combo->currentIndex() < 0) return false;
  if (!mess::CutSeamValues(m_list, m_combo->currentIndex(), first, end)) return false;
  // The views were filled before the cut, so they have to be given the changed seam again.
  ShowSelectedSeam();
  return true;
}

void CMeasureWnd::keyPressEvent(QKeyEvent* e) {
  // In a child pane Escape goes on to QWidget, which leaves it unhandled so that the parent can
  // have it.
  if (e->key() == Qt::Key_Escape && m_form == Form::TopLevel) {
    close();
    return;
  }
  if ((e->modifiers() & Qt::ControlModifier) && (e->key() == Qt::Key_Plus || e->key() == Qt::Key_Minus)) {
    Zoom(e->key() == Qt::Key_Plus ? 10 : -10);
    return;
  }
  QWidget::keyPressEvent(e);
}
