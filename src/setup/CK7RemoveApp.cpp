/*
 * Reads the command line, has the process elevated where needed, loads the install log and lets
 * CK7RemoveEngine replay it, either quietly or behind a one-page wizard. The wizard runs the
 * replay on a std::thread and sends status and result back to the GUI thread as queued calls, so
 * that the worker does not touch widgets. Its flags m_busy and m_finished decide whether the sheet
 * may close. Elevation comes before the log is read and before an application object exists.
 */
#include "setup/CK7RemoveApp.h"

#include "setup/CK7SetupApp.h"
#include "setup/K7SetupArchive.h"
#include "setup/K7SetupTexts.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QMessageBox>
#include <QRadioButton>
#include <QVBoxLayout>
#include <QWizardPage>

#include <cstdio>
#include <unistd.h>

namespace k7setup {

namespace {

QString T(const char* text) { return QString::fromUtf8(text); }

void PrintError(const QString& text) { std::fprintf(stderr, "K7Remove: %s\n", text.toLocal8Bit().constData()); }

}  // namespace

CK7RemoveSheet::CK7RemoveSheet(CK7RemoveEngine* engine, std::vector<LogEntry> log, QWidget* parent)
    : QWizard(parent), m_engine(engine), m_log(std::move(log)) {
  setObjectName(QStringLiteral("K7RemoveSheet"));
  setWindowTitle(T(texts::kRemoveCaption));
  setWizardStyle(QWizard::ClassicStyle);
  auto* page = new QWizardPage(this);
  page->setObjectName(QStringLiteral("page103"));
  page->setTitle(T(texts::kRemoveQuestionTitle));
  page->setSubTitle(T(texts::kRemoveQuestionSub));
  page->setFinalPage(true);
  auto* layout = new QVBoxLayout(page);
  m_text = new QLabel(T(texts::kRemoveText), page);
  m_text->setObjectName(QStringLiteral("text1096"));
  m_text->setWordWrap(true);
  m_keep = new QRadioButton(T(texts::kKeepDataRadio), page);
  m_keep->setObjectName(QStringLiteral("radio1004"));
  m_all = new QRadioButton(T(texts::kRemoveAllRadio), page);
  m_all->setObjectName(QStringLiteral("radio1005"));
  m_keep->setChecked(true);
  layout->addWidget(m_text);
  layout->addWidget(m_keep);
  layout->addWidget(m_all);
  layout->addStretch();
  addPage(page);
  resize(520, 340);
}

CK7RemoveSheet::~CK7RemoveSheet() {
  // Destroying a joinable std::thread would end the program.
  if (m_worker.joinable()) m_worker.join();
}

// Cancel, Escape and closing the window all arrive here and are ignored while the replay runs.
void CK7RemoveSheet::reject() {
  if (!m_busy) QWizard::reject();
}

// QWizard validates the page again inside accept(): the first call starts the worker and returns
// false, which keeps the sheet open; the second comes from the worker's last queued call and
// passes because m_finished is set.
bool CK7RemoveSheet::validateCurrentPage() {
  if (m_finished) return true;
  if (m_busy) return false;
  // Finish: the replay runs off the GUI thread; its status shows in the text.
  m_busy = true;
  for (auto b : {QWizard::FinishButton, QWizard::CancelButton, QWizard::BackButton})
    if (QAbstractButton* w = button(b)) w->setEnabled(false);
  m_keep->setEnabled(false);
  m_all->setEnabled(false);
  const bool removeAll = m_all->isChecked();
  m_worker = std::thread([this, removeAll] {
    const int r = m_engine->ReplayInstallLog(m_log, removeAll, [this](const QString& s) {
      QMetaObject::invokeMethod(
          this, [this, s] { m_text->setText(s.isEmpty() ? QString() : T(texts::kPleaseWait).arg(s)); },
          Qt::QueuedConnection);
    });
    QMetaObject::invokeMethod(
        this,
        [this, r] {
          // This call is the last thing the worker posts, so the join is short and the status
          // texts queued earlier have already been handled.
          m_worker.join();
          m_busy = false;
          m_finished = true;
          m_result = r;
          if (!r) QMessageBox::critical(this, T(texts::kRemoveCaption), T(texts::kCloseFirst));
          accept();
        },
        Qt::QueuedConnection);
  });
  return false;
}

int CK7RemoveApp::Run(int argc, char** argv) {
  QStringList raw;
  bool quiet = false;
  QString root, logFile;
  for (int i = 1; i < argc; ++i) raw << QString::fromLocal8Bit(argv[i]);
  // The first argument without a leading "--" is the log file; a second one, or --root as the last
  // argument, ends in the usage error.
  for (int i = 0; i < raw.size(); ++i) {
    if (raw[i].compare(QLatin1String("/Q"), Qt::CaseInsensitive) == 0) quiet = true;
    else if (raw[i] == u"--root" && i + 1 < raw.size()) root = raw[++i];
    else if (logFile.isEmpty() && !raw[i].startsWith(QLatin1String("--"))) logFile = raw[i];
    else {
      PrintError(QStringLiteral("unknown argument \"%1\"; usage: K7Remove [/Q] [--root DIR] [log file]").arg(raw[i]));
      return 1;
    }
  }
  char exe[4096];
  // readlink adds no terminating zero, so the length n bounds the path.
  const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  const QString self = n > 0 ? QString::fromLocal8Bit(exe, int(n)) : QString::fromLocal8Bit(argv[0]);
  if (root.isEmpty()) {
    if (const auto rc = ElevateThroughPkexec(self, raw)) return *rc;
  }

  QByteArray text;
  bool haveLog = false;
  if (!logFile.isEmpty()) {
    QFile f(logFile);
    haveLog = f.open(QIODevice::ReadOnly);
    if (haveLog) text = f.readAll();
  } else {
    // Without a log file the log comes from this very executable. It is read into memory before
    // the replay, which deletes the program along with the rest.
    haveLog = ReadAppendedEntry(self, QString::fromLatin1(kSetupLogName), &text);
  }
  const std::vector<LogEntry> log = ParseSetupLog(text);
  // The installed K7Tool beside this program is the one whose processes are ended.
  CK7RemoveEngine engine{CStagingRoot(root), QFileInfo(self).absolutePath() + QStringLiteral("/K7Tool")};

  if (quiet) {
    QCoreApplication app(argc, argv);
    if (!haveLog) {
      PrintError(QStringLiteral("%1: no install log").arg(logFile.isEmpty() ? self : logFile));
      return 1;
    }
    // Warnings are printed but do not change the exit code; here only a replay that stopped early
    // gives 1.
    const int r = engine.ReplayInstallLog(log, false);
    for (const QString& w : engine.Warnings()) PrintError(w);
    return r == 1 ? 0 : 1;
  }
  QApplication app(argc, argv);
  if (!haveLog) {
    QMessageBox::critical(nullptr, T(texts::kRemoveCaption), QStringLiteral("%1: no install log").arg(logFile.isEmpty() ? self : logFile));
    return 1;
  }
  CK7RemoveSheet sheet(&engine, log);
  if (sheet.exec() != QDialog::Accepted) return 1;
  return sheet.ReplayResult() == 1 ? 0 : 1;
}

}  // namespace k7setup
