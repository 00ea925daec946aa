/*
 * Edits a private copy of the rights table in a modal dialog and passes it on after OK if it
 * differs from what was loaded. Edits made through the widgets end in SetAllowed, AddEntry or
 * RemoveSelected, which change m_entries first and then redraw from it, so the vector and not the
 * widgets holds the truth. Row n of the upper list stands for m_entries[n], and changes to the
 * table's size go through Rebuild to keep that pairing. RunSecurityEditor drives the dialog and
 * leaves the storing to its callback.
 */
#include "core/CRightsEditDlg.h"

#include "core/CLogonDlg.h"
#include "core/K7Format.h"
#include "core/K7MessageBox.h"
#include "core/K7Strings.h"

#include <QComboBox>
#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <grp.h>

#include <algorithm>

namespace {

// Indexed by bit position, so the order must match the AccessRight bits: index 2 gives text 62100
// for 1 << 2 = 0x04, ACCESS_SERVER_CONNECT.
constexpr unsigned kRightIds[5] = {62098, 62099, 62100, 62101, 62102};
constexpr unsigned kIdsCaption = 65240;        // "Permissions for K7Tool"
constexpr unsigned kIdsNames = 65241;          // "&Group or user names:"
constexpr unsigned kIdsAdd = 65242;            // "A&dd"
constexpr unsigned kIdsRemove = 65243;         // "&Remove"
constexpr unsigned kIdsRightsHead = 65244;     // "Permissions"
constexpr unsigned kIdsAllowHead = 65245;      // "Allow"
constexpr unsigned kIdsEveryone = 65246;       // "Everyone"
constexpr unsigned kIdsGroupEntry = 65247;     // "%s (group)"
constexpr unsigned kIdsAdminHint = 65248;      // "Members of the group \"%s\" and root ..."
constexpr unsigned kIdsReadOnlyHint = 65249;   // "You may look at the permissions ..."
constexpr unsigned kIdsNotStored = 65250;      // "The permissions could not be stored ..."

QString GroupText(const QString& name) { return K7Format(LoadK7String(kIdsGroupEntry), name); }

// The group form keeps a user and a group of the same name distinguishable in the list.
QString EntryText(const CAccessEntry& e) {
  switch (e.kind) {
    case CAccessEntry::kEveryone: return LoadK7String(kIdsEveryone);
    case CAccessEntry::kUser: return e.name;
    case CAccessEntry::kGroup: return GroupText(e.name);
  }
  // Reached when the kind byte holds none of the three enumerators.
  return e.name;
}

}  // namespace

// getgrent walks one process-wide position and may reuse its result buffer, so each name is copied
// into a QString before the next call, and no other thread may walk the group database meanwhile.
QStringList LocalGroupNames() {
  QStringList names;
  ::setgrent();
  while (const group* g = ::getgrent()) InsertUserSorted(&names, QString::fromLocal8Bit(g->gr_name));
  ::endgrent();
  return names;
}

