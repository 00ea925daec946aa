/*
 * Lets the user tick network addresses in a tree and turns those ticks into a mask string, which
 * can also be kept as a named preset. The constructor reads the stored mask and presets through
 * the application's profile, and only accept() writes them back, so edits to ticks or presets are
 * lost on Cancel. Between the two, all work happens in the widgets: each tree row stands for one
 * mask index and each list item carries its mask as item data. A search started by ToggleSearch()
 * runs in the channel and comes back through OnScanResult(), which changes the same ticks until
 * the scan ends or StopSearch() is called.
 */
#include "views/CK7NetCfgDlg.h"

#include "core/CK7ToolApp.h"
#include "core/ByteOrder.h"
#include "core/K7SmallDialogs.h"
#include "core/K7Strings.h"
#include "devicecomm/ComChannel.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QShortcut>
#include <QTreeWidget>
#include <QVBoxLayout>

namespace {

// Tree row = mask index - 2, so row 0 is index 2, shown as 001.0. Every step between rows and mask
// characters must apply this offset.
constexpr int kFirstIndex = 2;  // station 0 is no address
constexpr int kMaskRole = Qt::UserRole;
constexpr int kMaxPresetName = 200;
constexpr unsigned kIdsAll = 65410, kIdsNone = 65411, kIdsOdd = 65412, kIdsEven = 65413, kIdsInvert = 65414,
                   kIdsFindAll = 65415, kIdsOk = 65416, kIdsCancel = 65417, kIdsDelete = 65418, kIdsInclude = 65419,
                   kIdsSavedPresets = 65420;

QPushButton* Button(QWidget* parent, int id, const QString& text) {
  auto* b = new QPushButton(text, parent);
  b->setObjectName(QStringLiteral("button%1").arg(id));
  // Keeps Enter from pressing whichever of these buttons has the focus, so OK stays the default.
  b->setAutoDefault(false);
  return b;
}

}  // namespace

