#include "core/CFileOpDlg.h"

#include "core/K7Strings.h"
#include "core/K7Utilities.h"

#include <QApplication>
#include <QFile>
#include <QFileInfo>
#include <QFrame>
#include <QGridLayout>
#include <QLabel>
#include <QMutex>
#include <QPushButton>
#include <QThread>
#include <QVBoxLayout>

#include <cstdio>
#include <cstdlib>

namespace {

constexpr unsigned kIdsMessage = 62074;   // "K7Tool could not %s a file ..."
constexpr unsigned kIdsLoad = 62075;
constexpr unsigned kIdsSave = 62076;
constexpr unsigned kIdsConfirmClose = 62077;
constexpr unsigned kIdsBackupFound = 62078;
constexpr unsigned kIdsHowToGoOn = 62079;
constexpr unsigned kIdsCaption = 65260;  // "Warning: File operation failed"
constexpr unsigned kIdsRetry = 65261;
constexpr unsigned kIdsIgnore = 65262;
constexpr unsigned kIdsBackup = 65263;
constexpr unsigned kIdsClose = 65264;    // "&close K7Tool"

QMutex g_handlerMutex;
std::function<int(CFileOpDlg&)> g_answer;
std::function<bool()> g_confirmClose;

// Widgets live on the GUI thread only.
bool HasDisplay() {
  return K7HasDisplay() && QThread::currentThread() == QCoreApplication::instance()->thread();
}

bool BackupExists(const QString& fileName) {
  const QString backup = GetBackupFileName(fileName);
  return !backup.isEmpty() && FileExists(backup);
}

int Ask(CFileOpDlg::Mode mode, const CFileException& error, QWidget* parent) {
  std::function<int(CFileOpDlg&)> answer;
  std::function<bool()> confirmClose;
  {
    QMutexLocker lock(&g_handlerMutex);
    answer = g_answer;
    confirmClose = g_confirmClose;
  }
  const bool display = HasDisplay();
  for (;;) {
    int result;
    if (answer) {
      CFileOpDlg dlg(mode, error, parent);
      result = answer(dlg);
    } else if (display) {
      auto* dlg = new CFileOpDlg(mode, error, parent);
      result = dlg->exec();
      delete dlg;
    } else {
      const CFileOpDlg dlg(mode, error, nullptr);
      std::fprintf(stderr, "%s\n%s\n(no display: going on without the file)\n",
                   qPrintable(dlg.windowTitle()), qPrintable(dlg.GetMessage()));
      return CFileOpDlg::kNoDialog;
    }
    if (result != CFileOpDlg::kCloseProgram) return result;

    const bool close = confirmClose ? confirmClose()
                                    : AppMessageBoxRes(parent, kIdsConfirmClose,
                                                       kMbYesNo | kMbIconQuestion) == kIdYes;
    if (close) {
      // The user chose to end without saving anything: leave at once, running no clean-up
      // that could write files.
      std::fprintf(stderr, "K7Tool closed by the user after a failed file operation\n");
      std::_Exit(EXIT_FAILURE);
    }
  }
}

}  // namespace