// m_original copies m_entries, not the moved-from parameter; this relies on m_entries being
// declared first in the class.
CRightsEditDlg::CRightsEditDlg(std::vector<CAccessEntry> entries, bool readOnly, QWidget* parent)
    : QDialog(parent), m_entries(std::move(entries)), m_original(m_entries), m_readOnly(readOnly) {
  setObjectName(QStringLiteral("dialog1700"));
  setWindowTitle(LoadK7String(kIdsCaption));

  auto* top = new QVBoxLayout(this);
  auto* listLabel = new QLabel(LoadK7String(kIdsNames), this);
  top->addWidget(listLabel);
  m_list = new QTreeWidget(this);
  listLabel->setBuddy(m_list);
  m_list->setObjectName(QStringLiteral("list1701"));
  m_list->setHeaderHidden(true);
  m_list->setRootIsDecorated(false);
  m_list->setMinimumHeight(120);
  top->addWidget(m_list);

  auto* addRow = new QHBoxLayout;
  m_add = new QComboBox(this);
  m_add->setObjectName(QStringLiteral("combo1702"));
  QStringList users;
  CollectLocalUsers(&users);
  // The prefix carries the kind into the Add handler, since a user and a group may share a name.
  for (const QString& u : users) m_add->addItem(u, QStringLiteral("user:") + u);
  for (const QString& g : LocalGroupNames()) m_add->addItem(GroupText(g), QStringLiteral("group:") + g);
  m_addButton = new QPushButton(LoadK7String(kIdsAdd), this);
  m_addButton->setObjectName(QStringLiteral("button1703"));
  m_remove = new QPushButton(LoadK7String(kIdsRemove), this);
  m_remove->setObjectName(QStringLiteral("button1704"));
  addRow->addWidget(m_add, 1);
  addRow->addWidget(m_addButton);
  addRow->addWidget(m_remove);
  top->addLayout(addRow);

  m_rights = new QTreeWidget(this);
  m_rights->setObjectName(QStringLiteral("list1705"));
  m_rights->setColumnCount(2);
  m_rights->setHeaderLabels({LoadK7String(kIdsRightsHead), LoadK7String(kIdsAllowHead)});
  m_rights->setRootIsDecorated(false);
  m_rights->header()->setSectionResizeMode(0, QHeaderView::Stretch);
  m_rights->header()->setSectionResizeMode(1, QHeaderView::ResizeToContents);
  m_rights->header()->setStretchLastSection(false);
  for (int bit = 0; bit < 5; ++bit) {
    auto* item = new QTreeWidgetItem(m_rights, {LoadK7String(kRightIds[bit]), QString()});
    // The row carries its own mask bit, so the handlers need no row arithmetic: row 3 holds 0x08.
    item->setData(0, Qt::UserRole, 1u << bit);
    item->setCheckState(1, Qt::Unchecked);
  }
  // Exactly the five rights and the header: the list never scrolls and leaves no gap.
  m_rights->setFixedHeight(m_rights->sizeHintForRow(0) * 5 + m_rights->header()->sizeHint().height() + 2 * m_rights->frameWidth());
  top->addWidget(m_rights);

  m_hint = new QLabel(this);
  m_hint->setObjectName(QStringLiteral("static1706"));
  m_hint->setWordWrap(true);
  top->addWidget(m_hint);

  auto* buttons = new QDialogButtonBox(this);
  QPushButton* ok = buttons->addButton(QDialogButtonBox::Ok);
  ok->setObjectName(QStringLiteral("button1"));
  QPushButton* cancel = buttons->addButton(QDialogButtonBox::Cancel);
  cancel->setObjectName(QStringLiteral("button2"));
  connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  top->addWidget(buttons);

  // Connected after the rows are filled, so the initial unchecked states don't reach SetAllowed.
  connect(m_list, &QTreeWidget::currentItemChanged, this, [this] { UpdateControls(); });
  connect(m_rights, &QTreeWidget::itemChanged, this, [this](QTreeWidgetItem* item, int column) {
    // UpdateControls sets check marks too, and those also emit itemChanged; without the flag they
    // would come back as user edits.
    if (m_updating || column != 1) return;
    SetAllowed(item->data(0, Qt::UserRole).toUInt(), item->checkState(1) == Qt::Checked);
  });
  connect(m_addButton, &QPushButton::clicked, this, [this] {
    const QString data = m_add->currentData().toString();
    // Cuts at the first colon: "group:sudo" gives colon 5 and the name "sudo". With nothing chosen
    // the data is empty, indexOf gives -1 and nothing is added.
    const int colon = data.indexOf(u':');
    if (colon > 0)
      AddEntry(data.startsWith(QLatin1String("group")) ? CAccessEntry::kGroup : CAccessEntry::kUser, data.mid(colon + 1));
  });
  connect(m_remove, &QPushButton::clicked, this, &CRightsEditDlg::RemoveSelected);

  resize(420, 430);
  Rebuild(0);
}

void CRightsEditDlg::Rebuild(int select) {
  m_updating = true;
  m_list->clear();
  for (const CAccessEntry& e : m_entries) new QTreeWidgetItem(m_list, {EntryText(e)});
  m_updating = false;
  // The clamp keeps a selection after the last row is removed: with three entries, removing index
  // 2 leaves two, and 2 becomes 1. An empty table must skip this, as the upper bound would be -1.
  if (!m_entries.empty()) m_list->setCurrentItem(m_list->topLevelItem(std::clamp(select, 0, int(m_entries.size()) - 1)));
  // Selecting a row refreshes through the signal, but an empty table selects nothing and still
  // needs its boxes cleared and Remove disabled.
  UpdateControls();
}

