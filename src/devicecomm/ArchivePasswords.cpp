#include "devicecomm/ArchivePasswords.h"

namespace {

// Settings section and keys that may override the defaults below.
[[maybe_unused]] constexpr char kSection[] = "Archives";
[[maybe_unused]] constexpr char kBackupKey[] = "BackupPassword";
[[maybe_unused]] constexpr char kCacheKey[] = "CachePassword";

// Defaults: 26 and 24 printable ASCII characters.
constexpr char kDefaultBackupPassword[] = "M.O.R.E be up Z4k Granular";
constexpr char kDefaultCachePassword[] = "qR7#vL2!mZ9@tW4$kP8%hN3&";
static_assert(sizeof kDefaultBackupPassword - 1 == 26);
static_assert(sizeof kDefaultCachePassword - 1 == 24);

QByteArray Setting(const char* /*key*/, const char* fallback) {
  // The settings store is read here once it exists; until then the defaults apply.
  return QByteArray(fallback);
}

}  // namespace

QByteArray BackupArchivePassword() { return Setting(kBackupKey, kDefaultBackupPassword); }

QByteArray ParamCachePassword() { return Setting(kCacheKey, kDefaultCachePassword); }
