/*
 * Turns downloaded protocol texts into checked values and builds file names and addresses from
 * them. Each parser returns nullopt for a malformed body. UpdateBaseFromBody strips trailing
 * slashes because UpdateFileAddress puts its own slash before the name.
 */
#include "online/UpdateCheck.h"

#include "online/OnlineSite.h"

#include <QRegularExpression>

#include <cctype>

namespace {

bool HasControlOrBlank(const QByteArray& text) {
  // Without the cast, bytes from 0x80 up would be negative where char is signed and count as
  // control characters.
  for (const char c : text)
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7F) return true;
  return false;
}

}  // namespace

std::optional<QUrl> UpdateBaseFromBody(const QByteArray& body) {
  const QByteArray text = body.trimmed();
  const QByteArray lower = text.toLower();
  if (!lower.startsWith("http://") && !lower.startsWith("https://")) return std::nullopt;
  if (HasControlOrBlank(text)) return std::nullopt;
  QUrl url(QString::fromLatin1(text), QUrl::StrictMode);
  if (!IsWebAddress(url) || !url.query().isEmpty() || !url.fragment().isEmpty()) return std::nullopt;
  QString path = url.path();
  while (path.endsWith(u'/')) path.chop(1);
  url.setPath(path);
  return url;
}

std::optional<QString> OfferedVersionFromBody(const QByteArray& body) {
  static const QRegularExpression version(QStringLiteral("\\A[0-9]\\.[0-9]\\.[0-9]\\.[0-9]\\z"));
  const QByteArray text = body.trimmed();
  if (text.size() != 7) return std::nullopt;
  const QString s = QString::fromLatin1(text);
  if (!version.match(s).hasMatch()) return std::nullopt;
  return s;
}

bool IsNewerVersion(const QString& offered, const QString& own) {
  return !offered.isEmpty() && own.compare(offered, Qt::CaseInsensitive) < 0;
}

std::optional<QByteArray> Sha256FromBody(const QByteArray& body) {
  // An empty body yields one empty word, which the length test refuses.
  const QList<QByteArray> words = body.simplified().split(' ');
  if (words.isEmpty() || words.first().size() != 64) return std::nullopt;
  // fromHex skips invalid characters, which would silently give fewer than 32 bytes.
  for (const char c : words.first())
    if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
  return QByteArray::fromHex(words.first());
}

QString UpdateFileName(const QString& version) {
  return QStringLiteral("Setup ") + version + QStringLiteral(".exe");
}

QUrl UpdateFileAddress(const QUrl& base, const char* name) {
  QUrl url = base;
  url.setPath(base.path() + u'/' + QString::fromLatin1(name));
  return url;
}
