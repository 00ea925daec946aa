#pragma once
// The update dialog: asks the maker's site whether a newer K7Tool is offered, shows what
// would be downloaded and, on the user's word, downloads the installer into the user's cache
// folder, checks it against the published SHA-256, asks once more and hands it to the
// installer's update mode ("/autoupdate", with administrator rights through pkexec when this
// process has none), while the program closes.
//
// Everything runs on the GUI thread through the event loop: the window stays usable, shows
// the transfer's progress, and "Cancel" aborts a running transfer (Escape and the close box
// do nothing while one runs). One dialog at a time; it is modeless and deletes itself.
#include <QDialog>
#include <QPointer>
#include <QString>
#include <QUrl>

class CHttpFetch;
class QCheckBox;
class QLabel;
class QNetworkAccessManager;
class QProgressBar;
class QPushButton;

class CK7ToolUpdDlg : public QDialog {
  Q_OBJECT

 public:
  enum class State {
    kChecking,     // looking for the offered version
    kOffer,        // a newer version: "Install" enabled
    kUpToDate,     // nothing newer
    kFailed,       // no connection or an answer that is not valid; only "Cancel"
    kDownloading,  // checksum and installer under way
    kConfirm,      // downloaded and checked; the question is open
    kDeclined,     // the user said no: the file stays, the dialog until "Cancel"
    kStarted,      // the installer runs; the program closes
    kNotStarted,   // the installer could not be started
  };
  Q_ENUM(State)

  explicit CK7ToolUpdDlg(QWidget* owner = nullptr);
  ~CK7ToolUpdDlg() override;

  State GetState() const { return m_state; }
  QString InfoText() const;
  QString OfferedVersion() const { return m_version; }
  // The installer's path once it was saved and checked.
  QString DownloadedFile() const { return m_target; }
  bool TransferRunning() const;

  // For scripts/screenshots.sh: the dialog as the user sees it in a state, without network.
  void ShowStateForPicture(State state);

 Q_SIGNALS:
  void StateChanged(CK7ToolUpdDlg::State state);

 public Q_SLOTS:
  void reject() override;

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void SetState(State state);
  void SetInfo(const QString& text);
  void NewFetch();
  void StartFetch(const QUrl& url, qint64 limit, const QString& file, void (CK7ToolUpdDlg::*done)());
  void OnProgress(qint64 received, qint64 total);
  bool EndFetch();  // false when the transfer was aborted (the dialog then closes)

  void CheckVersion();
  void OnUrlFile();
  void OnVersionFile();
  void OnSetupLength();
  void Download();
  void OnChecksum();
  void OnInstaller();
  void Confirm();
  void Fail(unsigned textId, const QString& arg = QString());
  void OnCancelClicked();

  QNetworkAccessManager* m_net = nullptr;
  QPointer<CHttpFetch> m_fetch;
  State m_state = State::kChecking;
  bool m_started = false;
  QUrl m_updateBase;
  QString m_version;
  QByteArray m_expectedSha;
  QString m_target;

  QLabel* m_info = nullptr;
  QCheckBox* m_auto = nullptr;
  QLabel* m_transfer = nullptr;
  QProgressBar* m_progress = nullptr;
  QPushButton* m_install = nullptr;
  QPushButton* m_cancel = nullptr;
};

// Command 34886: opens the update dialog, or brings the open one to the front. Returns it.
CK7ToolUpdDlg* StartUpdateCheck();

// Starts the downloaded installer in its update mode ("<path> /autoupdate"; through pkexec
// when this process is not root). No shell sees the path. The pid, 0 when it did not start.
qint64 StartUpdateInstaller(const QString& path);
