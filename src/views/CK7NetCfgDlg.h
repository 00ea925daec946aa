#pragma once
// Which addresses of a K7 network behind one serial port take part: a mask of 512 characters
// '0'/'1', index = station x 2 + sub-address (stations 1-255, indexes 0 and 1 always '0'),
// stored under the caller's key in section "K7Network". Named presets of masks live in a
// section of their own, one key per preset name; OK rewrites that section whole.
#include <QDialog>
#include <QPointer>
#include <QString>

#include <cstdint>
#include <functional>

#include "devicecomm/ComChannel.h"
class QListWidget;
class QPushButton;
class QTreeWidget;

class CK7NetCfgDlg : public QDialog {
  Q_OBJECT
 public:
  static constexpr int kMaskLength = 512;

  // `channel` is the port whose network is configured (may be null).
  CK7NetCfgDlg(QWidget* parent, ComChannel* channel, QString key, QString presetsSection, const QString& caption);
  ~CK7NetCfgDlg() override;

  // The mask the ticked addresses make.
  QString Mask() const;
  // Ticks exactly the addresses whose character is '1'; a mask of another length changes nothing.
  void ApplyMask(const QString& mask);
  // Adds a preset or gives the one of that name the new mask; nothing for an empty name or a
  // mask of another length.
  void AddPreset(const QString& name, const QString& mask);

  void SelectAll() { SetEach([](int) { return 1; }); }
  void SelectNone() { SetEach([](int) { return 0; }); }
  void SelectOdd() { SetEach([](int i) { return i & 1; }); }
  void SelectEven() { SetEach([](int i) { return (i & 1) ^ 1; }); }
  void Invert() { SetEach([](int) { return -1; }); }
  // "<<": the selected preset's mask onto the tree. ">>": the tree's mask as a preset, named
  // in the preset name dialog. Delete: the selected preset goes.
  void LoadPreset();
  void SavePreset();
  void DeletePreset();
  // "Find all K7": asks every address through the port's channel (its scan, so the channel's
  // worker keeps the port to itself) and ticks the ones that answer, named after their
  // controller; pressed again it stops.
  void ToggleSearch();
  bool Searching() const { return m_searching; }
  // The job value that marks the dialog's own scan results.
  static constexpr std::uint32_t kSearchValue = 0xFFFFFFFEu;

  QTreeWidget* Addresses() const { return m_tree; }
  QListWidget* Presets() const { return m_presets; }

  void accept() override;

 private:
  // f(index) answers 1 tick, 0 untick, -1 toggle.
  void SetEach(const std::function<int(int)>& f);
  void UpdateControls();
  void OnScanResult(int state, const QByteArray& job);
  void StopSearch();

  QPointer<ComChannel> m_channel;  // the port may go (a host refresh) while the dialog is open
  QString m_key;
  QString m_presetsSection;
  QTreeWidget* m_tree;
  QListWidget* m_presets;
  QPushButton* m_delete;
  QPushButton* m_find;
  QString m_findText;
  bool m_searching = false;
};
