/*
 * Shows a dialog for browsing folders of log files, with a preview of the selected file's header
 * above the list of its records. A folder picked in the tree goes through SetFolder to the file
 * list, and a file picked there goes through ShowFile to the labels and the list. Both file system
 * models load in the background, so their directoryLoaded signals finish the selections that the
 * constructor could not make yet. A new language or display mode is stored in the profile and
 * takes effect through Restart. The last part registers the dialog, and sample windows for
 * screenshots, with the program's services.
 */
#include "logging/CPro2LogBrowser.h"

#include "core/ByteOrder.h"
#include "core/CK7ToolApp.h"
#include "core/Cp1252.h"
#include "core/K7AppServices.h"
#include "core/K7ScreenshotWindows.h"
#include "core/K7Strings.h"
#include "logging/CPro2LogWnd.h"
#include "logging/Pro2LogFile.h"
#include "platform/K7Paths.h"
#include "server/K7ToolClient.h"
#include "server/WindowPlacement.h"

#include <QContextMenuEvent>
#include <QCoreApplication>
#include <QDialogButtonBox>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFileSystemModel>
#include <QFormLayout>
#include <QGroupBox>
#include <QLabel>
#include <QListView>
#include <QMenu>
#include <QProcess>
#include <QPushButton>
#include <QSplitter>
#include <QTimer>
#include <QTreeView>
#include <QVBoxLayout>

#include <cstdio>
#include <cstring>

namespace {

constexpr unsigned kIdsTitle = 64910;
constexpr unsigned kIdsCancel = 65600;
constexpr unsigned kIdsDevice = 64911, kIdsVersion = 64912, kIdsFirmware = 64913, kIdsCom = 64914, kIdsDate = 64915;
constexpr unsigned kIdsFolders = 64916, kIdsFiles = 64917;
constexpr unsigned kIdsBrowserMenu = 64918, kIdsLanguageMenu = 64919, kIdsDisplayMenu = 64920;
constexpr unsigned kIdsFilesAndGroups = 64921, kIdsSeamNumber = 64922;

// Stops at the first zero byte or after max bytes, so a text that fills its field needs no
// terminator.
QString NarrowField(const uint8_t* p, int max) {
  int n = 0;
  while (n < max && p[n] != 0) ++n;
  return FromCp1252(QByteArrayView(reinterpret_cast<const char*>(p), n));
}

// Empty without an application object or a stored path; the constructor then falls back to the
// program's folder.
QString SettingsFolder() {
  CK7ToolApp* app = K7App();
  return app ? app->GetProfileString(QStringLiteral("Paths"), QStringLiteral("Pro2LogBrowserPath")) : QString();
}

}  // namespace

QString CPro2LogBrowser::FirmwareText(unsigned hundredths) {
  // The remainder is padded to two digits: 605 gives "6.05", not "6.5".
  return QStringLiteral("%1.%2").arg(hundredths / 100).arg(hundredths % 100, 2, 10, QLatin1Char('0'));
}

