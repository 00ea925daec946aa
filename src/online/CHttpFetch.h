#pragma once
// One HTTP(S) GET of the online services, run by the event loop of the GUI thread without
// blocking it: the body goes to memory or, streamed as it comes, to a file, never beyond a
// byte limit, with its SHA-256 computed on the way. A body shorter than its Content-Length
// fails; a body without a Content-Length ends with the connection. Abort ends it at once.
#include <QByteArray>
#include <QCryptographicHash>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>

#include "platform/SafeFiles.h"

class QNetworkAccessManager;
#include <QNetworkReply>

class CHttpFetch : public QObject {
  Q_OBJECT

 public:
  enum class Result { kRunning, kDone, kFailed, kTooLarge, kAborted };

  explicit CHttpFetch(QNetworkAccessManager* net, QObject* parent = nullptr);
  ~CHttpFetch() override;

  // Starts the GET. With a file the body goes there (created or emptied, mode 0600, never
  // through a link); without one it is kept in memory. `limit`: the largest body accepted.
  // A failure to start (no web address, the file cannot be opened) finishes at once, queued.
  void Start(const QUrl& url, qint64 limit, const QString& file = QString());
  // HEAD: only the Content-Length (-1 when none or on failure) is wanted.
  void StartHead(const QUrl& url);
  void Abort();

  Result GetResult() const { return m_result; }
  bool Running() const { return m_result == Result::kRunning; }
  QUrl Address() const { return m_url; }
  const QByteArray& Body() const { return m_body; }
  qint64 Received() const { return m_received; }
  qint64 ContentLength() const { return m_length; }  // -1: not sent
  QByteArray Sha256() const { return m_sha; }        // raw 32 bytes once done
  QString ErrorText() const { return m_error; }

 Q_SIGNALS:
  // Bytes so far and the announced total (-1 when the server sent none).
  void Progress(qint64 received, qint64 total);
  void Finished();

 private:
  void OnMetaData();
  void OnReadyRead();
  void OnFinished();
  void Finish(Result result, const QString& error = QString());
  bool Store(const QByteArray& piece);

  QNetworkAccessManager* m_net;
  QPointer<QNetworkReply> m_reply;
  QUrl m_url;
  qint64 m_limit = 0;
  qint64 m_received = 0;
  qint64 m_length = -1;
  bool m_toFile = false;
  k7::CFd m_file;
  QByteArray m_body;
  QCryptographicHash m_hash{QCryptographicHash::Sha256};
  QByteArray m_sha;
  Result m_result = Result::kRunning;
  QString m_error;
};
