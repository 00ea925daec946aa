#pragma once
// The two wait dialogs.
//
// CWaitDlg "Please stand by..." is shown during data transfers. While it exists it is the
// status target: it shows texts sent with a flag in its own line for two seconds and passes
// every text on to the target it took over from. It ignores keys and cannot be closed by the
// user; its owner deletes it. Nested dialogs give the target back in reverse order.
//
// WaitDlg "Please wait" shows one instruction with an Abort button while its owner polls a
// condition; Abort (also Esc) sets the abort flag and disables the button.
#include <QDialog>
#include <QPointer>

class QLabel;
class QPushButton;
class QTimer;

class CWaitDlg : public QDialog {
  Q_OBJECT

 public:
  static constexpr int kLineShowMs = 2000;

  // Shown at once (modeless), centred over the parent.
  explicit CWaitDlg(QWidget* parent = nullptr);
  ~CWaitDlg() override;

  QString StatusLine() const;
  QObject* PreviousTarget() const { return m_previous; }
  void reject() override {}  // Esc and the close box do nothing

 protected:
  bool event(QEvent* e) override;
  void keyPressEvent(QKeyEvent* e) override;
  void closeEvent(QCloseEvent* e) override;

 private:
  QPointer<QObject> m_previous;
  QLabel* m_line;
  QTimer* m_lineTimer;
};

class WaitDlg : public QDialog {
  Q_OBJECT

 public:
  // Shows the text of the string id (modeless, at once).
  WaitDlg(QWidget* parent, unsigned textId);
  bool IsAborted() const { return m_bAbort; }
  QPushButton* AbortButton() const { return m_abort; }
  QString Text() const;
  void reject() override;  // Esc counts as Abort; the dialog stays

 Q_SIGNALS:
  // Once, when the abort flag is set, for an owner that reacts rather than polls.
  void Aborted();

 private:
  void OnAbort();
  QLabel* m_text;
  QPushButton* m_abort;
  bool m_bAbort = false;
};
