/*
 * Runs a chain of transfers in which each completion slot starts the next step. The first file
 * gives the base address, the second the version, a HEAD request the installer's size; then the
 * dialog waits in kOffer for the user. Download goes on with the checksum, the installer, the
 * rename and the question in Confirm. m_fetch is the current transfer, while m_updateBase,
 * m_version, m_target and m_expectedSha carry results forward, so the steps cannot change places.
 * The slots call EndFetch before judging a result and stop there after an abort; Fail ends the
 * chain.
 */
#include "online/CK7ToolUpdDlg.h"

#include "core/CK7ToolApp.h"
#include "core/K7Elevation.h"
#include "core/K7Format.h"
#include "core/K7MessageBox.h"
#include "core/K7Strings.h"
#include "core/K7Utilities.h"
#include "online/CHttpFetch.h"
#include "online/OnlineSite.h"
#include "online/UpdateCheck.h"

#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QHBoxLayout>
#include <QLabel>
#include <QLoggingCategory>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <sys/stat.h>

Q_LOGGING_CATEGORY(lcUpdate, "online.update")

namespace {

enum : unsigned {
  // Goes with kIdsOfferNoSize: this text takes the version and a size in KB, the other only the
  // version.
  kIdsOffer = 62080,
  kIdsUpToDate = 62081,
  kIdsLooking = 62082,
  kIdsOpening = 62083,
  kIdsPercent = 62084,
  kIdsRestartNow = 62085,
  kIdsNotStarted = 62086,
  kIdsNoConnection = 62087,
  kIdsSaving = 62088,
  kIdsCaption = 64602,
  kIdsAutoCheck = 64603,
  kIdsInstall = 64604,
  kIdsCancel = 64605,
  kIdsOfferNoSize = 64606,
  kIdsKBytes = 64607,
  kIdsInvalidAnswer = 64608,
  kIdsChecksumWrong = 64609,
  kIdsNoChecksum = 64610,
  kIdsTooLarge = 64611,
  kIdsNotSaved = 64612,
};

const char* const kSection = "TorvaneNews";
const char* const kAutoKey = "AutoUpdate";

// Turns null by itself when the dialog is deleted on closing, so StartUpdateCheck never follows a
// dangling pointer.
QPointer<CK7ToolUpdDlg> g_open;

}  // namespace

// Only builds the window; the first request waits for showEvent, so a dialog that is never shown
// causes no traffic.
CK7ToolUpdDlg::CK7ToolUpdDlg(QWidget* owner) : QDialog(owner) {
  setObjectName(QStringLiteral("updateDialog1112"));
  setAttribute(Qt::WA_DeleteOnClose);
  setWindowTitle(LoadK7String(kIdsCaption));
  SetTitleWithVersion(this);

  m_info = new QLabel(this);
  m_info->setObjectName(QStringLiteral("static1047"));
  m_info->setWordWrap(true);
  // The text can contain a version that came from the server; as plain text, markup in it is
  // displayed and not interpreted.
  m_info->setTextFormat(Qt::PlainText);
  m_info->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  m_info->setMinimumHeight(m_info->fontMetrics().lineSpacing() * 5);
  m_info->setMinimumWidth(m_info->fontMetrics().averageCharWidth() * 62);
  m_info->setTextInteractionFlags(Qt::TextSelectableByMouse);
  m_auto = new QCheckBox(LoadK7String(kIdsAutoCheck), this);
  m_auto->setObjectName(QStringLiteral("check1614"));
  // Kept for the user; nothing in the program checks on its own.
  m_auto->setChecked(K7App()->GetProfileInt(QString::fromLatin1(kSection), QString::fromLatin1(kAutoKey), 1) != 0);
  m_transfer = new QLabel(this);
  m_transfer->setObjectName(QStringLiteral("static1049"));
  m_transfer->setAlignment(Qt::AlignCenter);
  m_transfer->setTextFormat(Qt::PlainText);
  m_transfer->setMinimumHeight(m_transfer->fontMetrics().lineSpacing());
  m_progress = new QProgressBar(this);
  m_progress->setObjectName(QStringLiteral("progress1045"));
  m_progress->setRange(0, 100);
  m_progress->setValue(0);
  m_progress->setTextVisible(false);
  // Stays grey until OnProgress reports the first bytes; EndFetch returns it to this condition.
  m_progress->setEnabled(false);
  m_install = new QPushButton(LoadK7String(kIdsInstall), this);
  m_install->setObjectName(QStringLiteral("button1"));
  m_cancel = new QPushButton(LoadK7String(kIdsCancel), this);
  m_cancel->setObjectName(QStringLiteral("button2"));

  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  buttons->addWidget(m_install);
  buttons->addWidget(m_cancel);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(m_info, 1);
  layout->addWidget(m_auto);
  layout->addWidget(m_transfer);
  layout->addWidget(m_progress);
  layout->addLayout(buttons);

  m_install->setEnabled(false);
  // Without this, a push button in a dialog becomes the default one when it gets the focus.
  // SetState alone decides when Enter means "Install".
  m_install->setAutoDefault(false);
  m_cancel->setDefault(true);
  connect(m_install, &QPushButton::clicked, this, &CK7ToolUpdDlg::Download);
  connect(m_cancel, &QPushButton::clicked, this, &CK7ToolUpdDlg::OnCancelClicked);
  m_net = CreateOnlineNetworkAccess(this);
  SetInfo(LoadK7String(kIdsLooking));
}