CFileOpDlg::CFileOpDlg(Mode mode, const CFileException& error, QWidget* parent)
    : QDialog(parent), m_mode(mode), m_fileName(error.GetFileName()) {
  setWindowTitle(LoadK7String(kIdsCaption));
  if (error.IsStringId()) {
    m_errorText = m_fileName + QLatin1Char('\n') + LoadK7String(static_cast<unsigned>(error.GetOsError()));
  } else {
    m_errorText = error.GetErrorMessage().left(4096);
  }

  // The text is printf-style with two %s: the verb, then the error.
  m_message = LoadK7String(kIdsMessage);
  const QString verb = LoadK7String(mode == kLoad ? kIdsLoad : kIdsSave);
  const int first = m_message.indexOf(QLatin1String("%s"));
  if (first >= 0) m_message.replace(first, 2, verb);
  const int second = m_message.indexOf(QLatin1String("%s"), first >= 0 ? first + verb.size() : 0);
  if (second >= 0) m_message.replace(second, 2, m_errorText);
  if (mode == kLoad && BackupExists(m_fileName)) {
    m_message += LoadK7String(kIdsBackupFound);
    m_backupOffered = true;
  }
  m_message += LoadK7String(kIdsHowToGoOn);

  auto* frame = new QFrame;
  frame->setFrameShape(QFrame::StyledPanel);
  auto* text = new QLabel(m_message);
  text->setObjectName(QStringLiteral("message"));
  text->setAlignment(Qt::AlignCenter);
  text->setWordWrap(true);
  text->setAttribute(Qt::WA_TranslucentBackground);
  auto* frameLayout = new QVBoxLayout(frame);
  frameLayout->addWidget(text);

  m_retry = new QPushButton(LoadK7String(kIdsRetry));
  m_ignore = new QPushButton(LoadK7String(kIdsIgnore));
  m_backup = new QPushButton(LoadK7String(kIdsBackup));
  m_close = new QPushButton(LoadK7String(kIdsClose));
  m_retry->setDefault(true);
  connect(m_retry, &QPushButton::clicked, this, [this] { done(kRetry); });
  connect(m_ignore, &QPushButton::clicked, this, [this] { done(kIgnore); });
  connect(m_backup, &QPushButton::clicked, this, [this] { done(kBackup); });
  connect(m_close, &QPushButton::clicked, this, [this] { done(kCloseProgram); });

  // Four equal columns: Retry on the left, then Ignore, Backup and close. Without a backup
  // Ignore sits centred between Retry and close; when saving only Retry (left) and Ignore
  // (right) remain.
  auto* buttons = new QGridLayout;
  for (int c = 0; c < 4; ++c) buttons->setColumnStretch(c, 1);
  buttons->addWidget(m_retry, 0, 0);
  if (mode == kSave) {
    buttons->addWidget(m_ignore, 0, 3);
    m_backup->hide();
    m_close->hide();
  } else if (m_backupOffered) {
    buttons->addWidget(m_ignore, 0, 1);
    buttons->addWidget(m_backup, 0, 2);
    buttons->addWidget(m_close, 0, 3);
  } else {
    buttons->addWidget(m_ignore, 0, 1, 1, 2, Qt::AlignHCenter);
    buttons->addWidget(m_close, 0, 3);
    m_backup->hide();
  }
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(frame, 1);
  layout->addLayout(buttons);
}

QPushButton* CFileOpDlg::GetButton(Choice choice) const {
  switch (choice) {
    case kRetry:
      return m_retry;
    case kIgnore:
      return m_ignore;
    case kBackup:
      return m_backup;
    case kCloseProgram:
      return m_close;
  }
  return nullptr;
}

void CFileOpDlg::reject() { done(kIgnore); }

int AskFileLoadError(const CFileException& error, QWidget* parent, bool quietWhenMissing) {
  if (quietWhenMissing && error.GetCause() == CFileException::kFileNotFound &&
      !BackupExists(error.GetFileName())) {
    return CFileOpDlg::kIgnore;
  }
  return Ask(CFileOpDlg::kLoad, error, parent);
}

int AskFileSaveError(const CFileException& error, QWidget* parent) {
  // The half-written file goes before the user decides. Only a regular file: a save that
  // failed on a device node or a link must never remove it (a run as root would delete
  // /dev/full after a failed write there).
  const QFileInfo target(error.GetFileName());
  if (target.isFile() && !target.isSymLink()) QFile::remove(target.filePath());
  return Ask(CFileOpDlg::kSave, error, parent);
}

void SetFileOpDlgHandler(std::function<int(CFileOpDlg&)> answer, std::function<bool()> confirmClose) {
  QMutexLocker lock(&g_handlerMutex);
  g_answer = std::move(answer);
  g_confirmClose = std::move(confirmClose);
}

// Included here so that incremental builds generate the meta-object code as soon as this
// file appears (the header alone is not always rescanned).
#include "moc_CFileOpDlg.cpp"
