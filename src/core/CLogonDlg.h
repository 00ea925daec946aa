#pragma once
// "Authorisation required": asks for a local account and its password when the current user
// lacks a right (the rights text names it) or is no administrator. The account list holds the
// local accounts that people log in with (uid ≥ 1000 with a login shell) and root, with their
// pictures from AccountsService where present. The password is handed out once
// (TakePassword) and the field is cleared; the dialog never keeps a copy.
//
// Control ids (object names): prompt static1029, picture static1607, account combo1104
// (editable), password edit1001, Cancel button2, OK button1; the dialog is dialog1117.
#include <QDialog>
#include <QIcon>
#include <QPixmap>
#include <QStringList>

#include <vector>

class QComboBox;
class QLabel;
class QLineEdit;

class CLogonDlg : public QDialog {
  Q_OBJECT

 public:
  // rightsText: names of the rights asked for ("" for the plain prompt).
  explicit CLogonDlg(QWidget* parent = nullptr, const QString& rightsText = QString());
  ~CLogonDlg() override;

  QString UserName() const;
  // The entered password as bytes (UTF-8); the field is emptied. The caller wipes the bytes.
  QByteArray TakePassword();

  QStringList Users() const { return m_users; }
  // Shows the account's picture, or the program icon for a name that is not listed or has none.
  void ShowUserPicture(const QString& name);
  bool ShowsAccountPicture() const { return m_showsPicture; }

  void SetPasswordForTest(const QString& text);

 private:
  QLabel* m_prompt;
  QLabel* m_picture;
  QComboBox* m_user;
  QLineEdit* m_password;
  QIcon m_icon;
  QStringList m_users;
  std::vector<QPixmap> m_pictures;  // index = index in m_users; null when the account has none
  bool m_showsPicture = false;
};

// The accounts the dialog offers, sorted case-insensitively, each once; with their pictures
// (null pixmaps where an account has none) when `pictures` is given. `iconFolder` defaults to
// AccountsService's (/var/lib/AccountsService/icons).
void CollectLocalUsers(QStringList* names, std::vector<QPixmap>* pictures = nullptr,
                       const QString& iconFolder = QString());
// Inserts a name at its sorted place unless it is listed already; the index, or -1.
int InsertUserSorted(QStringList* names, const QString& name);
// The account picture of AccountsService ("<folder>/<name>"), null when there is none.
QPixmap LoadUserPicture(const QString& name, const QString& iconFolder = QString());