CK7NetCfgDlg::CK7NetCfgDlg(QWidget* parent, ComChannel* channel, QString key, QString presetsSection,
                           const QString& caption)
    : QDialog(parent), m_channel(channel), m_key(std::move(key)), m_presetsSection(std::move(presetsSection)) {
  setObjectName(QStringLiteral("dialog210"));
  setSizeGripEnabled(true);

  m_tree = new QTreeWidget(this);
  m_tree->setObjectName(QStringLiteral("tree1013"));
  m_tree->setHeaderHidden(true);
  m_tree->setRootIsDecorated(false);
  m_tree->setUniformRowHeights(true);
  for (int i = kFirstIndex; i < kMaskLength; ++i) {
    auto* item = new QTreeWidgetItem(m_tree);
    // The text is the station in three digits, then the sub-address: index 11 gives 11 / 2 = 5 and
    // 11 % 2 = 1, shown as "005.1".
    item->setText(0, QStringLiteral("%1.%2").arg(i / 2, 3, 10, QLatin1Char('0')).arg(i % 2));
    item->setFlags(item->flags() | Qt::ItemIsUserCheckable);
    item->setCheckState(0, Qt::Unchecked);
  }
  m_presets = new QListWidget(this);
  m_presets->setObjectName(QStringLiteral("list1011"));
  m_presets->setSortingEnabled(true);
  m_presets->setSelectionMode(QAbstractItemView::SingleSelection);
  m_presets->setEditTriggers(QAbstractItemView::EditKeyPressed | QAbstractItemView::SelectedClicked);

  auto* load = Button(this, 1007, QStringLiteral("&<<"));
  auto* save = Button(this, 1009, QStringLiteral(">&>"));
  auto* all = Button(this, 1017, LoadK7String(kIdsAll));
  auto* none = Button(this, 1019, LoadK7String(kIdsNone));
  auto* odd = Button(this, 1028, LoadK7String(kIdsOdd));
  auto* even = Button(this, 1025, LoadK7String(kIdsEven));
  auto* invert = Button(this, 1022, LoadK7String(kIdsInvert));
  auto* find = Button(this, 1083, LoadK7String(kIdsFindAll));
  m_find = find;
  // Remembered because the button's text changes during a search and has to be put back
  // afterwards.
  m_findText = find->text();
  find->setEnabled(m_channel != nullptr);
  auto* ok = new QPushButton(LoadK7String(kIdsOk), this);
  ok->setObjectName(QStringLiteral("button1"));
  ok->setDefault(true);
  auto* cancel = Button(this, 2, LoadK7String(kIdsCancel));
  m_delete = Button(this, 34843, LoadK7String(kIdsDelete));

  auto* grid = new QGridLayout(this);
  auto* include = new QLabel(LoadK7String(kIdsInclude), this);
  grid->addWidget(include, 0, 0);
  grid->addWidget(m_tree, 1, 0, 2, 1);
  auto* middle = new QVBoxLayout;
  middle->addWidget(load);
  middle->addWidget(save);
  middle->addSpacing(8);
  for (QPushButton* b : {all, none, odd, even, invert}) middle->addWidget(b);
  middle->addStretch(1);
  middle->addWidget(find);
  grid->addLayout(middle, 1, 1, 2, 1);
  grid->addWidget(new QLabel(LoadK7String(kIdsSavedPresets), this), 0, 2);
  grid->addWidget(m_presets, 1, 2);
  auto* bottom = new QHBoxLayout;
  bottom->addWidget(m_delete);
  bottom->addStretch(1);
  bottom->addWidget(ok);
  bottom->addWidget(cancel);
  grid->addLayout(bottom, 2, 2);
  grid->setColumnStretch(0, 1);
  grid->setColumnStretch(2, 1);
  grid->setRowStretch(1, 1);
  resize(560, 340);

  connect(all, &QPushButton::clicked, this, &CK7NetCfgDlg::SelectAll);
  connect(none, &QPushButton::clicked, this, &CK7NetCfgDlg::SelectNone);
  connect(odd, &QPushButton::clicked, this, &CK7NetCfgDlg::SelectOdd);
  connect(even, &QPushButton::clicked, this, &CK7NetCfgDlg::SelectEven);
  connect(invert, &QPushButton::clicked, this, &CK7NetCfgDlg::Invert);
  connect(load, &QPushButton::clicked, this, &CK7NetCfgDlg::LoadPreset);
  connect(save, &QPushButton::clicked, this, &CK7NetCfgDlg::SavePreset);
  connect(m_delete, &QPushButton::clicked, this, &CK7NetCfgDlg::DeletePreset);
  connect(find, &QPushButton::clicked, this, &CK7NetCfgDlg::ToggleSearch);
  // Covers Cancel and Esc as well as OK, so no search outlives the closed dialog.
  connect(this, &QDialog::finished, this, &CK7NetCfgDlg::StopSearch);
  if (m_channel)
    connect(m_channel.data(), &ComChannel::ScanResult, this, [this](int state, QByteArray job) { OnScanResult(state, job); },
            Qt::QueuedConnection);
  connect(ok, &QPushButton::clicked, this, &CK7NetCfgDlg::accept);
  connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
  connect(m_presets, &QListWidget::itemSelectionChanged, this, &CK7NetCfgDlg::UpdateControls);
  connect(m_presets, &QListWidget::itemDoubleClicked, this, &CK7NetCfgDlg::LoadPreset);
  // With WidgetShortcut the key acts only while the list itself has the focus. While a name is
  // being edited in place, Delete still edits the text.
  auto* del = new QShortcut(QKeySequence(Qt::Key_Delete), m_presets, nullptr, nullptr, Qt::WidgetShortcut);
  connect(del, &QShortcut::activated, this, &CK7NetCfgDlg::DeletePreset);

  if (CK7ToolApp* app = K7App()) {
    // A key not stored yet gives an empty string, which ApplyMask() rejects by its length, so all
    // rows stay unticked.
    ApplyMask(app->GetProfileString(QStringLiteral("K7Network"), m_key, QString()));
    for (const QString& name : app->GetProfileKeyNames(m_presetsSection))
      AddPreset(name.left(kMaxPresetName), app->GetProfileString(m_presetsSection, name, QString()));
  }
  setWindowTitle(caption);
  UpdateControls();
}