CPro2LogBrowser::CPro2LogBrowser(const QString& path, QWidget* parent) : QDialog(parent) {
  setObjectName(QStringLiteral("CPro2LogBrowser"));
  setWindowTitle(LoadK7String(kIdsTitle));
  setSizeGripEnabled(true);

  // Two models, because filter and root path belong to the model: this one lists folders for the
  // tree, the other lists the files of a single folder.
  m_dirs = new QFileSystemModel(this);
  m_dirs->setFilter(QDir::AllDirs | QDir::NoDotAndDotDot | QDir::Drives);
  m_dirs->setRootPath(QDir::rootPath());
  m_files = new QFileSystemModel(this);
  m_files->setFilter(QDir::Files);

  m_tree = new QTreeView;
  m_tree->setObjectName(QStringLiteral("folderTree"));
  m_tree->setModel(m_dirs);
  for (int c = 1; c < m_dirs->columnCount(); ++c) m_tree->hideColumn(c);
  m_tree->setHeaderHidden(true);
  m_tree->setAccessibleName(LoadK7String(kIdsFolders));
  m_fileList = new QListView;
  m_fileList->setObjectName(QStringLiteral("fileList"));
  m_fileList->setModel(m_files);
  m_fileList->setAccessibleName(LoadK7String(kIdsFiles));

  auto* top = new QSplitter(Qt::Horizontal);
  top->addWidget(m_tree);
  top->addWidget(m_fileList);
  top->setStretchFactor(1, 2);

  auto* preview = new QGroupBox;
  auto* form = new QFormLayout(preview);
  // Both arrays and m_fields share one order, on which ShowFile and PreviewTexts rely. A new field
  // has to be added in all of these places.
  const unsigned labels[5] = {kIdsDevice, kIdsVersion, kIdsFirmware, kIdsCom, kIdsDate};
  const char* names[5] = {"device", "version", "firmware", "com", "date"};
  for (int i = 0; i < 5; ++i) {
    m_fields[i] = new QLabel;
    m_fields[i]->setObjectName(QString::fromLatin1(names[i]));
    m_fields[i]->setTextInteractionFlags(Qt::TextSelectableByMouse);
    form->addRow(LoadK7String(labels[i]), m_fields[i]);
  }
  m_list = new CPro2LogWnd;
  m_list->setObjectName(QStringLiteral("logList"));
  m_list->setMinimumHeight(160);

  auto* bottom = new QWidget;
  auto* bottomLayout = new QVBoxLayout(bottom);
  bottomLayout->setContentsMargins(0, 0, 0, 0);
  bottomLayout->addWidget(preview);
  bottomLayout->addWidget(m_list, 1);

  auto* split = new QSplitter(Qt::Vertical);
  split->addWidget(top);
  split->addWidget(bottom);
  split->setStretchFactor(1, 2);

  auto* buttons = new QDialogButtonBox;
  buttons->addButton(LoadK7String(kIdsCancel), QDialogButtonBox::RejectRole)->setObjectName(QStringLiteral("button2"));
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(split, 1);
  layout->addWidget(buttons);
  // The default size, set first so that a stored placement can replace it.
  resize(760, 640);
  if (K7App()) RestoreWindowPlacement(this, QStringLiteral("Setup"), QStringLiteral("LogBrowserPos"));

  // The current index can become invalid, for example when a folder disappears; the last folder
  // then stays open.
  connect(m_tree->selectionModel(), &QItemSelectionModel::currentChanged, this,
          [this](const QModelIndex& current) {
            if (current.isValid()) SetFolder(m_dirs->filePath(current));
          });
  connect(m_fileList->selectionModel(), &QItemSelectionModel::currentChanged, this,
          [this](const QModelIndex& current) {
            if (current.isValid()) ShowFile(m_files->filePath(current));
          });
  connect(m_files, &QFileSystemModel::directoryLoaded, this, [this] { SelectInitialFile(); });
  // The folder model fills in the background: open the tree down to the folder once its
  // parents are listed.
  connect(m_dirs, &QFileSystemModel::directoryLoaded, this, [this] {
    // Looked up again at each load, so the tree follows m_folder as it is now and not the folder
    // of the start. Setting the current index calls SetFolder again, which returns at once for the
    // same path.
    const QModelIndex index = m_dirs->index(m_folder);
    if (index.isValid() && m_tree->currentIndex() != index) m_tree->setCurrentIndex(index);
    if (index.isValid()) m_tree->scrollTo(index, QAbstractItemView::PositionAtCenter);
  });

  // Start: a given file is shown at once and selected when its folder is listed; a given
  // folder is opened; else the last folder, else the program's folder.
  QString start = path;
  // The stored folder is used for an empty path only. A given path that no longer exists leads to
  // the program's folder.
  if (start.isEmpty()) start = SettingsFolder();
  const QFileInfo fi(start);
  QString folder;
  if (!start.isEmpty() && fi.isFile()) {
    folder = fi.absolutePath();
    // Kept until SelectInitialFile finds the file in the listed folder.
    m_initialFile = fi.absoluteFilePath();
  } else if (!start.isEmpty() && fi.isDir()) {
    folder = fi.absoluteFilePath();
  } else {
    folder = QCoreApplication::applicationDirPath();
  }
  // This also stores the folder in the profile, so opening a given file changes the folder that
  // the next start without a path will use.
  SetFolder(folder);
  const QModelIndex dirIndex = m_dirs->index(folder);
  m_tree->setCurrentIndex(dirIndex);
  m_tree->scrollTo(dirIndex);
  // Reads the file directly, without waiting for the folder listing, so the preview is filled
  // before the dialog appears.
  if (!m_initialFile.isEmpty()) ShowFile(m_initialFile);

  m_reconnectTimer.setInterval(1000);
  connect(&m_reconnectTimer, &QTimer::timeout, this, [this] {
    const auto client = GetGlobalClient();
    // A connection attempt may last longer than the one-second interval. The flag keeps further
    // ticks from starting a second one beside it.
    if (!client || client->IsConnected() || m_reconnecting) return;
    m_reconnecting = true;
    // ConnectPipe can block, so it runs away from the GUI thread. The flag is cleared whatever the
    // result, and the next tick tries again if there is still no connection.
    RunOffGuiThread<bool>(
        m_token, [client] { return client->ConnectPipe(); }, [this](bool) { m_reconnecting = false; });
  });
  m_reconnectTimer.start();
}