CK7ToolUpdDlg::~CK7ToolUpdDlg() {
  // Deleted by hand before the base class removes the child objects: the running reply is aborted
  // first, and the fetch has let go of its file before the partial download is removed.
  delete m_fetch;
  // m_target is empty until Download ran. After a successful rename the ".part" name no longer
  // exists and the remove does nothing.
  if (!m_target.isEmpty()) QFile::remove(m_target + QStringLiteral(".part"));
}

QString CK7ToolUpdDlg::InfoText() const { return m_info->text(); }

bool CK7ToolUpdDlg::TransferRunning() const { return m_fetch && m_fetch->Running(); }

void CK7ToolUpdDlg::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  m_cancel->setFocus();
  // A window can get several show events, for example after being hidden; the flag keeps the check
  // to the first. It is queued so that showing completes before the chain begins.
  if (!m_started) {
    m_started = true;
    QTimer::singleShot(0, this, &CK7ToolUpdDlg::CheckVersion);
  }
}

// The one place that ties the buttons to the state: "Install" is enabled, default and focused in
// kOffer only, and in the other states Enter and the focus belong to "Cancel". The signal comes
// last, when the buttons already match.
void CK7ToolUpdDlg::SetState(State state) {
  m_state = state;
  const bool offer = state == State::kOffer;
  m_install->setEnabled(offer);
  m_install->setDefault(offer);
  m_cancel->setDefault(!offer);
  (offer ? m_install : m_cancel)->setFocus();
  Q_EMIT StateChanged(state);
}

void CK7ToolUpdDlg::SetInfo(const QString& text) { m_info->setText(text); }

// ---- Transfers --------------------------------------------------------------------------------

void CK7ToolUpdDlg::NewFetch() {
  // The previous transfer may be the one whose signal runs now: it goes once that is over.
  if (m_fetch) {
    // Cuts the old transfer off, so that nothing it still emits can call a slot meant for the new
    // one.
    m_fetch->disconnect(this);
    m_fetch->deleteLater();
  }
  m_fetch = new CHttpFetch(m_net, this);
}

// Starts a GET whose end calls `done`; an empty `file` keeps the body in memory. Because m_fetch
// is replaced here, a slot must take what it needs from the old result before it calls this.
void CK7ToolUpdDlg::StartFetch(const QUrl& url, qint64 limit, const QString& file, void (CK7ToolUpdDlg::*done)()) {
  NewFetch();
  m_transfer->setText(FormatResString(kIdsOpening, url.toDisplayString()));
  connect(m_fetch, &CHttpFetch::Progress, this, &CK7ToolUpdDlg::OnProgress);
  connect(m_fetch, &CHttpFetch::Finished, this, done);
  m_fetch->Start(url, limit, file);
}

