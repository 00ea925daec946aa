#pragma once
// The news window: a page of the maker's site in the browser view, with buttons for the start
// page, back, forward and close across its top. Modeless, on the GUI thread; each opening is a
// window of its own, deleted when closed.
#include <QDialog>
#include <QString>
#include <QUrl>

class CBrowser;
class QToolButton;

class CNewsDlg : public QDialog {
  Q_OBJECT

 public:
  explicit CNewsDlg(QWidget* owner = nullptr);

  // The page of the start button and of the first load (before the window shows).
  void SetStartAddress(const QString& address) { m_start = address; }
  QString StartAddress() const { return m_start; }
  CBrowser* Browser() const { return m_browser; }

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void GoStart();
  void PlaceOnWorkArea();

  QString m_start;
  bool m_shown = false;
  CBrowser* m_browser = nullptr;
  QToolButton* m_home = nullptr;
  QToolButton* m_backButton = nullptr;
  QToolButton* m_forwardButton = nullptr;
  QToolButton* m_close = nullptr;
};

// Command 34018: a news window on the repair-shop page of the maker's site.
CNewsDlg* OpenRepairShopPage();
