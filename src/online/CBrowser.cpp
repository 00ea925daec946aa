/*
 * Shows web pages in a text widget with its own history, page loading and picture loading. Typed
 * addresses, links and history moves lead to Load, which keeps one page reply at a time; the
 * reply's signals collect the body and end in Show, where the current address and both history
 * stacks change. A reply that is no text page, or is too large, ends in Refuse and leaves the
 * shown page alone. Pictures take a path of their own: the document asks loadResource, FetchImage
 * gets the bytes, and the page is set again to include them.
 */
#include "online/CBrowser.h"

#include "core/K7Strings.h"
#include "core/K7Utilities.h"
#include "online/OnlineSite.h"

#include <QApplication>
#include <QImage>
#include <QLoggingCategory>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QScrollBar>
#include <QStringDecoder>
#include <QTextDocument>

Q_LOGGING_CATEGORY(lcBrowser, "online.browser")

namespace {

enum : unsigned {
  kIdsPageFailed = 64613,
  kIdsNoDownloads = 64614,
};

// 4 << 20 is 4194304 bytes for a page and 2 << 20 is 2097152 for one picture. With 32 pictures
// asked for at most, the picture data kept for a page stays within 64 MiB.
constexpr qint64 kMaxPageBytes = qint64(4) << 20;
constexpr qint64 kMaxImageBytes = qint64(2) << 20;
constexpr int kMaxImagesPerPage = 32;

bool IsBlank(const QUrl& url) { return url.scheme() == u"about" && url.path() == u"blank"; }

// The media type without its parameters, in lower case ("text/html").
QByteArray MediaType(const QByteArray& contentType) {
  const int semicolon = contentType.indexOf(';');
  return (semicolon < 0 ? contentType : contentType.left(semicolon)).trimmed().toLower();
}

bool IsShownType(const QByteArray& mediaType) {
  return mediaType == "text/html" || mediaType == "application/xhtml+xml" || mediaType == "text/plain";
}

QString Decode(const QByteArray& body, const QByteArray& contentType) {
  // The charset of the header, else the page's own declaration, else UTF-8.
  const int at = contentType.toLower().indexOf("charset=");
  if (at >= 0) {
    // Skips the 8 characters of "charset=". From `text/html; charset="ISO-8859-1"; x=y` the steps
    // leave ISO-8859-1; a name the decoder does not know falls through to the next source.
    QByteArray name = contentType.mid(at + 8).trimmed();
    if (const int end = name.indexOf(';'); end >= 0) name.truncate(end);
    name.replace('"', "");
    QStringDecoder decoder(name.constData());
    if (decoder.isValid()) return decoder.decode(body);
  }
  // Plain text has no markup that could declare an encoding, so it goes straight to UTF-8.
  if (MediaType(contentType) != "text/plain") {
    if (const auto encoding = QStringConverter::encodingForHtml(body)) {
      QStringDecoder decoder(*encoding);
      return decoder.decode(body);
    }
  }
  return QString::fromUtf8(body);
}

}  // namespace

CBrowser::CBrowser(QWidget* parent) : QTextBrowser(parent) {
  // With link opening off, QTextBrowser only reports a click, and OnLink decides what happens.
  setOpenLinks(false);
  setOpenExternalLinks(false);
  m_net = CreateOnlineNetworkAccess(this);
  connect(this, &QTextBrowser::anchorClicked, this, &CBrowser::OnLink);
  // The signal comes with an empty address when the pointer leaves a link, which clears the status
  // text.
  connect(this, qOverload<const QUrl&>(&QTextBrowser::highlighted), this,
          [this](const QUrl& link) { Q_EMIT StatusTextChange(link.isEmpty() ? QString() : m_current.resolved(link).toDisplayString()); });
}

CBrowser::~CBrowser() { Stop(); }

void CBrowser::Navigate(const QUrl& address, int flags) {
  // A relative address needs a real page to start from: on "/a/b.html", "c.html" leads to
  // "/a/c.html". On a blank page the address is taken as it is.
  const QUrl url = m_current.isValid() && !IsBlank(m_current) ? m_current.resolved(address) : address;
  if (IsBlank(url)) {
    bool cancel = false;
    Q_EMIT BeforeNavigate2(url, &cancel);
    if (cancel) return;
    Stop();
    Show(url, {}, "text/html", Move::kNew, flags);
    return;
  }
  // Neither the shown page nor a load in progress is touched by an address turned down here.
  if (!IsWebAddress(url)) {
    QApplication::beep();
    Q_EMIT StatusTextChange(FormatResString(kIdsNoDownloads, url.toDisplayString()));
    return;
  }
  Load(url, Move::kNew, flags);
}

