// Screenshots of the file dialogs of the controller commands (scripts/screenshots.sh): the
// firmware update dialog and the data-file dialog of a K7p controller, each in a folder with
// a few files of its kinds (empty files: the dialogs then show no version and keep OK off).
#include "core/K7ScreenshotWindows.h"
#include "platform/K7Paths.h"
#include "views/DeviceFileDialogs.h"

#include <QDir>
#include <QFile>

namespace {

// A folder of the data folder holding empty files of these names.
QString SampleFolder(const QString& name, const QStringList& files) {
  const QString dir = QDir(k7::DataFolder()).filePath(name);
  QDir().mkpath(dir);
  for (const QString& f : files) {
    QFile file(QDir(dir).filePath(f));
    if (!file.exists() && file.open(QIODevice::WriteOnly)) file.close();
  }
  return dir;
}

template <class Dialog>
QWidget* Show(Dialog* d, const QString& folder) {
  d->setAttribute(Qt::WA_DeleteOnClose);
  d->setDirectory(folder);
  d->show();
  return d;
}

}  // namespace

void RegisterDeviceFileScreenshots() {
  RegisterScreenshotWindow(QStringLiteral("firmwarefile"), [](QWidget* f) -> QWidget* {
    return Show(new CFirmwareFileDialog(f),
                SampleFolder(QStringLiteral("Firmware"), {QStringLiteral("K7605120.exe"), QStringLiteral("K7605180.exe")}));
  });
  RegisterScreenshotWindow(QStringLiteral("datafile"), [](QWidget* f) -> QWidget* {
    return Show(new CDataFileDialog(f, 2, 605, '6'),
                SampleFolder(QStringLiteral("Language"), {QStringLiteral("K605_GER.bin"), QStringLiteral("K605_POL.bin"),
                                                          QStringLiteral("FRL0_LINE3.bin")}));
  });
}
