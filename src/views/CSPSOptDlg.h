#pragma once
// "K7Tool - SIMATIC Options": where a log job's PLC is, from which memory area the part
// number is fetched and to which it is written back, and a test that fetches once, writes the
// same bytes back and shows what came. Talks to the server only through the job's requests,
// off the GUI thread. The test writes to a live PLC: it asks first, and the server writes
// nothing when the fetch failed.
#include "logging/CFetchWriteClient.h"
#include "views/LogCfgSession.h"

#include <QDialog>
#include <QSpinBox>

#include <memory>

class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;

// A spin box that takes any number of up to `digits` digits while typing and clamps it into
// its range when the edit is left (a start address typed as 3000 becomes 2047).
class CClampSpinBox : public QSpinBox {
 public:
  explicit CClampSpinBox(QWidget* parent = nullptr) : QSpinBox(parent) {}
  void SetRule(int min, int max, int digits);
  int Digits() const { return m_digits; }

 protected:
  QValidator::State validate(QString& text, int& pos) const override;
  void fixup(QString& text) const override;

 private:
  int m_digits = 4;
};

class CSPSOptDlg : public QDialog {
  Q_OBJECT
 public:
  // Memory areas of the two combo boxes, in their order (organisation id = index + 1).
  struct AreaRule {
    int startMax, startDigits, lengthMax, lengthDigits;
  };
  static AreaRule Rule(int area);

  // `session` null: no requests (a picture of the dialog); the values are then `shown`.
  CSPSOptDlg(std::shared_ptr<CLogCfgSession> session, uint32_t handle, QWidget* parent = nullptr,
             const SpsSettings& shown = SpsSettings{});
  ~CSPSOptDlg() override;

  // The settings as the controls hold them (part-number switch on).
  SpsSettings Settings() const;
  // Text of the test's answer (the message box's text).
  static QString TestReport(const RemoteLogJob::TestResult& r);
  bool Busy() const { return m_runner.Busy(); }

  void accept() override;
  void Test();

 Q_SIGNALS:
  // A test ended; its report was shown.
  void TestShown(const QString& report);

 private:
  void Show(const SpsSettings& s);
  void ApplyArea(bool fetchSide);
  void SetBusy(bool busy);

  uint32_t m_handle;
  bool m_loaded = false;
  QLineEdit* m_address;
  QSpinBox* m_fetchPort;
  QSpinBox* m_writePort;
  QComboBox* m_fetchArea;
  CClampSpinBox* m_fetchDb;
  CClampSpinBox* m_fetchStart;
  CClampSpinBox* m_length;
  QComboBox* m_writeArea;
  CClampSpinBox* m_writeDb;
  CClampSpinBox* m_writeStart;
  QLabel* m_fetchDbLabel;
  QLabel* m_writeDbLabel;
  QPushButton* m_test;
  QPushButton* m_ok;
  QLabel* m_hint;
  CLogCfgRunner m_runner;
};
