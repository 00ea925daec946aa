#pragma once
// The About box: the program's picture filling the dialog, "K7Tool <version>" in large bold
// type over it, and an OK button. F1 opens the manual at section 3.
#include <QDialog>
#include <QPixmap>

class QLabel;

// The picture behind the About box and the splash window (drawn, 480 x 260 pixels).
QPixmap K7AboutPicture();

class CAboutDlg : public QDialog {
  Q_OBJECT

 public:
  explicit CAboutDlg(QWidget* parent = nullptr);
  QString TitleText() const;

 protected:
  void keyPressEvent(QKeyEvent* e) override;

 private:
  QLabel* m_title;
};