// Passes f the mask index, not the row number. That is why SelectOdd() can test bit 0 and tick the
// addresses ending in ".1". A negative answer inverts the row's present state.
void CK7NetCfgDlg::SetEach(const std::function<int(int)>& f) {
  for (int i = 0; i < m_tree->topLevelItemCount(); ++i) {
    QTreeWidgetItem* item = m_tree->topLevelItem(i);
    const int want = f(i + kFirstIndex);
    const bool on = want < 0 ? item->checkState(0) != Qt::Checked : want != 0;
    item->setCheckState(0, on ? Qt::Checked : Qt::Unchecked);
  }
}

// Indexes 0 and 1 have no row and so keep the '0' they are filled with. Ticking only 001.0 sets
// character 2.
QString CK7NetCfgDlg::Mask() const {
  QString mask(kMaskLength, QLatin1Char('0'));
  for (int i = 0; i < m_tree->topLevelItemCount(); ++i)
    if (m_tree->topLevelItem(i)->checkState(0) == Qt::Checked) mask[i + kFirstIndex] = QLatin1Char('1');
  return mask;
}

void CK7NetCfgDlg::ApplyMask(const QString& mask) {
  // The length check also keeps mask.at(i) in range, as the rows reach up to index 511.
  if (mask.size() != kMaskLength) return;
  SetEach([&mask](int i) { return mask.at(i) == QLatin1Char('1') ? 1 : 0; });
}

// A name already in the list keeps its item and takes the new mask, so names added here stay
// unique. If the new mask has the wrong length, the existing preset keeps its old one.
void CK7NetCfgDlg::AddPreset(const QString& name, const QString& mask) {
  if (name.isEmpty() || mask.size() != kMaskLength) {
    // Listed anyway when it has a name, so it can be deleted; "<<" leaves the tree as it is.
    if (name.isEmpty() || !m_presets->findItems(name, Qt::MatchExactly).isEmpty()) return;
  }
  const QList<QListWidgetItem*> same = m_presets->findItems(name, Qt::MatchExactly);
  QListWidgetItem* item = same.isEmpty() ? new QListWidgetItem(name, m_presets) : same.first();
  item->setFlags(item->flags() | Qt::ItemIsEditable);
  item->setData(kMaskRole, mask);
}

void CK7NetCfgDlg::LoadPreset() {
  QListWidgetItem* item = m_presets->currentItem();
  if (!item) return;
  const QVariant mask = item->data(kMaskRole);
  // An item without mask data unticks everything, whereas a stored mask of the wrong length leaves
  // the ticks alone.
  ApplyMask(mask.isValid() ? mask.toString() : QString(kMaskLength, QLatin1Char('0')));
}

void CK7NetCfgDlg::SavePreset() {
  QListWidgetItem* item = m_presets->currentItem();
  // Proposes the current preset's name, so accepting it unchanged overwrites that preset.
  CPresetNameDlg dlg(this, item ? item->text() : QString());
  if (dlg.exec() != QDialog::Accepted) return;
  // A name of blanks only becomes empty after trimming, and AddPreset() then adds nothing.
  AddPreset(dlg.Name().trimmed(), Mask());
  UpdateControls();
}

void CK7NetCfgDlg::DeletePreset() {
  // Deleting the item also takes it out of the list, and with no current item this deletes null,
  // which does nothing.
  delete m_presets->currentItem();
  UpdateControls();
}

// The current item can be unselected, so both conditions are checked.
void CK7NetCfgDlg::UpdateControls() { m_delete->setEnabled(m_presets->currentItem() && m_presets->currentItem()->isSelected()); }

// Handles a dialog destroyed without having been finished. After a normal close the search is
// already stopped and this does nothing.
CK7NetCfgDlg::~CK7NetCfgDlg() { StopSearch(); }

