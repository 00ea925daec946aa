/*
 * Builds two file-open dialogs that judge the highlighted file while the user browses. Each
 * constructor prepares Qt's own dialog, adds a side panel and connects currentChanged to
 * UpdateForPath, which reads the file, refreshes the panel and records the verdict in m_ok.
 * Accepting runs the same check again on the selected file and closes the dialog only if it
 * passes. Preparation has to come first, because the panel and the button lookup depend on the
 * widgets of the non-native dialog.
 */
#include "views/DeviceFileDialogs.h"

#include "core/K7Strings.h"
#include "devicetree/DeviceFileChecks.h"

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QFontDatabase>
#include <QGridLayout>
#include <QGuiApplication>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QVBoxLayout>

namespace {

constexpr unsigned kIdsFirmwareVersion = 62141;
constexpr unsigned kIdsWeldNumber = 62142;
constexpr unsigned kIdsDescription = 62143;
constexpr unsigned kIdsDataFilter = 62046;
constexpr unsigned kIdsFerloFilter = 62047;
constexpr unsigned kIdsFirmwareFilter = 62131;
constexpr unsigned kIdsOpenTitle = 65430, kIdsOpen = 65431, kIdsCancel = 65432;

// Room for the file list of a data-file dialog beside its description (pixels).
constexpr int kFileListWidth = 560;

// The "Weld number" choice lives for the program run.
bool g_lastWeldNumber = false;

// Searches the dialog's children for its button box and tries the Open button, then Save. The
// result can be null, so callers test it before use.
QPushButton* OkButton(QFileDialog* d) {
  auto* box = d->findChild<QDialogButtonBox*>();
  if (!box) return nullptr;
  QPushButton* b = box->button(QDialogButtonBox::Open);
  return b ? b : box->button(QDialogButtonBox::Save);
}

// Qt's dialog keeps its widgets in a grid; the panel goes into a new column beside them.
void AddSidePanel(QFileDialog* d, QWidget* panel) {
  if (auto* grid = qobject_cast<QGridLayout*>(d->layout())) {
    // Columns count from 0, so columnCount() is the index of a new one: with three columns (0 to
    // 2) the panel lands in column 3 and spans all existing rows.
    grid->addWidget(panel, 0, grid->columnCount(), grid->rowCount(), 1);
  } else if (d->layout()) {
    d->layout()->addWidget(panel);
  }
}

void PrepareDialog(QFileDialog* d, const QString& filterText) {
  d->setOption(QFileDialog::DontUseNativeDialog, true);
  d->setAcceptMode(QFileDialog::AcceptOpen);
  d->setFileMode(QFileDialog::ExistingFile);
  d->setOption(QFileDialog::ReadOnly, false);
  d->setNameFilters(NameFiltersFromText(filterText));
  d->setWindowTitle(LoadK7String(kIdsOpenTitle));
  d->setLabelText(QFileDialog::Accept, LoadK7String(kIdsOpen));
  d->setLabelText(QFileDialog::Reject, LoadK7String(kIdsCancel));
}

}  // namespace

// The text alternates names and patterns, and only the names are kept, as Qt takes the patterns
// from their parentheses. "A (*.a)|*.a||" splits into four parts: index 0 gives "A (*.a)", index 2
// is empty and is skipped. A last part without a partner is ignored.
QStringList NameFiltersFromText(const QString& text) {
  const QStringList parts = text.split(QLatin1Char('|'));
  QStringList filters;
  for (int i = 0; i + 1 < parts.size(); i += 2)
    if (!parts[i].isEmpty()) filters << parts[i];
  return filters;
}