CPro2LogBrowser::~CPro2LogBrowser() = default;

// Needs the application object, whose profile supplies the current choices. The caller decides
// when the menu is deleted.
QMenu* CPro2LogBrowser::CreateContextMenu(QWidget* parent) {
  CK7ToolApp* app = K7App();
  auto* menu = new QMenu(LoadK7String(kIdsBrowserMenu), parent);
  QMenu* languages = menu->addMenu(LoadK7String(kIdsLanguageMenu));
  const auto& names = K7AppServices().languageNames;
  // Without a registered language service the menu offers English alone.
  const QStringList list = names ? names() : QStringList{QStringLiteral("English")};
  const QString current = app->GetProfileString(QStringLiteral("MAIN_WINDOW"), QStringLiteral("language"));
  for (int i = 0; i < list.size(); ++i) {
    QAction* a = languages->addAction(list[i]);
    a->setObjectName(QStringLiteral("lang_%1").arg(i));
    a->setCheckable(true);
    // Compared without regard to case. A stored language that is not in the list leaves all
    // entries unchecked.
    a->setChecked(list[i].compare(current, Qt::CaseInsensitive) == 0);
    // The name is captured by value, because the list is gone by the time an entry is chosen.
    connect(a, &QAction::triggered, this, [this, name = list[i]] {
      CK7ToolApp* app = K7App();
      // Read again at the click, since the profile may have changed after the menu was built.
      // Choosing the current language must not restart the program.
      const QString now = app->GetProfileString(QStringLiteral("MAIN_WINDOW"), QStringLiteral("language"));
      if (name.compare(now, Qt::CaseInsensitive) == 0) return;
      // Stored before Restart, so that the new process finds it when it starts.
      app->WriteProfileString(QStringLiteral("MAIN_WINDOW"), QStringLiteral("language"), name);
      Restart();
    });
  }
  QMenu* display = menu->addMenu(LoadK7String(kIdsDisplayMenu));
  // A missing entry counts as 1, here and in the handler below. The two defaults must agree, or
  // the checked entry would not match what a click compares with.
  const bool groups = app->GetProfileInt(QStringLiteral("Setup"), QStringLiteral("K7UseGroups"), 1) != 0;
  // Here on is the setting that the entry stands for. With K7UseGroups at 1, "groups" is checked;
  // choosing "seams" writes 0 and restarts, choosing "groups" does nothing.
  auto addDisplay = [&](unsigned id, const char* name, bool on) {
    QAction* a = display->addAction(LoadK7String(id));
    a->setObjectName(QString::fromLatin1(name));
    a->setCheckable(true);
    a->setChecked(groups == on);
    connect(a, &QAction::triggered, this, [this, on] {
      CK7ToolApp* app = K7App();
      if ((app->GetProfileInt(QStringLiteral("Setup"), QStringLiteral("K7UseGroups"), 1) != 0) == on) return;
      app->WriteProfileInt(QStringLiteral("Setup"), QStringLiteral("K7UseGroups"), on ? 1 : 0);
      Restart();
    });
  };
  addDisplay(kIdsFilesAndGroups, "groups", true);
  addDisplay(kIdsSeamNumber, "seams", false);
  return menu;
}

void CPro2LogBrowser::contextMenuEvent(QContextMenuEvent* e) {
  QMenu* menu = CreateContextMenu(this);
  // popup returns while the menu is still open, so the menu has to delete itself when it closes.
  menu->setAttribute(Qt::WA_DeleteOnClose);
  menu->popup(e->globalPos());
}

void CPro2LogBrowser::Restart() {
  // A set hook replaces the whole restart: no process is started and the dialog stays open.
  if (m_restart) {
    m_restart();
    return;
  }
  // The same program with the same arguments, as a list: nothing is parsed by a shell.
  QProcess::startDetached(QCoreApplication::applicationFilePath(), QCoreApplication::arguments().mid(1));
  // Closes this dialog by way of done, which also saves its placement.
  reject();
}