void CK7NetCfgDlg::ToggleSearch() {
  if (m_searching) {
    StopSearch();
    return;
  }
  if (!m_channel) return;
  // Every address from station 1 on; each result ticks or unticks its row.
  QString mask(kMaskLength, QLatin1Char('1'));
  // Clears the two indexes of station 0, leaving 2 to 511 to be asked, the same range the tree
  // shows.
  mask[0] = mask[1] = QLatin1Char('0');
  m_searching = true;
  // The Cancel button's text without its accelerator, which the Cancel button keeps.
  m_find->setText(LoadK7String(kIdsCancel).remove(QLatin1Char('&')) + QStringLiteral("..."));
  m_channel->StartNetworkScan(1, mask, kSearchValue);
}

void CK7NetCfgDlg::StopSearch() {
  // Makes repeated calls harmless and keeps the dialog from stopping a scan on the channel that it
  // did not start.
  if (!m_searching) return;
  // Cleared before the channel is told to stop, so results still queued are dropped by
  // OnScanResult().
  m_searching = false;
  m_find->setText(m_findText);
  // Stops the channel's scan, which is the search's own while it runs.
  if (m_channel) m_channel->StopNetworkScan();
}

// Runs through a queued connection, so it is called from the dialog's event loop and may touch the
// widgets, even if the signal comes from another thread.
void CK7NetCfgDlg::OnScanResult(int state, const QByteArray& job) {
  constexpr int kJobValue = 4, kJobDistributor = 9, kJobChannel = 10, kJobName = 17 + 129;
  if (!m_searching || job.size() < int(kScanJobSize)) return;
  const auto* j = reinterpret_cast<const std::uint8_t*>(job.constData());
  // Skips results of other scans on the same channel, which carry a different job value.
  if (GetU32(j + kJobValue) != kSearchValue) return;
  // The scan ended by itself, so only the dialog's own state is reset and the channel needs no
  // stop.
  if (state == kScanOver) {
    m_searching = false;
    m_find->setText(m_findText);
    return;
  }
  // Station 5 with channel bit 1 gives 5 * 2 + 1 = 11, which is row 9. Station 0 gives index 0 or
  // 1 and is ignored.
  const int index = j[kJobDistributor] * 2 + (j[kJobChannel] & 1);
  QTreeWidgetItem* item = index >= kFirstIndex ? m_tree->topLevelItem(index - kFirstIndex) : nullptr;
  if (!item) return;
  QString label = QStringLiteral("%1.%2").arg(index / 2, 3, 10, QLatin1Char('0')).arg(index % 2);
  if (state == kScanIdentified) {
    QByteArray name(reinterpret_cast<const char*>(j + kJobName), 30);
    // A name that fills all 30 bytes has no terminating zero and is used whole.
    const int end = name.indexOf('\0');
    if (end >= 0) name.truncate(end);
    const QString text = QString::fromLatin1(name).trimmed();
    if (!text.isEmpty()) label += QStringLiteral(": ") + text;
  }
  // The label is built anew from the address each time, so a name found by an earlier search
  // disappears when the address no longer identifies itself.
  item->setText(0, label);
  item->setCheckState(0, state == kScanIdentified ? Qt::Checked : Qt::Unchecked);
  m_tree->setCurrentItem(item);
  m_tree->scrollToItem(item);
}

void CK7NetCfgDlg::accept() {
  // Stops the search before the mask is read, so what is stored is the ticks as they stand now.
  StopSearch();
  if (CK7ToolApp* app = K7App()) {
    app->WriteProfileString(QStringLiteral("K7Network"), m_key, Mask());
    // The section is emptied first, since otherwise presets deleted or renamed in the list would
    // remain under their old keys.
    app->DeleteProfileSection(m_presetsSection);
    for (int i = 0; i < m_presets->count(); ++i) {
      const QListWidgetItem* item = m_presets->item(i);
      // A preset whose name was edited to nothing has no key to be stored under and is dropped. A
      // mask of the wrong length is written back unchanged.
      if (!item->text().isEmpty()) app->WriteProfileString(m_presetsSection, item->text(), item->data(kMaskRole).toString());
    }
  }
  QDialog::accept();
}