CDataFileDialog::CDataFileDialog(QWidget* parent, int mode, int firmwareCode, char deviceType)
    : QFileDialog(parent), m_mode(mode), m_firmwareCode(firmwareCode), m_deviceType(deviceType) {
  setObjectName(QStringLiteral("dialog103"));
  QString filter = LoadK7String(mode == 2 ? kIdsDataFilter : kIdsFerloFilter);
  // The mode 2 filter text carries a "%d" placeholder; code 605 puts "605" in its place before the
  // text is split into filters.
  if (mode == 2) filter.replace(QLatin1String("%d"), QString::number(firmwareCode));
  PrepareDialog(this, filter);
  // Mode 2 gets no panel and leaves m_description null, which UpdateForPath tests for.
  if (mode == 0 || mode == 1) {
    auto* panel = new QWidget(this);
    auto* box = new QVBoxLayout(panel);
    box->setContentsMargins(0, 0, 0, 0);
    auto* label = new QLabel(LoadK7String(kIdsDescription), panel);
    label->setObjectName(QStringLiteral("static1119"));
    m_description = new QPlainTextEdit(panel);
    m_description->setObjectName(QStringLiteral("edit1035"));
    m_description->setReadOnly(true);
    m_description->setLineWrapMode(QPlainTextEdit::NoWrap);
    QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    font.setPointSize(12);
    m_description->setFont(font);
    // The description wants 81 average characters by 41 lines; it may shrink to half of that
    // (it scrolls), so that the file list beside it keeps room for names and columns.
    const QFontMetrics fm(font);
    const int frame = m_description->verticalScrollBar()->sizeHint().width() + 8;
    const QSize want(fm.averageCharWidth() * 81 + frame, fm.lineSpacing() * 41 + frame);
    m_description->setMinimumSize(fm.averageCharWidth() * 40 + frame, fm.lineSpacing() * 12 + frame);
    label->setBuddy(m_description);
    box->addWidget(label);
    box->addWidget(m_description, 1);
    AddSidePanel(this, panel);
    // The file list's columns get the stretch; the dialog opens wide enough for both, within
    // the work area.
    if (auto* grid = qobject_cast<QGridLayout*>(layout())) {
      for (int c = 0; c + 1 < grid->columnCount(); ++c) grid->setColumnStretch(c, c == 1 ? 1 : 0);
      grid->setColumnStretch(grid->columnCount() - 1, 0);
    }
    // A wanted description of 834 by 844 asks for a dialog of 1394 by 964. On a work area of 1280
    // by 1000, nine tenths limit that to 1152 by 900, each dimension on its own.
    QSize size(kFileListWidth + want.width(), want.height() + 120);
    if (const QScreen* screen = parent ? parent->screen() : QGuiApplication::primaryScreen())
      size = size.boundedTo(screen->availableGeometry().size() * 9 / 10);
    resize(size);
  }
  if (mode == 1)
    if (QPushButton* ok = OkButton(this)) ok->hide();
  connect(this, &QFileDialog::currentChanged, this, &CDataFileDialog::UpdateForPath);
  // No file is highlighted yet, so an empty path sets the starting state of the pane and OK.
  UpdateForPath(QString());
}

// The verdict is stored as well as shown on the button, because accept() decides by m_ok even if
// no button was found.
void CDataFileDialog::SetOkEnabled(bool on) {
  m_ok = on;
  if (QPushButton* ok = OkButton(this)) ok->setEnabled(on);
}

// Browse mode still shows the description, but its OK state stays off whatever the file check
// says.
void CDataFileDialog::UpdateForPath(const QString& path) {
  const DataFileInfo info = ReadDataFileInfo(path, m_mode, m_firmwareCode, m_deviceType);
  if (m_description) m_description->setPlainText(info.description);
  SetOkEnabled(info.okEnabled && m_mode != 1);
}

// Hiding or disabling the button is not enough, since a double click or Enter can also lead here.
// The selected file is checked afresh because a typed name need not be the one last highlighted.
void CDataFileDialog::accept() {
  const QStringList files = selectedFiles();
  if (m_mode == 1 || files.isEmpty()) return;
  UpdateForPath(files.first());
  if (m_ok) QFileDialog::accept();
}

CFirmwareFileDialog::CFirmwareFileDialog(QWidget* parent) : QFileDialog(parent) {
  setObjectName(QStringLiteral("dialog3015"));
  PrepareDialog(this, LoadK7String(kIdsFirmwareFilter));
  auto* panel = new QWidget(this);
  auto* box = new QVBoxLayout(panel);
  box->setContentsMargins(0, 0, 0, 0);
  auto* caption = new QLabel(LoadK7String(kIdsFirmwareVersion), panel);
  caption->setObjectName(QStringLiteral("static1119"));
  m_version = new QLabel(panel);
  m_version->setObjectName(QStringLiteral("text1600"));
  // Reserves twice the width of a sample version, so the label keeps its room while it is empty.
  m_version->setMinimumWidth(m_version->fontMetrics().horizontalAdvance(QStringLiteral("00.00")) * 2);
  m_weld = new QCheckBox(LoadK7String(kIdsWeldNumber), panel);
  m_weld->setObjectName(QStringLiteral("check1605"));
  m_weld->setChecked(g_lastWeldNumber);
  box->addWidget(caption);
  box->addWidget(m_version);
  box->addWidget(m_weld);
  box->addStretch(1);
  AddSidePanel(this, panel);
  connect(this, &QFileDialog::currentChanged, this, &CFirmwareFileDialog::UpdateForPath);
  UpdateForPath(QString());
}

bool CFirmwareFileDialog::WeldNumber() const { return m_weld->isChecked(); }

QString CFirmwareFileDialog::VersionText() const { return m_version->text(); }

// An image that is not valid also greys the weld choice, but its tick is left as it was and
// returns to use with the next valid image.
void CFirmwareFileDialog::UpdateForPath(const QString& path) {
  const FirmwareFileInfo info = ReadFirmwareFileInfo(path);
  m_version->setText(info.versionText);
  m_ok = info.valid;
  m_weld->setEnabled(info.valid);
  if (QPushButton* ok = OkButton(this)) ok->setEnabled(info.valid);
}

void CFirmwareFileDialog::accept() {
  const QStringList files = selectedFiles();
  if (files.isEmpty()) return;
  UpdateForPath(files.first());
  if (!m_ok) return;
  // Stored only once the image has passed, so a cancelled or refused dialog leaves the remembered
  // choice unchanged for the next one.
  g_lastWeldNumber = m_weld->isChecked();
  QFileDialog::accept();
}
