/*
 * Builds the addresses of the online services, their network access and the private cache folder
 * for downloads. MakerSiteAddress takes the configured site if IsWebAddress accepts it, else the
 * built-in default; the update and repair-shop addresses append their paths to its result. No
 * state is kept here between calls.
 */
#include "online/OnlineSite.h"

#include "core/CProgramSecurity.h"
#include "platform/SafeFiles.h"

#include <QDir>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkProxyFactory>
#include <QNetworkRequest>

#include <sys/stat.h>

namespace {

const char* const kDefaultSite = "https://www.torvane.example";

// The proxy of each request from the system's settings, asked anew every time so that a
// changed environment takes effect without a restart.
class CSystemProxyFactory : public QNetworkProxyFactory {
 public:
  QList<QNetworkProxy> queryProxy(const QNetworkProxyQuery& query) override {
    return QNetworkProxyFactory::systemProxyForQuery(query);
  }
};

}  // namespace

QString MakerSiteAddress() {
  const QString configured = ComputerSetting(QStringLiteral("Online"), QStringLiteral("Site")).trimmed();
  if (!configured.isEmpty()) {
    const QUrl url(configured, QUrl::StrictMode);
    // A query or fragment would swallow the path that callers append as plain text, so such a
    // setting falls back to the default.
    if (IsWebAddress(url) && url.query().isEmpty() && url.fragment().isEmpty()) {
      QString text = url.toString(QUrl::FullyEncoded);
      while (text.endsWith(u'/')) text.chop(1);
      return text;
    }
  }
  return QString::fromLatin1(kDefaultSite);
}

QString UpdateSiteBase() { return MakerSiteAddress() + QStringLiteral("/k7tool"); }

QString RepairShopAddress() {
  return MakerSiteAddress() + QStringLiteral("/9F1D3C27-5E0A-4b19-A6D2-71E84C05F3B6");
}

bool IsWebAddress(const QUrl& url) {
  if (!url.isValid() || url.isRelative() || url.host().isEmpty()) return false;
  const QString scheme = url.scheme().toLower();
  return scheme == u"http" || scheme == u"https";
}

QNetworkAccessManager* CreateOnlineNetworkAccess(QObject* parent) {
  auto* net = new QNetworkAccessManager(parent);
  net->setProxyFactory(new CSystemProxyFactory);  // the manager owns the factory
  net->setRedirectPolicy(QNetworkRequest::NoLessSafeRedirectPolicy);
  return net;
}

QString UserCacheFolder() {
  QString base = qEnvironmentVariable("XDG_CACHE_HOME");
  // A relative value is ignored, as the XDG rules ask; it would depend on the working directory.
  if (base.isEmpty() || !QDir::isAbsolutePath(base)) {
    const QString home = QDir::homePath();
    if (home.isEmpty()) return {};
    base = home + QStringLiteral("/.cache");
  }
  const QString folder = QDir(base).filePath(QStringLiteral("k7tool"));
  // mkpath also succeeds for an existing folder, so its mode is set to 0700 again before the check
  // below.
  if (!QDir().mkpath(folder)) return {};
  ::chmod(QFile::encodeName(folder).constData(), 0700);
  // Downloads that get started must lie in a folder nobody else can change.
  if (!k7::OpenPrivateFolder(folder).Valid()) return {};
  return folder;
}