void CK7ToolUpdDlg::OnProgress(qint64 received, qint64 total) {
  const QString address = m_fetch ? m_fetch->Address().toDisplayString() : QString();
  m_progress->setEnabled(true);
  // With 2,500,000 of 10,000,000 bytes the bar stands at 250 of 1000 and the text gets 25.0. The
  // cap keeps the bar in range should more arrive than announced. A total of 0 or -1 takes the
  // other branch, which also avoids the division by zero.
  if (total > 0) {
    m_progress->setRange(0, 1000);
    m_progress->setValue(int(std::min<qint64>(1000, received * 1000 / total)));
    m_transfer->setText(FormatResString(kIdsPercent, address, double(received) * 100.0 / double(total)));
  } else {
    m_progress->setRange(0, 0);  // a moving bar: the total is not known
    m_transfer->setText(FormatResString(kIdsKBytes, address, int(received / 1024)));
  }
}

bool CK7ToolUpdDlg::EndFetch() {
  // A fixed range also stops the moving bar that OnProgress shows for an unknown total.
  m_progress->setRange(0, 100);
  m_progress->setValue(0);
  m_progress->setEnabled(false);
  m_transfer->clear();
  // The close is queued because this runs inside the Finished signal of m_fetch, and closing
  // deletes the dialog together with that object.
  if (m_fetch && m_fetch->GetResult() == CHttpFetch::Result::kAborted) {
    // "Cancel" during a transfer ends the dialog once the transfer has stopped.
    QTimer::singleShot(0, this, &QWidget::close);
    return false;
  }
  return true;
}

void CK7ToolUpdDlg::Fail(unsigned textId, const QString& arg) {
  // Tests for null, not for empty: an argument that was passed but is empty still goes through the
  // formatting, so its placeholder gets filled.
  SetInfo(arg.isNull() ? LoadK7String(textId) : FormatResString(textId, arg));
  SetState(State::kFailed);
}

// ---- The check --------------------------------------------------------------------------------

void CK7ToolUpdDlg::CheckVersion() {
  SetState(State::kChecking);
  SetInfo(LoadK7String(kIdsLooking));
  // This first file is only a signpost: its body names the base address under which the version,
  // the checksum and the installer are looked up.
  StartFetch(UpdateFileAddress(QUrl(UpdateSiteBase()), kUpdateUrlFile), kMaxUpdateTextBytes, {},
             &CK7ToolUpdDlg::OnUrlFile);
}

void CK7ToolUpdDlg::OnUrlFile() {
  if (!EndFetch()) return;
  // A refused connection, an HTTP error and a body over the limit all give the same message here;
  // only an abort was sorted out before.
  if (m_fetch->GetResult() != CHttpFetch::Result::kDone) return Fail(kIdsNoConnection);
  const auto base = UpdateBaseFromBody(m_fetch->Body());
  // A site reached over https does not hand the installer to plain http, where anyone on the
  // way could replace it and its checksum together.
  const bool downgrade = m_fetch->Address().scheme() == u"https" && base && base->scheme() != u"https";
  // A plain http base is accepted only if the first address was http too. A step from https to
  // http is treated like a body without a usable base.
  if (!base || downgrade) return Fail(kIdsInvalidAnswer, QString::fromLatin1(kUpdateUrlFile));
  m_updateBase = *base;
  StartFetch(UpdateFileAddress(m_updateBase, kUpdateVersionFile), kMaxUpdateTextBytes, {},
             &CK7ToolUpdDlg::OnVersionFile);
}

void CK7ToolUpdDlg::OnVersionFile() {
  if (!EndFetch()) return;
  if (m_fetch->GetResult() != CHttpFetch::Result::kDone) return Fail(kIdsNoConnection);
  const auto version = OfferedVersionFromBody(m_fetch->Body());
  if (!version) return Fail(kIdsInvalidAnswer, QString::fromLatin1(kUpdateVersionFile));
  m_version = *version;
  // An equal or older version ends the chain here, and the text names the version offered by the
  // site.
  if (!IsNewerVersion(m_version, GetProgramVersion())) {
    SetInfo(FormatResString(kIdsUpToDate, m_version));
    SetState(State::kUpToDate);
    return;
  }
  // Set up without StartFetch, since a HEAD brings no body: there is no progress to show and no
  // limit to pass.
  NewFetch();
  connect(m_fetch, &CHttpFetch::Finished, this, &CK7ToolUpdDlg::OnSetupLength);
  m_fetch->StartHead(UpdateFileAddress(m_updateBase, kUpdateSetupFile));
}