int CRightsEditDlg::SelectedEntry() const {
  QTreeWidgetItem* item = m_list->currentItem();
  return item ? m_list->indexOfTopLevelItem(item) : -1;
}

void CRightsEditDlg::SelectEntry(int index) {
  if (index >= 0 && index < int(m_entries.size())) m_list->setCurrentItem(m_list->topLevelItem(index));
}

// Derives check marks, enabled states and hint from m_entries, the selection and m_readOnly. No
// selection (-1) shows every right unchecked and locked.
void CRightsEditDlg::UpdateControls() {
  const int sel = SelectedEntry();
  m_updating = true;
  for (int i = 0; i < m_rights->topLevelItemCount(); ++i) {
    QTreeWidgetItem* item = m_rights->topLevelItem(i);
    const unsigned bit = item->data(0, Qt::UserRole).toUInt();
    item->setCheckState(1, sel >= 0 && (m_entries[size_t(sel)].allow & bit) ? Qt::Checked : Qt::Unchecked);
    // Starting from enabled alone leaves the rows unselectable, and read-only rows stay readable
    // without a clickable box.
    Qt::ItemFlags f = Qt::ItemIsEnabled;
    if (!m_readOnly && sel >= 0) f |= Qt::ItemIsUserCheckable;
    item->setFlags(f);
  }
  m_updating = false;
  m_add->setEnabled(!m_readOnly);
  m_addButton->setEnabled(!m_readOnly && m_entries.size() < size_t(CProgramSecurity::kMaxEntries));
  m_remove->setEnabled(!m_readOnly && sel >= 0);
  QString hint = K7Format(LoadK7String(kIdsAdminHint), CProgramSecurity::AdminGroup());
  if (m_readOnly) hint = LoadK7String(kIdsReadOnlyHint) + QLatin1Char(' ') + hint;
  m_hint->setText(hint);
}

// Changes one bit of the selected entry: clearing 0x10 in 0x1E leaves 0x0E. Read-only mode is
// tested here as well as in the widgets because the method is public.
void CRightsEditDlg::SetAllowed(unsigned right, bool allow) {
  const int sel = SelectedEntry();
  if (m_readOnly || sel < 0) return;
  uint32_t& mask = m_entries[size_t(sel)].allow;
  mask = allow ? (mask | right) : (mask & ~right);
  UpdateControls();
}

bool CRightsEditDlg::AddEntry(CAccessEntry::Kind kind, const QString& name) {
  if (m_readOnly || m_entries.size() >= size_t(CProgramSecurity::kMaxEntries)) return false;
  for (size_t i = 0; i < m_entries.size(); ++i) {
    // A duplicate isn't added; the existing entry is selected instead, so the user sees where it
    // is.
    if (m_entries[i].kind == kind && m_entries[i].name == name) {
      SelectEntry(int(i));
      return false;
    }
  }
  // A new entry starts with mask 0 and grants nothing until a box is ticked.
  m_entries.push_back({kind, kind == CAccessEntry::kEveryone ? QString() : name, 0});
  Rebuild(int(m_entries.size()) - 1);
  return true;
}

void CRightsEditDlg::RemoveSelected() {
  const int sel = SelectedEntry();
  if (m_readOnly || sel < 0) return;
  m_entries.erase(m_entries.begin() + sel);
  // The same index now points at the entry that followed the removed one.
  Rebuild(sel);
}

bool RunSecurityEditor(QWidget* owner, const std::vector<CAccessEntry>& entries, bool granted,
                       const std::function<bool(const std::vector<CAccessEntry>&)>& store) {
  CRightsEditDlg dlg(entries, !granted, owner);
  // IsModified compares whole tables, so ticking a box and clearing it again stores nothing, while
  // a changed order counts as an edit.
  if (dlg.exec() != QDialog::Accepted || !granted || !dlg.IsModified()) return false;
  // An empty callback is treated like a failed store: the user gets the message, and the edits are
  // lost with the dialog.
  if (!store || !store(dlg.Entries())) {
    AppMessageBoxRes(owner, kIdsNotStored, kMbOk | kMbIconError);
    return false;
  }
  return true;
}

#include "moc_CRightsEditDlg.cpp"
