#pragma once
// A small web view for the maker's pages: simple HTML (no scripts, no plug-ins), loaded
// through the network stack on the GUI thread without blocking it, with its own back and
// forward history.
//
// - Only http and https addresses are loaded (pictures of a page too); anything else (local
//   files, mail links) is refused with a beep.
// - Every link opens in this view, also one that asks for a new window.
// - A page that is no text (a program, an archive, a picture, anything sent as an attachment)
//   is never saved: the transfer is stopped as soon as its headers show it, the view beeps
//   and stays where it was.
// The owner learns what happens through the signals below.
#include <QByteArray>
#include <QHash>
#include <QPointer>
#include <QSet>
#include <QTextBrowser>
#include <QUrl>

#include <vector>

class QNetworkAccessManager;
#include <QNetworkReply>

class CBrowser : public QTextBrowser {
  Q_OBJECT

 public:
  // Navigation flag: the page being left is not added to the back history.
  static constexpr int kNavNoHistory = 2;
  // Commands of CommandStateChange.
  static constexpr int kCommandForward = 1;
  static constexpr int kCommandBack = 2;

  explicit CBrowser(QWidget* parent = nullptr);
  ~CBrowser() override;

  // Loads the address ("about:blank" shows an empty page). A relative address is taken
  // relative to the page shown.
  void Navigate(const QUrl& address, int flags = 0);
  void GoBack();
  void GoForward();
  bool CanGoBack() const { return !m_back.empty(); }
  bool CanGoForward() const { return !m_forward.empty(); }
  QUrl CurrentAddress() const { return m_current; }
  bool Loading() const { return m_reply != nullptr; }

  // Shows a page body as if it had been loaded from the address (the screenshots).
  void ShowPage(const QUrl& address, const QByteArray& body, const QByteArray& contentType);

 Q_SIGNALS:
  // Before a navigation starts; setting *cancel to true stops it.
  void BeforeNavigate2(const QUrl& address, bool* cancel);
  void NavigateComplete2(const QUrl& address);
  void DocumentComplete(const QUrl& address);
  void DownloadBegin();
  void DownloadComplete();
  void ProgressChange(qint64 progress, qint64 maximum);
  void StatusTextChange(const QString& text);
  void TitleChange(const QString& title);
  // Back (kCommandBack) or forward (kCommandForward) became possible or impossible.
  void CommandStateChange(int command, bool enabled);
  // A link led to something that would have to be saved; it was stopped.
  void DownloadRefused(const QUrl& address);

 protected:
  QVariant loadResource(int type, const QUrl& name) override;

 private:
  enum class Move { kNew, kBack, kForward };
  void Load(const QUrl& address, Move move, int flags);
  void OnMetaData();
  void OnReadyRead();
  void OnFinished();
  void Stop();
  void Refuse(const QUrl& address);
  void Show(const QUrl& address, const QByteArray& body, const QByteArray& contentType, Move move, int flags);
  void Announce();
  void OnLink(const QUrl& link);
  void FetchImage(const QUrl& address);

  QNetworkAccessManager* m_net;
  QPointer<QNetworkReply> m_reply;
  QUrl m_pendingAddress;
  Move m_pendingMove = Move::kNew;
  int m_pendingFlags = 0;
  QByteArray m_pendingBody;

  QUrl m_current;
  std::vector<QUrl> m_back, m_forward;
  bool m_couldBack = false, m_couldForward = false;

  // Pictures of the page shown: loaded one by one, kept until the next page.
  QHash<QUrl, QByteArray> m_images;
  QSet<QUrl> m_imagesAsked;
  QString m_html;
  int m_page = 0;  // counts the pages shown, so that a late picture is not put into another
};
