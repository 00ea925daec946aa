#pragma once
// The file dialogs of the data-file and firmware commands: Qt's own (non-native) file dialog
// with a side panel. The data-file dialog shows the description stored in a Ferlo archive and
// allows OK only for a file that fits; the firmware dialog shows the update image's version
// and the "Weld number" choice, and allows OK only for an image with the "77" mark.
#include <QFileDialog>

class QCheckBox;
class QLabel;
class QPlainTextEdit;

// "Desc (*.a)|*.a|Desc2 (*.b)|*.b||" → {"Desc (*.a)", "Desc2 (*.b)"}.
QStringList NameFiltersFromText(const QString& text);

class CDataFileDialog : public QFileDialog {
  Q_OBJECT
 public:
  // mode 0: a Ferlo data file to send; 1: browse only (OK hidden and refused); 2: a K7p data
  // file for the controller with that firmware code and device type (no description pane).
  CDataFileDialog(QWidget* parent, int mode, int firmwareCode = 0, char deviceType = 0);
  QPlainTextEdit* Description() const { return m_description; }
  bool OkAllowed() const { return m_ok; }
  // Runs the side panel's update for a path (the selection-change handler; tests call it).
  void UpdateForPath(const QString& path);

 protected:
  void accept() override;

 private:
  void SetOkEnabled(bool on);
  int m_mode;
  int m_firmwareCode;
  char m_deviceType;
  bool m_ok = false;
  QPlainTextEdit* m_description = nullptr;
};

class CFirmwareFileDialog : public QFileDialog {
  Q_OBJECT
 public:
  explicit CFirmwareFileDialog(QWidget* parent);
  // The "Weld number" choice; remembered for the program run when OK is pressed.
  bool WeldNumber() const;
  QString VersionText() const;
  bool OkAllowed() const { return m_ok; }
  void UpdateForPath(const QString& path);

 protected:
  void accept() override;

 private:
  bool m_ok = false;
  QLabel* m_version = nullptr;
  QCheckBox* m_weld = nullptr;
};