// The entry stays on its stack until Show moves it, so a load that is cancelled or refused leaves
// the history as it was.
void CBrowser::GoBack() {
  if (!m_back.empty()) Load(m_back.back(), Move::kBack, 0);
}

void CBrowser::GoForward() {
  if (!m_forward.empty()) Load(m_forward.back(), Move::kForward, 0);
}

void CBrowser::OnLink(const QUrl& link) {
  const QUrl url = m_current.resolved(link);
  // A link within the page shown only scrolls.
  if (url.hasFragment() && url.adjusted(QUrl::RemoveFragment) == m_current.adjusted(QUrl::RemoveFragment)) {
    scrollToAnchor(url.fragment());
    return;
  }
  Navigate(url);
}

void CBrowser::Load(const QUrl& address, Move move, int flags) {
  if (IsBlank(address)) {
    Stop();
    Show(address, {}, "text/html", move, flags);
    return;
  }
  bool cancel = false;
  // The receiver answers through a pointer to a local variable, so it must be connected directly;
  // a queued call would come after the variable is gone. Asking before Stop() lets a cancelled
  // navigation leave the running load alone.
  Q_EMIT BeforeNavigate2(address, &cancel);
  if (cancel) return;
  Stop();
  m_pendingAddress = address;
  m_pendingMove = move;
  m_pendingFlags = flags;
  m_pendingBody.clear();
  QNetworkRequest request(address);
  request.setMaximumRedirectsAllowed(5);
  m_reply = m_net->get(request);
  connect(m_reply, &QNetworkReply::metaDataChanged, this, &CBrowser::OnMetaData);
  connect(m_reply, &QNetworkReply::readyRead, this, &CBrowser::OnReadyRead);
  connect(m_reply, &QNetworkReply::finished, this, &CBrowser::OnFinished);
  Q_EMIT DownloadBegin();
}

// The member is cleared and the signals are cut before abort(), which emits finished() itself and
// would otherwise bring OnFinished to show a failure page. The reply is deleted later because this
// can run inside one of its own signals.
void CBrowser::Stop() {
  if (!m_reply) return;
  QNetworkReply* reply = m_reply;
  m_reply = nullptr;
  reply->disconnect(this);
  reply->abort();
  reply->deleteLater();
  m_pendingBody.clear();
}

// Stop() clears m_reply, which is how the calling handlers notice that the load is over.
void CBrowser::Refuse(const QUrl& address) {
  Stop();
  qCInfo(lcBrowser).noquote() << "not a page, not saved:" << address.toDisplayString();
  QApplication::beep();
  Q_EMIT StatusTextChange(FormatResString(kIdsNoDownloads, address.toDisplayString()));
  Q_EMIT DownloadRefused(address);
  Q_EMIT DownloadComplete();
}

void CBrowser::OnMetaData() {
  if (!m_reply) return;
  const int status = m_reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
  if (status >= 300 && status < 400) return;  // the redirect is followed
  const QByteArray type = m_reply->header(QNetworkRequest::ContentTypeHeader).toByteArray();
  const QByteArray disposition = m_reply->rawHeader("Content-Disposition").trimmed().toLower();
  // An attachment is refused even when its type could be shown. A reply that names no type is
  // refused as well.
  if (!IsShownType(MediaType(type)) || disposition.startsWith("attachment")) Refuse(m_reply->url());
}

void CBrowser::OnReadyRead() {
  if (!m_reply) return;
  m_pendingBody += m_reply->readAll();
  // Counts the bytes received, since the length header may be missing.
  if (m_pendingBody.size() > kMaxPageBytes) {
    Refuse(m_reply->url());
    return;
  }
  const QVariant length = m_reply->header(QNetworkRequest::ContentLengthHeader);
  Q_EMIT ProgressChange(m_pendingBody.size(), length.isValid() ? length.toLongLong() : 0);
}

void CBrowser::OnFinished() {
  if (!m_reply) return;
  // Fetches what is left in the reply. This can pass the size limit and refuse the page, hence the
  // second test of m_reply.
  OnReadyRead();
  if (!m_reply) return;
  QNetworkReply* reply = m_reply;
  m_reply = nullptr;
  reply->deleteLater();
  const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
  const QByteArray body = std::move(m_pendingBody);
  m_pendingBody.clear();
  // An error that brings its own page, such as a 404 with a body, is shown as that page. Status 0
  // means that no HTTP answer came.
  if (reply->error() != QNetworkReply::NoError && (status == 0 || body.isEmpty())) {
    // No page came: the reason is shown in its place.
    const QString text = FormatResString(kIdsPageFailed, m_pendingAddress.toDisplayString(), reply->errorString());
    Show(m_pendingAddress, text.toUtf8(), "text/plain; charset=utf-8", m_pendingMove, m_pendingFlags);
    return;
  }
  // The reply's address is the one after redirects, so relative links on the page resolve against
  // the place it really came from.
  Show(reply->url(), body, reply->header(QNetworkRequest::ContentTypeHeader).toByteArray(), m_pendingMove,
       m_pendingFlags);
}

