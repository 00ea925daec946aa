#pragma once
// The splash window: the program's picture with a message and the version, shown while the
// program starts (template 105) or saves its data at shut-down (template 3007). One at a
// time; the user cannot close it.
#include <QDialog>

class QLabel;

class XSplashDlg : public QDialog {
  Q_OBJECT
 public:
  static constexpr int kStartTemplate = 105;
  static constexpr int kShutdownTemplate = 3007;
  XSplashDlg(QWidget* parent, int templateId);
  QString MessageText() const;
  QString DetailText() const;

 protected:
  void closeEvent(QCloseEvent* e) override;

 private:
  QLabel* m_message;
  QLabel* m_detail;
};

// Shows the splash of that template over the main window, replacing one already shown.
void ShowSplash(int templateId);
void HideSplash();
XSplashDlg* CurrentSplash();