void CPro2LogBrowser::done(int result) {
  // Accepting, rejecting and closing the dialog all end here. The placement is saved before the
  // base class hides the window.
  if (K7App()) SaveWindowPlacement(this, QStringLiteral("Setup"), QStringLiteral("LogBrowserPos"));
  QDialog::done(result);
}

void CPro2LogBrowser::SetFolder(const QString& folder) {
  // Breaks the circle between tree and folder: selecting the tree entry of the current folder
  // calls back here. It also avoids writing the profile again for nothing.
  if (folder == m_folder) return;
  m_folder = folder;
  // setRootPath starts the listing and returns the folder's index, which limits the view to that
  // folder. When the listing is complete, directoryLoaded runs SelectInitialFile.
  m_fileList->setRootIndex(m_files->setRootPath(folder));
  if (CK7ToolApp* app = K7App())
    app->WriteProfileString(QStringLiteral("Paths"), QStringLiteral("Pro2LogBrowserPath"), folder);
}

void CPro2LogBrowser::SelectInitialFile() {
  if (m_initialFile.isEmpty()) return;
  const QModelIndex index = m_files->index(m_initialFile);
  // The file is not listed yet; the name is kept for the next load.
  if (!index.isValid()) return;
  // Copied and cleared before the selection, so that later loads of the folder do not pull the
  // user's selection back to this file.
  const QString file = m_initialFile;
  m_initialFile.clear();
  m_fileList->setCurrentIndex(index);
  m_fileList->scrollTo(index);
  m_fileList->setFocus();
  ShowFile(file);  // already shown: not read again
}

QStringList CPro2LogBrowser::PreviewTexts() const {
  QStringList out;
  for (QLabel* l : m_fields) out << l->text();
  return out;
}

void CPro2LogBrowser::ClearPreview() {
  // Nothing is shown, so the list and the labels need no reset.
  if (m_shown.isEmpty()) return;
  m_shown.clear();
  m_list->Reload();
  for (QLabel* l : m_fields) l->clear();
}

// True when the file is on display afterwards, also when it already was. The path is made absolute
// first, so different spellings of a relative path compare with m_shown in one form.
bool CPro2LogBrowser::ShowFile(const QString& path) {
  const QString abs = QFileInfo(path).absoluteFilePath();
  // A file still on disk is not read again, even if its content has changed. One that was deleted
  // fails this test, cannot be opened below and so clears the preview.
  if (!m_shown.isEmpty() && abs == m_shown && QFileInfo::exists(abs)) return true;
  QFile file(abs);
  std::optional<pro2log::Header> header;
  if (file.open(QIODevice::ReadOnly)) header = pro2log::ReadHeader(file);
  if (!header) {
    ClearPreview();
    return false;
  }
  // Points into header, which must outlive the reads below.
  const uint8_t* h = header->data();
  // Set only after the header was read, so m_shown never names a file that was refused.
  m_shown = abs;
  m_list->LoadFile(abs);
  m_fields[0]->setText(NarrowField(h + pro2log::kDeviceNameAt, 32));
  m_fields[1]->setText(NarrowField(h + pro2log::kVersionAt, 8));
  m_fields[2]->setText(FirmwareText(GetU16(h + pro2log::kFirmwareAt)));
  m_fields[3]->setText(QString::number(h[pro2log::kComAt]));
  m_fields[4]->setText(CPro2LogWnd::TimeText(GetU64(h + pro2log::kTimeAt)));
  return true;
}

// ---- Services ------------------------------------------------------------------------------

