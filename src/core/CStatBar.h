#pragma once
// The main frame's status bar. Pane 0 shows error texts (flashing) and otherwise the idle
// text, pane 1 info texts for two seconds. Texts sent with the logging flag are also kept,
// with their time, in two lists (CK7LogWnd) that a click on their pane shows above the bar:
// errors at the left edge of the frame, infos at the right. The bar is the fallback status
// target from its creation to its destruction (core/K7StatusBar.h).
//
// Flashing: an error text is shown in highlight colours, blinks off-on-off-on at 200 ms
// steps, stays highlighted, and gives way to the idle text 10 s after the last error text.
#include <QStatusBar>
#include <QString>

#include <functional>

class CK7LogWnd;
class QLabel;
class QTimer;

class CStatBar : public QStatusBar {
  Q_OBJECT

 public:
  static constexpr int kFlashStepMs = 200;
  static constexpr qint64 kFlashEndMs = 10000;
  static constexpr int kInfoShowMs = 2000;
  static constexpr qint64 kInfoRepeatMs = 333;

  explicit CStatBar(QWidget* parent = nullptr);
  ~CStatBar() override;

  // The millisecond clock the bar reads (tests inject one). Default: a steady clock.
  void SetClock(std::function<qint64()> clock) { m_clock = std::move(clock); }

  // Places the two lists above the bar inside the parent window.
  void LayoutLogWindows();

  // Handlers of the status texts (also reached through posted events).
  void OnStatusBarErrorFlash(unsigned flags, const QString& text, bool hasText, qint64 sentMs);
  void OnSetStatusBarInfo(unsigned flags, const QString& text, bool hasText, qint64 sentMs);
  // One step of the flash timer.
  void OnFlashTimer();
  // The info timer's end: pane 1 emptied.
  void OnInfoTimer();

  // State for tests and the window.
  bool IsFlashing() const { return m_bFlashing; }
  bool IsHighlighted() const { return m_bHighlight; }
  int FlashStep() const { return m_nFlashStep; }
  QString FlashText() const { return m_strFlashText; }
  QString ErrorPaneText() const;
  QString InfoPaneText() const;
  int InfoShowCount() const { return m_infoShowCount; }
  CK7LogWnd* ErrorLog() const { return m_wndErrorLog; }
  CK7LogWnd* InfoLog() const { return m_wndInfoLog; }
  QLabel* ErrorPane() const { return m_pane0; }
  QLabel* InfoPane() const { return m_pane1; }
  // A click on a pane: shows its list when it has rows, hides it when shown.
  void TogglePaneList(int pane);

 protected:
  bool event(QEvent* e) override;
  bool eventFilter(QObject* watched, QEvent* e) override;

 private:
  void PaintPane0();
  qint64 Now() const { return m_clock(); }

  QLabel* m_pane0;
  QLabel* m_pane1;
  QString m_idleText;
  QString m_pane0Text;  // pane 0's own text when not flashing
  QString m_strFlashText;
  qint64 m_lastErrorMs = 0;
  bool m_bFlashing = false;
  bool m_bHighlight = false;
  int m_nFlashStep = 0;
  CK7LogWnd* m_wndErrorLog = nullptr;
  CK7LogWnd* m_wndInfoLog = nullptr;
  qint64 m_lastInfoMs;
  int m_infoShowCount = 0;
  QTimer* m_flashTimer;
  QTimer* m_infoTimer;
  QTimer* m_layoutTimer;
  std::function<qint64()> m_clock;
};
