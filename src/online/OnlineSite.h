#pragma once
// Where the online services go: the maker's web site, its update folder and its repair-shop
// page, the network access they share, and the user's cache folder for downloads.
//
// The site is a computer-wide setting ("Online"/"Site" of the installer's k7tool.conf, read
// only while root alone may change it) with a built-in default: the address decides which
// program the update check downloads and starts with administrator rights, so a user's own
// settings file cannot name it.
#include <QString>
#include <QUrl>

class QNetworkAccessManager;
class QObject;

// "https://www.torvane.example", or the computer-wide setting when that is an http(s) address.
QString MakerSiteAddress();
// The fixed base of the update check: the site followed by "/k7tool".
QString UpdateSiteBase();
// The repair-shop page: the site followed by "/9F1D3C27-5E0A-4b19-A6D2-71E84C05F3B6".
QString RepairShopAddress();

// True for an absolute http or https address with a host: the only addresses that the update
// check and the browser load (no local files, no other schemes).
bool IsWebAddress(const QUrl& url);

// A network access object for the online services: the system's proxy settings (the proxy
// variables of the environment), redirects followed only when they stay as safe (https never
// goes to http).
QNetworkAccessManager* CreateOnlineNetworkAccess(QObject* parent);

// The user's cache folder of K7Tool ($XDG_CACHE_HOME/k7tool, else ~/.cache/k7tool), created
// with mode 0700 when missing; "" when it cannot be had.
QString UserCacheFolder();
