#pragma once
// Four small dialogs that ask one thing each: a password (at most 6 characters, shown as
// stars), a preset name (at most 100 characters), rename or replace an object of the same
// name, and an abortable wait while printing scales its page.
#include <QDialog>
#include <QString>

class QLineEdit;
class QLabel;
class QPushButton;

class CPasswordDlg : public QDialog {
  Q_OBJECT
 public:
  static constexpr int kMaxLength = 6;
  explicit CPasswordDlg(QWidget* parent = nullptr);
  QString Password() const;
  QLineEdit* Edit() const { return m_edit; }

 private:
  QLineEdit* m_edit;
};

class CPresetNameDlg : public QDialog {
  Q_OBJECT
 public:
  static constexpr int kMaxLength = 100;
  explicit CPresetNameDlg(QWidget* parent = nullptr, const QString& name = QString());
  QString Name() const;
  QLineEdit* Edit() const { return m_edit; }

 private:
  QLineEdit* m_edit;
};

// Results: kRename (1), kReplace (34699), kCancel (2).
class CAskRenDlg : public QDialog {
  Q_OBJECT
 public:
  enum Result { kRename = 1, kCancel = 2, kReplace = 34699 };
  CAskRenDlg(QWidget* parent, const QString& objectName);
  QString Text() const;

 private:
  QLabel* m_text;
};

// Modeless; OK, Cancel, Abort and Esc set the abort flag that the printing loop reads.
class CPrnWaitDlg : public QDialog {
  Q_OBJECT
 public:
  explicit CPrnWaitDlg(QWidget* parent = nullptr);
  bool IsAborted() const { return m_bAbort; }
  void accept() override { m_bAbort = true; }
  void reject() override { m_bAbort = true; }

 private:
  bool m_bAbort = false;
};