// The size is only information for the user, so a failed HEAD still leads to the offer, just
// without a size. A length of 24117248 bytes is shown as 23552 KB.
void CK7ToolUpdDlg::OnSetupLength() {
  if (!EndFetch()) return;
  const qint64 length = m_fetch->GetResult() == CHttpFetch::Result::kDone ? m_fetch->ContentLength() : -1;
  if (length >= 0)
    SetInfo(FormatResString(kIdsOffer, m_version, int(length / 1024)));
  else
    SetInfo(FormatResString(kIdsOfferNoSize, m_version));
  SetState(State::kOffer);
}

// ---- Download and start -----------------------------------------------------------------------

void CK7ToolUpdDlg::Download() {
  // SetState below leaves kOffer at once, so a second call cannot start a parallel download.
  if (m_state != State::kOffer) return;
  const QString folder = UserCacheFolder();
  if (folder.isEmpty()) return Fail(kIdsNotSaved, QDir::homePath());
  // From here on the destructor knows which partial file to remove.
  m_target = QDir(folder).filePath(UpdateFileName(m_version));
  SetInfo(FormatResString(kIdsSaving, m_target));
  SetState(State::kDownloading);
  // The checksum is fetched before the installer: if it is missing or unreadable, nothing large is
  // downloaded.
  StartFetch(UpdateFileAddress(m_updateBase, kUpdateChecksumFile), kMaxUpdateTextBytes, {},
             &CK7ToolUpdDlg::OnChecksum);
}

void CK7ToolUpdDlg::OnChecksum() {
  if (!EndFetch()) return;
  if (m_fetch->GetResult() != CHttpFetch::Result::kDone) return Fail(kIdsNoChecksum);
  const auto sha = Sha256FromBody(m_fetch->Body());
  if (!sha) return Fail(kIdsNoChecksum);
  m_expectedSha = *sha;
  // The body goes to a ".part" name beside the target; the final name is given only after the hash
  // has matched.
  StartFetch(UpdateFileAddress(m_updateBase, kUpdateSetupFile), kMaxInstallerBytes,
             m_target + QStringLiteral(".part"), &CK7ToolUpdDlg::OnInstaller);
}

void CK7ToolUpdDlg::OnInstaller() {
  const QString part = m_target + QStringLiteral(".part");
  // Kept in a variable instead of returning at once, because after an abort the partial file must
  // be removed as well.
  const bool aborted = !EndFetch();
  const CHttpFetch::Result result = m_fetch->GetResult();
  if (aborted || result != CHttpFetch::Result::kDone) {
    QFile::remove(part);
    if (aborted) return;
    if (result == CHttpFetch::Result::kTooLarge) {
      // The shift turns bytes into MB, for example 104857600 into 100.
      SetInfo(FormatResString(kIdsTooLarge, int(kMaxInstallerBytes >> 20)));
      SetState(State::kFailed);
      return;
    }
    return Fail(kIdsNoConnection);
  }
  // Both sides are raw bytes; hex is used for the log only. A mismatch removes the file before it
  // gets its final name, so Confirm is not reached.
  if (m_fetch->Sha256() != m_expectedSha) {
    qCWarning(lcUpdate).noquote() << "the download's SHA-256" << m_fetch->Sha256().toHex()
                                  << "is not the published" << m_expectedSha.toHex();
    QFile::remove(part);
    return Fail(kIdsChecksumWrong);
  }
  const QByteArray from = QFile::encodeName(part), to = QFile::encodeName(m_target);
  // Both names are in the same folder, so the rename is one step that also replaces a file left by
  // an earlier download. The fetch created the file with mode 0600; it needs the execute bit to be
  // started.
  if (std::rename(from.constData(), to.constData()) != 0 || ::chmod(to.constData(), 0700) != 0) {
    // Taken before the remove, whose own system calls could change the last error.
    const QString why = GetLastErrorText();
    QFile::remove(part);
    return Fail(kIdsNotSaved, why);
  }
  SetState(State::kConfirm);
  // Asked from the event loop, not from inside the transfer's signal.
  QTimer::singleShot(0, this, &CK7ToolUpdDlg::Confirm);
}

