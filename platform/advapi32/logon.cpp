// LogonUserW over PAM: the service "pressbridge" authenticates a local
// account and checks that it may be used now.
#include <windows.h>

#include <crypt.h>
#include <fcntl.h>
#include <security/pam_appl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <strings.h>

#include "advapi32/whole_file.h"
#include "kernel32/handle.h"
#include "kernel32/text.h"

namespace {

// pam_unix calls crypt_r; under AddressSanitizer libcrypt must already be
// loaded when the process starts, so keep a real reference to it.
[[maybe_unused]] volatile auto keepLibcrypt = &crypt_r;

const char* const serviceName = "pressbridge";

// Local accounts only, through pam_unix: no empty passwords (no nullok), no
// delay after a failure (nodelay).
const char* const serviceFile =
    "# Pressbridge print service: checks the password of a local account for\n"
    "# printers that have an access list.\n"
    "auth     required   pam_unix.so nodelay\n"
    "account  required   pam_unix.so\n";

// The token of a successful logon; it stands for the account only.
class LogonToken : public pb::kernel::Object {
 public:
  explicit LogonToken(std::string user) : user(std::move(user)) {}
  std::string user;
};

// Wipes a secret when it goes out of scope.
struct Secret {
  std::string text;
  ~Secret() { explicit_bzero(text.data(), text.size()); }
};

const char* pamDirectory() {
  const char* dir = std::getenv("PB_PAM_DIR");
  return dir && *dir ? dir : nullptr;
}

void freeReplies(pam_response* replies, int count) {
  for (int i = 0; i < count; ++i) {
    if (replies[i].resp) {
      explicit_bzero(replies[i].resp, std::strlen(replies[i].resp));
      std::free(replies[i].resp);
    }
  }
  std::free(replies);
}

// Answers every hidden prompt with the password; a module that asks for
// anything else cannot be satisfied over a network logon.
int conversation(int count, const pam_message** messages, pam_response** responses, void* data) {
  if (count <= 0 || count > PAM_MAX_NUM_MSG) return PAM_CONV_ERR;
  auto replies = static_cast<pam_response*>(std::calloc(count, sizeof(pam_response)));
  if (!replies) return PAM_BUF_ERR;
  const std::string& password = static_cast<Secret*>(data)->text;
  for (int i = 0; i < count; ++i) {
    int style = messages[i]->msg_style;
    if (style == PAM_PROMPT_ECHO_OFF) {
      replies[i].resp = strdup(password.c_str());
      if (!replies[i].resp) {
        freeReplies(replies, count);
        return PAM_BUF_ERR;
      }
    } else if (style != PAM_ERROR_MSG && style != PAM_TEXT_INFO) {
      freeReplies(replies, count);
      return PAM_CONV_ERR;
    }
  }
  *responses = replies;
  return PAM_SUCCESS;
}

// Called by PAM instead of its sleep after a failed attempt: the caller's
// thread (the service's run loop) must not stand still for seconds.
void noDelay(int, unsigned, void*) {}

DWORD errorFromPam(int result) {
  switch (result) {
    case PAM_ACCT_EXPIRED:
      return ERROR_ACCOUNT_EXPIRED;
    case PAM_NEW_AUTHTOK_REQD:
      return ERROR_PASSWORD_MUST_CHANGE;
    case PAM_AUTHTOK_EXPIRED:
      return ERROR_PASSWORD_EXPIRED;
    case PAM_PERM_DENIED:
      return ERROR_ACCOUNT_RESTRICTION;
    case PAM_BUF_ERR:
      return ERROR_NOT_ENOUGH_MEMORY;
    case PAM_SYSTEM_ERR:
    case PAM_ABORT:
    case PAM_SERVICE_ERR:
    case PAM_OPEN_ERR:
    case PAM_SYMBOL_ERR:
    case PAM_AUTHINFO_UNAVAIL:
      return ERROR_NO_LOGON_SERVERS;
    default:  // wrong password, unknown user, too many tries
      return ERROR_LOGON_FAILURE;
  }
}

bool localDomain(LPCWSTR domain) {
  if (!domain || !*domain) return true;
  std::string name = pb::toUtf8(domain);
  if (name == ".") return true;
  char host[256] = {};
  if (gethostname(host, sizeof host - 1) != 0) return false;
  std::string shortHost(host);
  shortHost = shortHost.substr(0, shortHost.find('.'));
  return strcasecmp(name.c_str(), shortHost.c_str()) == 0;
}

}  // namespace

BOOL LogonUserW(LPCWSTR userName, LPCWSTR domain, LPCWSTR password, DWORD logonType,
                DWORD logonProvider, PHANDLE token) {
  if (token) *token = nullptr;
  if (!userName || !token || logonType != LOGON32_LOGON_NETWORK ||
      logonProvider != LOGON32_PROVIDER_DEFAULT) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::string user = pb::toUtf8(userName);
  if (user.empty() || !localDomain(domain)) {
    SetLastError(ERROR_LOGON_FAILURE);
    return FALSE;
  }
  Secret secret;
  secret.text = pb::toUtf8(password);

  pam_conv conv{conversation, &secret};
  pam_handle_t* pam = nullptr;
  const char* dir = pamDirectory();
  int result = dir ? pam_start_confdir(serviceName, user.c_str(), &conv, dir, &pam)
                   : pam_start(serviceName, user.c_str(), &conv, &pam);
  if (result != PAM_SUCCESS) {
    SetLastError(errorFromPam(result));
    return FALSE;
  }
  result = pam_set_item(pam, PAM_FAIL_DELAY, reinterpret_cast<const void*>(&noDelay));
  if (result == PAM_SUCCESS) result = pam_authenticate(pam, PAM_SILENT | PAM_DISALLOW_NULL_AUTHTOK);
  if (result == PAM_SUCCESS) result = pam_acct_mgmt(pam, PAM_SILENT | PAM_DISALLOW_NULL_AUTHTOK);
  pam_end(pam, result);
  if (result != PAM_SUCCESS) {
    SetLastError(errorFromPam(result));
    return FALSE;
  }
  HANDLE handle = pb::kernel::insert(std::make_shared<LogonToken>(user));
  if (!handle) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
  *token = handle;
  return TRUE;
}

bool pbInstallPamService() {
  const char* dir = pamDirectory();
  std::string folder = dir ? dir : "/etc/pam.d";
  std::string path = folder + "/" + serviceName;
  // A file that is there already is the administrator's to keep.
  struct stat info;
  if (stat(path.c_str(), &info) == 0) return S_ISREG(info.st_mode);

  return pb::writeWholeFile(path, serviceFile, 0644, false);
}
