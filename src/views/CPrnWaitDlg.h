#pragma once
// The modeless "Please stand by..." dialog that page printing shows while it measures the
// page: one text and an "Abort" button. Abort, Escape and closing the dialog set its abort
// flag, which the printing loop reads between passes.
#include <QDialog>

class QLabel;
class QPushButton;

class CPrnWaitDlg : public QDialog {
  Q_OBJECT

 public:
  explicit CPrnWaitDlg(QWidget* parent = nullptr);

  bool AbortRequested() const { return m_abort; }
  QPushButton* AbortButton() const { return m_button; }

  void accept() override;
  void reject() override;

 private:
  bool m_abort = false;
  QLabel* m_text = nullptr;
  QPushButton* m_button = nullptr;
};
