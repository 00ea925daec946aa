#include "devicecomm/ArchivePasswords.h"

#include "core/CK7ToolApp.h"

namespace {

// Settings that may replace the defaults; missing or empty values give the defaults.
constexpr char kSection[] = "Archives";
constexpr char kBackupKey[] = "BackupPassword";
constexpr char kCacheKey[] = "CachePassword";

// Defaults: 26 and 24 printable ASCII characters.
constexpr char kDefaultBackupPassword[] = "M.O.R.E be up Z4k Granular";
constexpr char kDefaultCachePassword[] = "qR7#vL2!mZ9@tW4$kP8%hN3&";
static_assert(sizeof kDefaultBackupPassword - 1 == 26);
static_assert(sizeof kDefaultCachePassword - 1 == 24);

QByteArray Setting(const char* key, const char* fallback) {
  // The archives' traditional encryption works on 8-bit text; the values are printable ASCII.
  return K7App()
      ->GetProfileString(QLatin1String(kSection), QLatin1String(key), QLatin1String(fallback))
      .toLatin1();
}

}  // namespace

QByteArray BackupArchivePassword() { return Setting(kBackupKey, kDefaultBackupPassword); }

QByteArray ParamCachePassword() { return Setting(kCacheKey, kDefaultCachePassword); }