// Shows content already at hand as a new history step, without BeforeNavigate2 and without the
// network.
void CBrowser::ShowPage(const QUrl& address, const QByteArray& body, const QByteArray& contentType) {
  Stop();
  Show(address, body, contentType, Move::kNew, 0);
}

void CBrowser::Show(const QUrl& address, const QByteArray& body, const QByteArray& contentType, Move move, int flags) {
  // With A and B on the back stack and C shown, going back takes B off, puts C on the forward
  // stack and leaves B as the current page. A new page empties the forward stack, and a blank page
  // is not recorded when a new one replaces it.
  switch (move) {
    case Move::kNew:
      if (m_current.isValid() && !IsBlank(m_current) && !(flags & kNavNoHistory)) m_back.push_back(m_current);
      m_forward.clear();
      break;
    case Move::kBack:
      if (!m_back.empty()) m_back.pop_back();
      if (m_current.isValid()) m_forward.push_back(m_current);
      break;
    case Move::kForward:
      if (!m_forward.empty()) m_forward.pop_back();
      if (m_current.isValid()) m_back.push_back(m_current);
      break;
  }
  m_current = address;
  // The new number makes picture replies of the page before count as outdated. It and the cleared
  // picture sets must be in place before setHtml, which leads to new loadResource calls.
  ++m_page;
  m_images.clear();
  m_imagesAsked.clear();
  const QString text = Decode(body, contentType);
  document()->setBaseUrl(address);
  if (MediaType(contentType) == "text/plain") {
    // An empty m_html also tells FetchImage that there is no page to set again.
    m_html.clear();
    setPlainText(text);
  } else {
    m_html = text;
    setHtml(m_html);
  }
  document()->setDocumentMargin(12);  // a page's text does not touch the frame
  Q_EMIT NavigateComplete2(address);
  Q_EMIT TitleChange(documentTitle());
  Q_EMIT DocumentComplete(address);
  Q_EMIT DownloadComplete();
  Announce();
}

// Compares with the state last announced, so a signal goes out only when a button's state changes.
void CBrowser::Announce() {
  if (CanGoBack() != m_couldBack) {
    m_couldBack = CanGoBack();
    Q_EMIT CommandStateChange(kCommandBack, m_couldBack);
  }
  if (CanGoForward() != m_couldForward) {
    m_couldForward = CanGoForward();
    Q_EMIT CommandStateChange(kCommandForward, m_couldForward);
  }
}

QVariant CBrowser::loadResource(int type, const QUrl& name) {
  // Never the base class: it would read local files. Pictures come from the web only; style
  // sheets and everything else are not loaded.
  if (type != QTextDocument::ImageResource) return {};
  const QUrl url = m_current.resolved(name);
  // The first request for a picture returns nothing and starts the fetch; once the bytes are here,
  // setting the page again leads back to this branch. Addresses already asked for are remembered,
  // so a failed picture is not fetched again at every layout.
  if (const auto it = m_images.constFind(url); it != m_images.constEnd()) {
    QImage image;
    if (image.loadFromData(*it)) return image;
    return {};
  }
  if (IsWebAddress(url) && !m_imagesAsked.contains(url) && m_imagesAsked.size() < kMaxImagesPerPage) {
    m_imagesAsked.insert(url);
    FetchImage(url);
  }
  return {};
}

void CBrowser::FetchImage(const QUrl& address) {
  QNetworkReply* reply = m_net->get(QNetworkRequest(address));
  const int page = m_page;
  connect(reply, &QNetworkReply::downloadProgress, reply, [reply](qint64 received, qint64) {
    // Aborting ends in finished() with an error, and the handler below then drops the picture.
    if (received > kMaxImageBytes) reply->abort();
  });
  connect(reply, &QNetworkReply::finished, this, [this, reply, page, address] {
    reply->deleteLater();
    // A picture that arrives after its page was left has an older page number and is dropped.
    if (page != m_page || reply->error() != QNetworkReply::NoError || m_html.isEmpty()) return;
    const QByteArray data = reply->readAll();
    if (data.isEmpty() || data.size() > kMaxImageBytes) return;
    m_images.insert(address, data);
    // Laid out again with the picture, where the reader was.
    const int at = verticalScrollBar()->value();
    // Sets the kept source directly and not through Show, so history and page number stay and the
    // other pictures under way remain valid.
    setHtml(m_html);
    document()->setDocumentMargin(12);
    verticalScrollBar()->setValue(at);
  });
}
