#include "setup/CK7SetupSheet.h"

#include "setup/K7SetupTexts.h"

#include <QAbstractButton>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QTimer>
#include <QVBoxLayout>

namespace k7setup {

namespace {

QString T(const char* text) { return QString::fromUtf8(text); }

QLabel* WrappedLabel(const QString& text, const char* name, QWidget* parent) {
  auto* l = new QLabel(text, parent);
  l->setWordWrap(true);
  l->setObjectName(QLatin1String(name));
  return l;
}

}  // namespace

// ---------------------------------------------------------------------------------------------

CK7SetupSheet::CK7SetupSheet(IK7SetupEngine* engine, QWidget* parent) : QWizard(parent), m_engine(engine) {
  setObjectName(QStringLiteral("K7SetupSheet"));
  setWindowTitle(T(texts::kSetupCaption));
  setWizardStyle(QWizard::ClassicStyle);
  setOptions(QWizard::NoBackButtonOnStartPage | QWizard::NoCancelButtonOnLastPage);
  setButtonText(QWizard::CommitButton, buttonText(QWizard::NextButton));
  // Taken before an earlier installation is removed: a replacement goes where it was.
  m_folder = engine->GetDefaultInstallFolder();
  const bool earlier = engine->HasUninstallEntry();
  setPage(kWelcomePage, new CWelcomePage(this));
  if (earlier) setPage(kAskReplacePage, new CAskReplacePage(this));
  else setPage(kSelectDirPage, new CSelectDirPage(this));
  setPage(kCopyPage, new CCopyPage(this));
  setPage(kFinishPage, new CFinishPage(this));
  setStartId(kWelcomePage);
  resize(560, 400);
}

CK7SetupSheet::~CK7SetupSheet() { JoinWorker(); }

void CK7SetupSheet::JoinWorker() {
  if (m_worker.joinable()) m_worker.join();
}

void CK7SetupSheet::SetButtonsEnabled(bool on) {
  for (auto which : {QWizard::BackButton, QWizard::NextButton, QWizard::CommitButton, QWizard::FinishButton,
                     QWizard::CancelButton})
    if (QAbstractButton* b = button(which)) b->setEnabled(on);
}

void CK7SetupSheet::RunInBackground(std::function<int()> work, std::function<void(int)> done) {
  JoinWorker();
  m_busy = true;
  SetButtonsEnabled(false);
  m_worker = std::thread([this, work = std::move(work), done = std::move(done)] {
    const int result = work();
    QMetaObject::invokeMethod(
        this,
        [this, done, result] {
          JoinWorker();
          m_busy = false;
          SetButtonsEnabled(true);
          done(result);
        },
        Qt::QueuedConnection);
  });
}

void CK7SetupSheet::SetMessageHandlers(SpaceMessageFn space, RemoveFailedFn removeFailed) {
  m_spaceMessage = std::move(space);
  m_removeFailed = std::move(removeFailed);
}

void CK7SetupSheet::ShowNoSpace() {
  if (m_spaceMessage) return m_spaceMessage(T(texts::kNoDiskSpace));
  QMessageBox::critical(this, T(texts::kSetupCaption), T(texts::kNoDiskSpace));
}

RemoveFailedAnswer CK7SetupSheet::AskRemoveFailed() {
  QString text = T(texts::kCouldNotRemove);
  const QStringList why = m_engine->Failures();
  if (!why.isEmpty()) text += u'\n' + why.join(u'\n');
  if (m_removeFailed) return m_removeFailed(text);
  switch (QMessageBox::warning(this, T(texts::kSetupCaption), text,
                               QMessageBox::Abort | QMessageBox::Retry | QMessageBox::Ignore, QMessageBox::Retry)) {
    case QMessageBox::Abort: return RemoveFailedAnswer::kAbort;
    case QMessageBox::Ignore: return RemoveFailedAnswer::kIgnore;
    default: return RemoveFailedAnswer::kRetry;
  }
}

void CK7SetupSheet::reject() {
  if (m_busy) return;  // nothing may be left half done
  QWizard::reject();
}

// ---------------------------------------------------------------------------------------------

CWelcomePage::CWelcomePage(CK7SetupSheet* sheet) : QWizardPage(sheet) {
  setObjectName(QStringLiteral("page104"));
  setTitle(T(texts::kWelcomeTitle));
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(WrappedLabel(T(texts::kWelcomeText).arg(sheet->Engine()->GetVersionText()), "text1024", this));
  layout->addStretch();
}

// ---------------------------------------------------------------------------------------------

CAskReplacePage::CAskReplacePage(CK7SetupSheet* sheet) : QWizardPage(sheet), m_sheet(sheet) {
  setObjectName(QStringLiteral("page103"));
  setTitle(T(texts::kReplaceTitle));
  setCommitPage(true);
  auto* layout = new QVBoxLayout(this);
  m_installed = WrappedLabel(QString(), "text1006", this);
  m_replace = new QRadioButton(this);
  m_replace->setObjectName(QStringLiteral("radio1004"));
  m_remove = new QRadioButton(T(texts::kRemoveRadio), this);
  m_remove->setObjectName(QStringLiteral("radio1005"));
  layout->addWidget(m_installed);
  layout->addWidget(m_replace);
  layout->addWidget(m_remove);
  layout->addStretch();
  // Replace leads on to the copy page, remove ends the wizard: the buttons follow the choice.
  connect(m_replace, &QRadioButton::toggled, this, &QWizardPage::completeChanged);
}

void CAskReplacePage::initializePage() {
  IK7SetupEngine* e = m_sheet->Engine();
  const QString installed = e->GetInstalledVersionText(), ours = e->GetVersionText();
  m_installed->setText(T(texts::kReplaceInstalled).arg(installed));
  m_replace->setText(T(texts::kReplaceRadio).arg(ours));
  (installed.compare(ours, Qt::CaseInsensitive) == 0 ? m_remove : m_replace)->setChecked(true);
}

bool CAskReplacePage::RemoveChosen() const { return m_remove->isChecked(); }

int CAskReplacePage::nextId() const { return RemoveChosen() ? -1 : CK7SetupSheet::kCopyPage; }

void CAskReplacePage::RunRemoval(bool quiet) {
  m_replace->setEnabled(false);
  m_remove->setEnabled(false);
  IK7SetupEngine* e = m_sheet->Engine();
  m_sheet->RunInBackground([e, quiet] { return e->RemovePreviousInstall(quiet) ? 1 : 0; },
                           [this, quiet](int ok) {
                             m_replace->setEnabled(true);
                             m_remove->setEnabled(true);
                             if (!ok) {
                               switch (m_sheet->AskRemoveFailed()) {
                                 case RemoveFailedAnswer::kAbort: m_sheet->reject(); return;
                                 case RemoveFailedAnswer::kRetry: RunRemoval(quiet); return;
                                 case RemoveFailedAnswer::kIgnore: break;
                               }
                             }
                             m_removed = true;
                             if (RemoveChosen()) {
                               m_sheet->SetInstallOutcome(kInstallDone, {});
                               m_sheet->accept();
                             } else {
                               m_sheet->next();
                             }
                           });
}

bool CAskReplacePage::validatePage() {
  if (m_removed) return true;
  // Replacing removes quietly and keeps the user's data; removing asks in the uninstaller.
  RunRemoval(!RemoveChosen());
  return false;
}

// ---------------------------------------------------------------------------------------------

CSelectDirPage::CSelectDirPage(CK7SetupSheet* sheet) : QWizardPage(sheet), m_sheet(sheet) {
  setObjectName(QStringLiteral("page105"));
  setTitle(T(texts::kSelectDirTitle));
  setCommitPage(true);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(WrappedLabel(T(texts::kSelectDirText), "text_selectdir", this));
  auto* row = new QHBoxLayout;
  m_folder = new QLineEdit(this);
  m_folder->setObjectName(QStringLiteral("edit1009"));
  m_folder->setMaxLength(4096);
  auto* browse = new QPushButton(QStringLiteral("..."), this);
  browse->setObjectName(QStringLiteral("button1008"));
  row->addWidget(m_folder, 1);
  row->addWidget(browse);
  layout->addLayout(row);
  layout->addWidget(WrappedLabel(T(texts::kSelectDirNext), "text_next", this));
  m_space = WrappedLabel(QString(), "text1023", this);
  layout->addWidget(m_space);
  layout->addStretch();
  connect(m_folder, &QLineEdit::textChanged, this, &CSelectDirPage::UpdateSpace);
  connect(browse, &QPushButton::clicked, this, &CSelectDirPage::Browse);
}

void CSelectDirPage::initializePage() {
  m_folder->setText(m_sheet->InstallFolder());
  UpdateSpace();
}

void CSelectDirPage::UpdateSpace() {
  IK7SetupEngine* e = m_sheet->Engine();
  m_sheet->SetInstallFolder(m_folder->text().trimmed());
  m_space->setText(T(texts::kDiskSpace).arg(e->GetPayloadSizeMB()).arg(e->GetFreeDiskSpaceMB(m_sheet->InstallFolder())));
}

void CSelectDirPage::Browse() {
  const QString dir = QFileDialog::getExistingDirectory(this, T(texts::kBrowseTitle), m_folder->text());
  if (!dir.isEmpty()) m_folder->setText(dir);
}

bool CSelectDirPage::validatePage() {
  IK7SetupEngine* e = m_sheet->Engine();
  if (e->HasUninstallEntry()) return true;
  const qint64 free = e->GetFreeDiskSpaceMB(m_sheet->InstallFolder());
  if (free >= 0 && free < e->GetPayloadSizeMB()) {
    m_sheet->ShowNoSpace();
    return false;
  }
  return true;
}

// ---------------------------------------------------------------------------------------------

CCopyPage::CCopyPage(CK7SetupSheet* sheet) : QWizardPage(sheet), m_sheet(sheet) {
  setObjectName(QStringLiteral("page106"));
  setTitle(T(texts::kCopyTitle));
  setCommitPage(true);  // after the copy there is no way back
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(WrappedLabel(T(texts::kCopyText), "text_copy", this));
  m_progress = new QProgressBar(this);
  m_progress->setObjectName(QStringLiteral("progress1013"));
  m_file = new QLabel(this);
  m_file->setObjectName(QStringLiteral("text1014"));
  layout->addWidget(m_progress);
  layout->addWidget(m_file);
  layout->addStretch();
}

void CCopyPage::initializePage() {
  m_done = false;
  m_progress->setRange(0, 1);
  m_progress->setValue(0);
  m_file->clear();
  // Started once the page shows (and the wizard has set its buttons).
  QTimer::singleShot(0, this, [this] {
    IK7SetupEngine* e = m_sheet->Engine();
    const QString folder = m_sheet->InstallFolder();
    auto outcome = std::make_shared<QStringList>();
    m_sheet->RunInBackground(
        [this, e, folder, outcome] {
          const int r = e->InstallPayload(folder, [this](int pos, int count, const QString& text) {
            QMetaObject::invokeMethod(
                this,
                [this, pos, count, text] {
                  m_progress->setRange(0, count);
                  m_progress->setValue(pos);
                  m_file->setText(text);
                },
                Qt::QueuedConnection);
          });
          *outcome = e->Failures();
          return r;
        },
        [this, outcome](int result) {
          m_sheet->SetInstallOutcome(result, *outcome);
          m_done = true;
          Q_EMIT completeChanged();
          // Not enough space: back to the folder page; anything else: the result page.
          if (result == kInstallNoSpace) {
            m_sheet->ShowNoSpace();
            m_sheet->back();
          } else {
            m_sheet->next();
          }
        });
  });
}

// ---------------------------------------------------------------------------------------------

CFinishPage::CFinishPage(CK7SetupSheet* sheet) : QWizardPage(sheet), m_sheet(sheet) {
  setObjectName(QStringLiteral("page107"));
  setTitle(T(texts::kDoneTitle));
  setFinalPage(true);
  auto* layout = new QVBoxLayout(this);
  m_text = WrappedLabel(QString(), "text_done", this);
  m_text->setTextInteractionFlags(Qt::TextSelectableByMouse);
  layout->addWidget(m_text);
  layout->addStretch();
}

void CFinishPage::initializePage() {
  if (m_sheet->InstallResult() == kInstallDone) {
    m_text->setText(T(texts::kDoneText));
  } else {
    QString text = T(texts::kFailedText);
    for (const QString& f : m_sheet->InstallFailures()) text += QStringLiteral("\n - ") + f;
    text += QStringLiteral("\n\n") + T(texts::kPartialText);
    m_text->setText(text);
  }
  m_sheet->raise();
  m_sheet->activateWindow();
}

}  // namespace k7setup