namespace {

// A small log file for the screenshots: status, seam start and end, the seam's values and an
// alarm.
QString WriteSampleLog() {
  const QString dir = QDir(k7::DataFolder()).filePath(QStringLiteral("Logs"));
  QDir().mkpath(dir);
  const QString path = QDir(dir).filePath(QStringLiteral("localhost/K7 Line 3[COM05] - 2026-12-18 08.15.00.LOG"));
  // The file name contains a subfolder, which has to exist before the file can be opened.
  QDir().mkpath(QFileInfo(path).absolutePath());
  // Filled with zeros, so the short texts copied in below end where NarrowField stops.
  QByteArray h(qsizetype(pro2log::kHeaderSizeShort), '\0');
  auto* p = reinterpret_cast<uint8_t*>(h.data());
  std::memcpy(p, "K7PR2LOG", 8);
  std::memcpy(p + 8, "5.0.0.0", 7);
  std::memcpy(p + 16, "K7 Line 3", 9);
  p[63] = 5;
  PutU32(p + 64, 123456);
  PutU16(p + 68, 605);
  const uint64_t t0 = 134420553000000000ull;  // 2026-12-18 08:15 UTC
  PutU64(p + 70, t0);
  QByteArray data = h;
  // Appends a 16-byte record with the time in the first 8 bytes. Byte 14 stays zero.
  auto record = [&](uint64_t t, uint8_t type, uint8_t group, uint8_t part, uint8_t prog, uint8_t code, uint8_t arg) {
    QByteArray r(16, '\0');
    auto* q = reinterpret_cast<uint8_t*>(r.data());
    PutU64(q, t);
    q[8] = type; q[9] = group; q[10] = part; q[11] = prog; q[12] = code; q[13] = arg; q[15] = 5;
    data += r;
  };
  record(t0, pro2log::kRecStatus, 0, 0, 0, 208, 0);
  // Times count in steps of 100 ns, so 10'000'000 is one second: the seam starts 1 s after the
  // status record and ends at 7 s.
  record(t0 + 10'000'000, pro2log::kRecSeamStart, 1, 4, 2, 0, 1);
  record(t0 + 20'000'000, pro2log::kRecWelding, 1, 4, 2, 0, 0);
  record(t0 + 70'000'000, pro2log::kRecSeamEnd, 1, 4, 2, 0, 0);
  record(t0 + 70'000'000, pro2log::kRecSeamData, 1, 4, 0, 0, 0);
  // The seam data record is followed directly by this block and then by the values, without record
  // headers between them.
  QByteArray info(qsizetype(pro2log::kSeamInfoSize), '\0');
  auto* si = reinterpret_cast<uint8_t*>(info.data());
  // Matches the 250 groups of 8 bytes appended below, 2000 bytes in all. Change both together, or
  // the alarm record behind them no longer starts where this count puts it.
  PutU32(si, 250);
  PutU16(si + 4, 0x0101);
  std::memcpy(si + 16 + 176, "BRACKET LEFT", 12);
  data += info;
  data += QByteArray(250 * 8, '\x20');
  record(t0 + 90'000'000, pro2log::kRecAlarm, 1, 4, 2, 10, 0);
  QFile f(path);
  // Truncating makes repeated calls leave the same single log. The path is returned even if the
  // file could not be written.
  if (f.open(QIODevice::WriteOnly | QIODevice::Truncate)) f.write(data);
  return path;
}

}  // namespace

void RegisterLogBrowserServices() {
  // Test hooks as the main window's: K7TOOL_REPORT_SHOWN=1 prints a line once the browser is
  // shown (the file shown, the five preview texts and the row count, TAB-separated);
  // K7TOOL_QUIT_WHEN_SHOWN=1 prints it and closes the browser.
  K7AppServices().runLogBrowser = [](const QString& file) {
    CPro2LogBrowser browser(file);
    // Being set is what counts, not the value: K7TOOL_REPORT_SHOWN=0 prints the line too.
    const bool report = qEnvironmentVariableIsSet("K7TOOL_REPORT_SHOWN");
    const bool quit = qEnvironmentVariableIsSet("K7TOOL_QUIT_WHEN_SHOWN");
    if (report || quit) {
      // A timer of 0 ms first fires inside the event loop that exec starts below, when the dialog
      // is already visible.
      QTimer::singleShot(0, &browser, [&browser, quit] {
        const QStringList line = QStringList{browser.ShownPath()} + browser.PreviewTexts() +
                                 QStringList{QString::number(browser.LogList()->GetLineCount())};
        std::printf("K7Tool log browser shown\t%s\n", line.join(u'\t').toUtf8().constData());
        // Output to a pipe is buffered, so without the flush a waiting reader would see the line
        // only later.
        std::fflush(stdout);
        if (quit) browser.reject();
      });
    }
    browser.exec();
  };
  RegisterScreenshotWindow(QStringLiteral("logbrowser"), [](QWidget*) -> QWidget* {
    // Has no parent and deletes itself on closing. Its constructor also stores the sample's folder
    // as the last one used.
    auto* b = new CPro2LogBrowser(WriteSampleLog());
    b->setAttribute(Qt::WA_DeleteOnClose);
    return b;
  });
  RegisterScreenshotWindow(QStringLiteral("loglist"), [](QWidget* main) -> QWidget* {
    auto* w = new CPro2LogWnd(main);
    // Turns the child of the main window into a window of its own, while the main window remains
    // its parent and deletes it.
    w->setWindowFlags(Qt::Window);
    w->resize(720, 260);
    w->LoadFile(WriteSampleLog());
    return w;
  });
}
