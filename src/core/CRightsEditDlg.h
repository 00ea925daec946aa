#pragma once
// "Permissions for K7Tool": the editor of the rights table. The upper list holds the entries
// (Everyone, users, groups); the lower one the five rights of the selected entry with an
// "Allow" check box each. Users and groups are added from the local accounts and groups. In
// read-only mode (the user lacks "Edit security") everything can be looked at and nothing
// changed. Administrators (root and the administrators' group) keep "Edit security" whatever
// the table says; the hint line says so.
//
// Object names: dialog1700, entry list list1701, Add combo1702 and button1703, Remove
// button1704, rights list list1705 (check boxes in its items), hint static1706, OK button1,
// Cancel button2.
#include "core/CProgramSecurity.h"

#include <QDialog>

#include <functional>
#include <vector>

class QComboBox;
class QLabel;
class QListWidget;
class QPushButton;
class QTreeWidget;

class CRightsEditDlg : public QDialog {
  Q_OBJECT

 public:
  CRightsEditDlg(std::vector<CAccessEntry> entries, bool readOnly, QWidget* parent = nullptr);

  std::vector<CAccessEntry> Entries() const { return m_entries; }
  bool IsModified() const { return m_entries != m_original; }
  bool IsReadOnly() const { return m_readOnly; }

  // The same steps a user takes (used by the buttons; public for tests).
  void SelectEntry(int index);
  void SetAllowed(unsigned right, bool allow);
  // "user:<name>" or "group:<name>" as offered in the Add list; false when not added.
  bool AddEntry(CAccessEntry::Kind kind, const QString& name);
  void RemoveSelected();
  int SelectedEntry() const;

 private:
  void Rebuild(int select);
  void UpdateControls();

  std::vector<CAccessEntry> m_entries;
  std::vector<CAccessEntry> m_original;
  bool m_readOnly;
  bool m_updating = false;
  QTreeWidget* m_list;
  QComboBox* m_add;
  QPushButton* m_addButton;
  QPushButton* m_remove;
  QTreeWidget* m_rights;
  QLabel* m_hint;
};

// The Security command's editor: shows the table (read-only unless `granted`, the result of
// the "Edit security" check, which may have shown the logon dialog) and, after an accepted
// change, hands the new table to `store` (the server stores it and announces it to every
// process). Returns whether a change was stored; a read-only or cancelled editor stores
// nothing.
bool RunSecurityEditor(QWidget* owner, const std::vector<CAccessEntry>& entries, bool granted,
                       const std::function<bool(const std::vector<CAccessEntry>&)>& store);

// Names of the local groups (getgrent), sorted.
QStringList LocalGroupNames();
