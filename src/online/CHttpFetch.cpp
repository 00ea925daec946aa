/*
 * Takes one network request from its start to a single end result. Start or StartHead launches it,
 * OnMetaData and OnReadyRead check sizes while data comes in, Store hashes and keeps the pieces,
 * and OnFinished judges the completed reply. Each end that is reported goes through Finish, which
 * acts only while m_result is kRunning, so Finished is emitted once. Nothing sets m_result back to
 * running: an object serves one transfer.
 */
#include "online/CHttpFetch.h"

#include "online/OnlineSite.h"

#include <QLoggingCategory>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

Q_LOGGING_CATEGORY(lcFetch, "online.fetch")

CHttpFetch::CHttpFetch(QNetworkAccessManager* net, QObject* parent) : QObject(parent), m_net(net) {}

CHttpFetch::~CHttpFetch() {
  // Disconnected first, because abort() emits finished() at once and would call OnFinished on an
  // object being destroyed.
  if (m_reply) {
    m_reply->disconnect(this);
    m_reply->abort();
    m_reply->deleteLater();
  }
}

void CHttpFetch::Start(const QUrl& url, qint64 limit, const QString& file) {
  m_url = url;
  m_limit = limit;
  m_toFile = !file.isEmpty();
  if (!IsWebAddress(url)) {
    QTimer::singleShot(0, this, [this] { Finish(Result::kFailed, QStringLiteral("not a web address")); });
    return;
  }
  if (m_toFile) {
    m_file = k7::OpenFileNoFollow(file, O_WRONLY | O_CREAT | O_TRUNC, 0600, true);
    if (!m_file.Valid()) {
      // Copied now, since errno can hold another value by the time the queued lambda runs.
      const QString why = QString::fromLocal8Bit(std::strerror(errno));
      QTimer::singleShot(0, this, [this, why] { Finish(Result::kFailed, why); });
      return;
    }
  }
  QNetworkRequest request(url);
  request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
  request.setMaximumRedirectsAllowed(5);
  m_reply = m_net->get(request);
  connect(m_reply, &QNetworkReply::metaDataChanged, this, &CHttpFetch::OnMetaData);
  connect(m_reply, &QNetworkReply::readyRead, this, &CHttpFetch::OnReadyRead);
  connect(m_reply, &QNetworkReply::finished, this, &CHttpFetch::OnFinished);
}

void CHttpFetch::StartHead(const QUrl& url) {
  m_url = url;
  m_limit = 0;
  if (!IsWebAddress(url)) {
    QTimer::singleShot(0, this, [this] { Finish(Result::kFailed, QStringLiteral("not a web address")); });
    return;
  }
  QNetworkRequest request(url);
  request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
  m_reply = m_net->head(request);
  connect(m_reply, &QNetworkReply::metaDataChanged, this, &CHttpFetch::OnMetaData);
  connect(m_reply, &QNetworkReply::finished, this, &CHttpFetch::OnFinished);
}

void CHttpFetch::Abort() {
  if (!Running()) return;
  Finish(Result::kAborted, QStringLiteral("aborted"));
}

void CHttpFetch::OnMetaData() {
  if (!m_reply || !Running()) return;
  const QVariant length = m_reply->header(QNetworkRequest::ContentLengthHeader);
  m_length = length.isValid() ? length.toLongLong() : -1;
  const int status = m_reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
  // The length of a redirect answer belongs to that answer, not to the file, so it must not trip
  // the limit. The next answer's headers overwrite m_length.
  const bool redirect = status >= 300 && status < 400;
  // A size announced beyond the limit ends the GET before its body comes.
  if (!redirect && m_limit > 0 && m_length > m_limit) Finish(Result::kTooLarge);
}

void CHttpFetch::OnReadyRead() {
  if (!m_reply || !Running()) return;
  const QByteArray piece = m_reply->readAll();
  if (piece.isEmpty()) return;
  // Checked before storing, so the excess is never kept: with a limit of 1000 and 900 received, a
  // piece of 150 ends the transfer, while one of 100 still fits.
  if (m_received + piece.size() > m_limit) {
    Finish(Result::kTooLarge);
    return;
  }
  if (!Store(piece)) return;
  m_received += piece.size();
  Q_EMIT Progress(m_received, m_length);
}

bool CHttpFetch::Store(const QByteArray& piece) {
  m_hash.addData(piece);
  if (!m_toFile) {
    m_body += piece;
    return true;
  }
  const char* p = piece.constData();
  qint64 left = piece.size();
  while (left > 0) {
    // write() may take only part of the piece: if 1000 of 4096 bytes go out, the loop goes on with
    // the other 3096. EINTR means nothing was written and the call is repeated.
    const ssize_t n = ::write(m_file.Get(), p, size_t(left));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      Finish(Result::kFailed, QString::fromLocal8Bit(std::strerror(n < 0 ? errno : ENOSPC)));
      return false;
    }
    p += n;
    left -= n;
  }
  return true;
}

void CHttpFetch::OnFinished() {
  if (!m_reply || !Running()) return;
  // Bytes still buffered are fetched before the count is compared with m_length. That call may
  // itself end the transfer, hence the second Running() test. HEAD skips it, as its limit is 0.
  if (m_reply->operation() != QNetworkAccessManager::HeadOperation) OnReadyRead();
  if (!Running()) return;
  const int status = m_reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
  if (m_reply->error() != QNetworkReply::NoError) {
    Finish(Result::kFailed, m_reply->errorString());
  } else if (status != 200) {
    Finish(Result::kFailed, QStringLiteral("HTTP %1").arg(status));
  } else if (m_reply->operation() != QNetworkAccessManager::HeadOperation && m_length >= 0 &&
             m_received != m_length) {
    Finish(Result::kFailed, QStringLiteral("%1 of %2 bytes received").arg(m_received).arg(m_length));
  } else if (m_toFile && ::fsync(m_file.Get()) != 0) {
    Finish(Result::kFailed, QString::fromLocal8Bit(std::strerror(errno)));
  } else {
    Finish(Result::kDone);
  }
}

void CHttpFetch::Finish(Result result, const QString& error) {
  if (!Running()) return;
  // Set before anything else: from here on Running() is false and a nested call returns at once.
  m_result = result;
  m_error = error;
  if (result == Result::kTooLarge && m_error.isEmpty()) m_error = QStringLiteral("larger than %1 bytes").arg(m_limit);
  if (result == Result::kDone) m_sha = m_hash.result();
  if (m_reply) {
    m_reply->disconnect(this);
    m_reply->abort();
    // Deleted later because Finish often runs inside a signal of this very reply.
    m_reply->deleteLater();
    m_reply = nullptr;
  }
  // The descriptor is given up before Finished, whose receiver may rename or remove the file.
  m_file = k7::CFd();
  if (result != Result::kDone) qCInfo(lcFetch).noquote() << m_url.toString() << "failed:" << m_error;
  Q_EMIT Finished();
}
