#include "server/PamLogon.h"

#include "core/CProgramSecurity.h"

#include <security/pam_appl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace {

struct Credentials {
  const char* user;
  const char* password;
};

// Answers PAM's prompts: the password for a hidden prompt, the user name for a visible one;
// messages are ignored. PAM frees what is returned, so the copies are malloc'd.
int Converse(int count, const pam_message** messages, pam_response** responses, void* data) {
  if (count <= 0 || count > PAM_MAX_NUM_MSG) return PAM_CONV_ERR;
  const auto* cred = static_cast<const Credentials*>(data);
  auto* out = static_cast<pam_response*>(std::calloc(size_t(count), sizeof(pam_response)));
  if (!out) return PAM_BUF_ERR;
  for (int i = 0; i < count; ++i) {
    const char* answer = nullptr;
    switch (messages[i]->msg_style) {
      case PAM_PROMPT_ECHO_OFF: answer = cred->password; break;
      case PAM_PROMPT_ECHO_ON: answer = cred->user; break;
      default: break;
    }
    if (answer && !(out[i].resp = ::strdup(answer))) {
      for (int j = 0; j < i; ++j) {
        if (out[j].resp) {
          ::explicit_bzero(out[j].resp, std::strlen(out[j].resp));
          std::free(out[j].resp);
        }
      }
      std::free(out);
      return PAM_BUF_ERR;
    }
  }
  *responses = out;
  return PAM_SUCCESS;
}

}  // namespace

void WipeBytes(QByteArray* bytes) {
  if (bytes && !bytes->isEmpty()) ::explicit_bzero(bytes->data(), size_t(bytes->size()));
  if (bytes) bytes->clear();
}

__attribute__((noinline)) void WipeStackBelow() {
  char area[65536];
  ::explicit_bzero(area, sizeof area);
  // The C library's copy routines keep the last bytes they moved in vector registers, which the
  // dynamic linker saves on the stack at a later first call into a library. One copy of 256 zero
  // bytes through the same routine overwrites every register such a copy uses.
  void* (*volatile copy)(void*, const void*, size_t) = &std::memcpy;
  copy(area, area + 256, 256);
  asm volatile("" : : "r"(area) : "memory");
}

PamCheck PamCheckPassword(const QString& service, const QString& user, QByteArray* password) {
  struct Wipe {
    QByteArray* p;
    ~Wipe() { WipeBytes(p); }
  } wipe{password};

  // Whether the account exists is not told: an unknown name goes through PAM like a known one
  // (pam_unix takes the same time and gives the same refusal), and a server that is not root
  // answers "not possible" for every name but its own without looking it up.
  if (::geteuid() != 0 && user != CProgramSecurity::Account(::geteuid()).name) return PamCheck::kNotPossible;
  const QByteArray name = user.toLocal8Bit();
  if (name.isEmpty() || name.contains('\0')) return PamCheck::kRefused;
  // A QByteArray's bytes are always followed by a zero: a C string for the conversation without
  // a reallocation that would leave a copy of the password in freed memory.
  Credentials cred{name.constData(), password->constData()};
  pam_conv conv{&Converse, &cred};
  pam_handle_t* handle = nullptr;
  const QByteArray svc = service.toLocal8Bit();
  if (::pam_start(svc.constData(), name.constData(), &conv, &handle) != PAM_SUCCESS) return PamCheck::kRefused;
  int rc = ::pam_authenticate(handle, PAM_SILENT | PAM_DISALLOW_NULL_AUTHTOK);
  if (rc == PAM_SUCCESS) rc = ::pam_acct_mgmt(handle, PAM_SILENT | PAM_DISALLOW_NULL_AUTHTOK);
  ::pam_end(handle, rc);
  if (rc != PAM_SUCCESS) return PamCheck::kRefused;
  return CProgramSecurity::Account(user).valid ? PamCheck::kGranted : PamCheck::kRefused;
}
