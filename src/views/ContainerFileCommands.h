#pragma once
// The device tree container's file commands: backup, restore, firmware update, data files and
// the Ferlo file info of a controller below a port; import of files into the tree, export of
// the selected item and printing of the shown one. Attached to the container's command map
// entries; the file dialogs are Qt's own with the side panels of DeviceFileDialogs.h.
#include "devicetree/CTree.h"
#include "core/K7CommandIds.h"

#include <QObject>
#include <QByteArray>
#include <QSize>
#include <QStringList>

#include <functional>
#include <memory>
#include <vector>

class CK7Container;
class CKeylockWait;
class QFileDialog;
class QPainter;
class QPrinter;
struct ComTask;

class CContainerFileCommands : public QObject {
  Q_OBJECT
 public:
  explicit CContainerFileCommands(CK7Container* container);
  ~CContainerFileCommands() override;

  bool OnBackup();
  bool OnRestore();
  bool OnFirmwareUpdate();
  bool OnSendDataFile();
  bool OnViewFerloFileInfo();
  // True when cancelled or every file was imported.
  bool ImportDialog();
  // Imports the files into the tree (the dialog's choice, or a file dropped on the tree) and
  // selects what came last; true when every file was imported.
  bool ImportFiles(const QStringList& files);
  bool OnExport();
  // Saves the shown part table or diagram as a picture (index 1 BMP, 2 SVG, 3 and on the
  // other image formats); the dialog's filters, and the write without a dialog.
  bool OnSaveGraphics();
  static QStringList GraphicsFilters();
  bool SaveGraphicsTo(const QString& path, int index, QString* error = nullptr);
  // The list report of a surveillance-log, alarm or measurement item into `path` (type 1 HTML, 2 text,
  // 3 CSV), without dialogs; false when the file cannot be written.
  bool WriteListReport(TreeHandle node, const QString& path, int type);
  bool OnPrint();
  // The shown item can be printed (a measurement window: when it has what it prints).
  bool Printable() const;
  // The same print on a printer set up by the caller (a PDF file), without dialogs.
  bool PrintTo(QPrinter& printer, QString* error = nullptr);
  // Draws the shown item as a printed page; its extent.
  QSize DrawPrintPage(QPainter& painter);

  // The result of a backup's device read: the archive is written under the read's file name.
  static void TakeBackupResult(CK7Container& container, const ComTask& task);

  // Tests answer the file dialogs: the hook gets the set-up dialog and returns the chosen
  // files (empty: cancelled). Null restores the dialogs.
  using FileDialogHook = std::function<QStringList(QFileDialog& dialog)>;
  static void SetFileDialogHook(FileDialogHook hook);

 private:
  QStringList RunDialog(QFileDialog& dialog);
  // The firmware update after its file was chosen (and, on another PC's server, after the
  // keylock procedure): loads the images and queues the update. reopenPort: the keylock
  // procedure closed the port's driver on its server, so the channel opens it again first.
  bool FinishFirmwareUpdate(TreeHandle node, const QString& file, bool weldNumber, bool reopenPort);
  // Queues a checked 2 MB Ferlo file on the port's channel behind the stand-by dialog.
  bool SendFerloDataFile(TreeHandle port, const QByteArray& file);
  TreeHandle Selected() const;
  CK7Container* m_container;
  std::unique_ptr<CKeylockWait> m_keylock;  // while a keylock procedure runs
};

// Attaches the file commands to the container (owned by it).
void AttachContainerFileCommands(CK7Container* container);
