#pragma once
// Password checks through PAM for the server's logon request. Only a process running as root
// can check the password of another account (pam_unix reads the shadow file); any other
// process can check just its own account's, through the setuid helper of pam_unix.
#include <QByteArray>
#include <QString>

enum class PamCheck {
  kGranted,
  kRefused,       // wrong password, locked, expired or unknown account (not told apart)
  kNotPossible,   // this process may not check that account (not root)
};

// Checks name/password with the PAM service (authentication and account management). The
// password bytes are wiped before the function returns, whatever the result.
PamCheck PamCheckPassword(const QString& service, const QString& user, QByteArray* password);

// Overwrites the bytes so that the optimiser cannot drop the store.
void WipeBytes(QByteArray* bytes);

// Zeroes 64 KiB of the calling thread's stack below the caller's frame: the functions it called
// while it handled a password (copies, the dynamic linker, PAM) may have left the password there
// in registers they saved.
void WipeStackBelow();