void CK7ToolUpdDlg::Confirm() {
  if (AppMessageBoxRes(this, kIdsRestartNow, kMbYesNo | kMbIconQuestion) != kIdYes) {
    SetState(State::kDeclined);
    return;
  }
  // 0 means that no process came up: the program stays open and only this dialog closes after the
  // message.
  if (StartUpdateInstaller(m_target) == 0) {
    SetState(State::kNotStarted);
    AppMessageBox(this, FormatResString(kIdsNotStarted, m_target), kMbOk | kMbIconError);
    close();
    return;
  }
  qCInfo(lcUpdate).noquote() << "installer started:" << m_target;
  SetState(State::kStarted);
  // Queued with the main window as context: the call is dropped if that window is gone by then,
  // and this dialog gets to close first.
  if (QWidget* main = K7App()->MainWindow()) QTimer::singleShot(0, main, &QWidget::close);
  close();
}

// ---- Cancel ---------------------------------------------------------------------------------------

void CK7ToolUpdDlg::OnCancelClicked() {
  if (TransferRunning()) {
    // Abort emits Finished before it returns, so the step's slot and EndFetch have run by then and
    // the close is already queued. Calling reject() here as well would close the dialog twice.
    m_fetch->Abort();  // the transfer ends as aborted, and the dialog with it
    return;
  }
  reject();
}

void CK7ToolUpdDlg::reject() {
  // Escape and the close box come here too: while a transfer runs only "Cancel" may end it.
  if (TransferRunning()) return;
  // The check box is saved here because the ways of closing meet in this method: "Cancel" calls it
  // directly and close() gets here through QDialog's close event. The early return above leaves
  // the dialog visible, which makes QDialog ignore the close event.
  K7App()->WriteProfileInt(QString::fromLatin1(kSection), QString::fromLatin1(kAutoKey), m_auto->isChecked() ? 1 : 0);
  QDialog::reject();
}

void CK7ToolUpdDlg::ShowStateForPicture(State state) {
  m_started = true;  // no check runs
  m_version = QStringLiteral("5.0.1.0");
  switch (state) {
    case State::kChecking:
      SetInfo(LoadK7String(kIdsLooking));
      m_transfer->setText(FormatResString(kIdsOpening, UpdateSiteBase() + QStringLiteral("/k7toolurl.txt")));
      break;
    case State::kOffer: SetInfo(FormatResString(kIdsOffer, m_version, 23552)); break;
    case State::kUpToDate: SetInfo(FormatResString(kIdsUpToDate, m_version)); break;
    case State::kFailed: SetInfo(LoadK7String(kIdsNoConnection)); break;
    case State::kDownloading: {
      const QString target = QDir(UserCacheFolder()).filePath(UpdateFileName(m_version));
      SetInfo(FormatResString(kIdsSaving, target));
      m_progress->setEnabled(true);
      m_progress->setRange(0, 1000);
      // 423 of 1000 matches the 42.3 percent in the text below.
      m_progress->setValue(423);
      m_transfer->setText(FormatResString(kIdsPercent, UpdateSiteBase() + QStringLiteral("/5010/k7setup.exe"), 42.3));
      break;
    }
    // States without a case of their own show the checksum message, while SetState still sets the
    // buttons for the state that was asked for.
    default: SetInfo(LoadK7String(kIdsChecksumWrong)); break;
  }
  SetState(state);
}

// ---- Entry points -------------------------------------------------------------------------------

CK7ToolUpdDlg* StartUpdateCheck() {
  // Visibility is tested too, because a closed dialog can exist a little longer until its deletion
  // runs; a new one is made then.
  if (g_open && g_open->isVisible()) {
    g_open->raise();
    g_open->activateWindow();
    return g_open;
  }
  g_open = new CK7ToolUpdDlg;
  g_open->show();
  return g_open;
}

qint64 StartUpdateInstaller(const QString& path) {
  const QStringList args{QStringLiteral("/autoupdate")};
  if (IsUserAdmin()) return RunProgram(path, args);
  // pkexec expects the program first and its arguments after it. The result then tells whether
  // pkexec itself was started.
  return RunProgram(QStringLiteral("pkexec"), QStringList{path} + args);
}
