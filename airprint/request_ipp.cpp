// IPP operation dispatch: the checks every request passes, the access list,
// and the operations that read printers and jobs.
#include "airprint/request.h"

#include <windows.h>
#include <securitybaseapi.h>
#include <strings.h>
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <unistd.h>
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <new>
#include "airprint/job.h"
#include "airprint/logon_throttle.h"
#include "airprint/manager.h"
#include "airprint/spooler/spooler_win32.h"
#include "core/deadline.h"
#include "core/log.h"
#include "core/utility.h"
#include "data/database.h"
#include "data/job.h"
#include "data/printer.h"
#include "service/reactor.h"
#include "service/reactor_dispatch.h"

namespace pressbridge {
namespace airprint {

namespace {

// The values IPP status codes take on the wire. checkMessage also uses statusOK as its "go on"
// result; whatever else it returns becomes the status of the answer.
constexpr int statusOK = 0x0000;
constexpr int statusBadRequest = 0x0400;
constexpr int statusForbidden = 0x0401;
constexpr int statusNotAuthenticated = 0x0402;
constexpr int statusNotPossible = 0x0404;
constexpr int statusNotFound = 0x0406;
constexpr int statusAttributesOrValuesNotSupported = 0x040B;
constexpr int statusInternalError = 0x0500;
constexpr int statusOperationNotSupported = 0x0501;
constexpr int statusServiceUnavailable = 0x0502;
constexpr int statusVersionNotSupported = 0x0503;

// The operations runOperation knows. A new one needs its constant here and a case there, or it
// falls to the default and is answered as not supported.
constexpr int operationPrintJob = 0x0002;
constexpr int operationValidateJob = 0x0004;
constexpr int operationCancelJob = 0x0008;
constexpr int operationGetJobAttributes = 0x0009;
constexpr int operationGetJobs = 0x000A;
constexpr int operationGetPrinterAttributes = 0x000B;

// These tables are only names to ask for, not a promise that a printer has them. Get-Jobs and
// Get-Printer-Attributes expand "job-template" to this same list, so it mixes names that belong to
// a job (copies) with those that belong to a printer (copies-default, copies-supported).
const char* const jobTemplate[] = {
    "auth-info", "copies", "copies-default", "copies-supported", "finishings", "finishings-default",
    "finishings-supported", "job-hold-until", "job-hold-until-default", "job-hold-until-supported", "job-priority",
    "job-priority-default", "job-priority-supported", "job-sheets", "job-sheets-default", "job-sheets-supported",
    "media", "media-col", "media-col-default", "media-col-supported", "media-default", "media-source-supported",
    "media-supported", "media-type-supported", "multiple-document-handling", "multiple-document-handling-default",
    "multiple-document-handling-supported", "number-up", "number-up-default", "number-up-supported",
    "orientation-requested", "orientation-requested-default", "orientation-requested-supported", "page-ranges",
    "page-ranges-supported", "printer-resolution", "printer-resolution-default", "printer-resolution-supported",
    "print-color-mode", "print-color-mode-default", "print-color-mode-supported", "print-quality",
    "print-quality-default", "print-quality-supported", "sides", "sides-default",
    "sides-supported"};

const char* const jobDescription[] = {
    "date-time-at-completed", "date-time-at-creation", "date-time-at-processing", "job-detailed-status-message",
    "job-document-access-errors", "job-id", "job-impressions", "job-impressions-completed", "job-k-octets",
    "job-k-octets-processed", "job-media-sheets", "job-media-sheets-completed", "job-message-from-operator",
    "job-more-info", "job-name", "job-originating-user-name", "job-printer-up-time", "job-printer-uri", "job-state",
    "job-state-message", "job-state-reasons", "job-uri", "number-of-documents", "number-of-intervening-jobs",
    "output-device-assigned", "time-at-completed", "time-at-creation", "time-at-processing"};

const char* const printerDescription[] = {
    "auth-info-required", "charset-configured", "charset-supported", "color-supported", "compression-supported",
    "document-format-default", "document-format-supported", "generated-natural-language-supported",
    "ipp-versions-supported", "job-impressions-supported", "job-k-octets-supported", "job-media-sheets-supported",
    "multiple-document-jobs-supported", "multiple-operation-time-out", "natural-language-configured",
    "notify-attributes-supported", "notify-lease-duration-default", "notify-lease-duration-supported",
    "notify-max-events-supported", "notify-events-default", "notify-events-supported",
    "notify-pull-method-supported", "notify-schemes-supported", "operations-supported", "pages-per-minute",
    "pages-per-minute-color", "pdl-override-supported", "printer-alert", "printer-alert-description",
    "printer-current-time", "printer-driver-installer", "printer-info", "printer-is-accepting-jobs",
    "printer-location", "printer-make-and-model", "printer-message-from-operator", "printer-more-info",
    "printer-more-info-manufacturer", "printer-name", "printer-state", "printer-state-message",
    "printer-state-reasons", "printer-up-time", "printer-uri-supported", "queued-job-count",
    "reference-uri-schemes-supported", "uri-authentication-supported", "uri-security-supported"};

// Each of these names also stands in jobTemplate or printerDescription. A request for several
// groups can therefore put the same name into the array twice.
const char* const printerDefaults[] = {
    "copies-default", "document-format-default", "finishings-default", "job-hold-until-default",
    "job-priority-default", "job-sheets-default", "media-default", "media-col-default", "number-up-default",
    "orientation-requested-default", "sides-default"};

const char* const subscriptionTemplate[] = {
    "notify-attributes", "notify-charset", "notify-events", "notify-lease-duration", "notify-natural-language",
    "notify-pull-method", "notify-recipient-uri", "notify-time-interval", "notify-user-data"};

// A keyword that stands for a whole list in requested-attributes. It points into the static tables
// above and owns nothing, so the names outlive any array built from them.
struct attributeGroup {
  const char* name;
  const char* const* names;
  size_t count;
};

// Takes the length from the array's type, so the count follows the table when names are added or
// removed.
template <size_t N>
constexpr attributeGroup group(const char* name, const char* const (&names)[N]) {
  return {name, names, N};
}

const attributeGroup attributeGroups[] = {
    group("job-template", jobTemplate),
    group("job-description", jobDescription),
    group("printer-description", printerDescription),
    group("printer-defaults", printerDefaults),
    group("subscription-template", subscriptionTemplate),
};

// The job attributes every job answer carries, whatever was requested.
const char* const jobAnswer[] = {"job-id", "job-state", "job-state-reasons", "job-uri"};
// What Get-Jobs lists of each job unless asked for more.
const char* const jobListing[] = {"job-id", "job-uri"};

// Compares the text, not the pointers: a name from a static table and the same name from a message
// must count as equal. The third parameter is the array's user data, which cupsArrayNew is given
// as null.
int compareNames(void* a, void* b, void*) {
  return std::strcmp(static_cast<const char*>(a), static_cast<const char*>(b));
}

// Builds a sorted array that borrows the strings, since no copy callback is given; the caller
// deletes the array but never the names. The cast only satisfies the void* parameter. Null means
// there was no memory, and callers must tell that apart from "no filter".
cups_array_t* namesArray(const char* const* names, size_t count) {
  cups_array_t* array = cupsArrayNew(compareNames, nullptr);
  if (array == nullptr) return nullptr;
  for (size_t i = 0; i < count; ++i) cupsArrayAdd(array, const_cast<char*>(names[i]));
  return array;
}

// Both ends are included. The ranges work because the job states are numbered in order: pending 3,
// held 4, processing 5, stopped 6, canceled 7, aborted 8, completed 9. So "not-completed" is 3 to
// 6 and "completed" is 7 to 9, each a single comparison pair in getJobs' query.
struct stateRange {
  const char* keyword;
  int first;
  int last;
};

// The which-jobs values the printers advertise, as job-state ranges.
const stateRange whichJobs[] = {
    {"not-completed", IPP_JSTATE_PENDING, IPP_JSTATE_STOPPED},
    {"completed", IPP_JSTATE_CANCELED, IPP_JSTATE_COMPLETED},
    {"all", IPP_JSTATE_PENDING, IPP_JSTATE_COMPLETED},
    {"pending", IPP_JSTATE_PENDING, IPP_JSTATE_PENDING},
    {"pending-held", IPP_JSTATE_HELD, IPP_JSTATE_HELD},
    {"processing", IPP_JSTATE_PROCESSING, IPP_JSTATE_PROCESSING},
    {"processing-stopped", IPP_JSTATE_STOPPED, IPP_JSTATE_STOPPED},
    {"canceled", IPP_JSTATE_CANCELED, IPP_JSTATE_CANCELED},
    {"aborted", IPP_JSTATE_ABORTED, IPP_JSTATE_ABORTED},
};

// A host a client may name this computer by: its name (with ".local"),
// "localhost", or an address it has (any loopback address included).
bool isOwnHost(std::string host, const std::string& printerURI) {
  // An IPv6 address in a URI is written in brackets, which inet_pton does not accept: "[::1]"
  // becomes "::1".
  if (host.size() > 1 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  // Without a zone find_first_of gives npos and the whole host is kept; "fe80::1%eth0" becomes
  // "fe80::1".
  host = host.substr(0, host.find_first_of("%+"));  // an IPv6 zone
  // The cast to unsigned char is needed because tolower is undefined for negative values, which
  // bytes above 0x7f would be where char is signed.
  for (char& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (host.empty()) return false;
  // The buffer starts zeroed and gethostname gets one byte less than its size, so the name stays
  // terminated even when it is cut, and is empty when the call fails.
  char own[256] = "";
  gethostname(own, sizeof own - 1);
  std::string name = own;
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  char scheme[16] = "", userinfo[64] = "", uriHost[256] = "", resource[1024] = "";
  int port = 0;
  // The host in the printer's own URI counts as a name of this computer too; the other parts are
  // split off only because the call asks for room for them.
  httpSeparateURI(HTTP_URI_CODING_ALL, printerURI.c_str(), scheme, sizeof scheme, userinfo, sizeof userinfo, uriHost,
                  sizeof uriHost, &port, resource, sizeof resource);
  if (host == "localhost" || host == name || host == name + ".local" || strcasecmp(host.c_str(), uriHost) == 0)
    return true;
  // From here on only literal addresses can match. A name that got this far is not resolved, so
  // the answer never waits for a name server.
  in_addr v4{};
  in6_addr v6{};
  const bool isV4 = inet_pton(AF_INET, host.c_str(), &v4) == 1;
  const bool isV6 = !isV4 && inet_pton(AF_INET6, host.c_str(), &v6) == 1;
  if (isV4 && (ntohl(v4.s_addr) >> 24) == 127) return true;
  if (isV6 && IN6_IS_ADDR_LOOPBACK(&v6)) return true;
  if (!isV4 && !isV6) return false;
  // The interfaces are read anew on each call, so an address gained or lost since the last request
  // is taken into account.
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return false;
  bool found = false;
  for (ifaddrs* i = list; i != nullptr && !found; i = i->ifa_next) {
    // getifaddrs may list an interface that has no address.
    if (i->ifa_addr == nullptr) continue;
    // Both sides are in network byte order, so they compare without conversion.
    if (isV4 && i->ifa_addr->sa_family == AF_INET)
      found = reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr == v4.s_addr;
    else if (isV6 && i->ifa_addr->sa_family == AF_INET6)
      found = std::memcmp(&reinterpret_cast<sockaddr_in6*>(i->ifa_addr)->sin6_addr, &v6, sizeof v6) == 0;
  }
  // The loop ends through its condition instead of returning, so the list is freed here whether or
  // not a match was found.
  freeifaddrs(list);
  return found;
}

}  // namespace

// Runs the message through checkMessage, then checkAccess, then the operation. The order matters:
// checkAccess uses the printer that checkMessage finds, and the operations use it without testing
// it again.
void request::processIPP() {
  constexpr const char* function = "pressbridge::airprint::request::processIPP";
  const int operation = ippGetOperation(ipp);
  PB_LOG(log::verbose, function, "operation id = %d", operation);
  std::string why;
  const int status = checkMessage(why);
  // The reason holds text the client sent, such as its URI. It goes through "%s" so that a percent
  // sign in it is not read as a format.
  if (status != statusOK) {
    sendIPP(newIPPResponse(status, "%s", why.c_str()));
    return;
  }
  // False means the request has been answered or will be: with a password to check,
  // credentialsChecked calls runOperation later.
  if (!checkAccess()) return;
  runOperation();
}

// Reached directly for a printer without an access list, or from credentialsChecked once the
// password is accepted. Each branch is responsible for its own answer, now or in a callback. The
// log lines carry processIPP's name as function.
void request::runOperation() {
  constexpr const char* function = "pressbridge::airprint::request::processIPP";
  switch (ippGetOperation(ipp)) {
    case operationPrintJob:
      PB_LOG(log::verbose, function, "print-job");
      printJob();
      break;
    case operationValidateJob:
      PB_LOG(log::verbose, function, "validate-job");
      validateJob();
      break;
    case operationCancelJob:
      PB_LOG(log::verbose, function, "cancel-job");
      cancelJob();
      break;
    case operationGetJobAttributes:
      PB_LOG(log::verbose, function, "get-job-attributes");
      getJobAttributes();
      break;
    case operationGetJobs:
      PB_LOG(log::verbose, function, "get-jobs");
      getJobs();
      break;
    case operationGetPrinterAttributes:
      PB_LOG(log::verbose, function, "get-printer-attributes");
      getPrinterAttributes();
      break;
    default:
      sendIPP(newIPPResponse(statusOperationNotSupported, "Operation not supported."));
      break;
  }
}

// Returns statusOK or the status to answer with, and fills why in each failing case. On the way it
// sets targetName, targetURI and printer, which the later steps rely on, so nothing that needs the
// printer may run before this has returned statusOK.
int request::checkMessage(std::string& why) {
  constexpr const char* function = "pressbridge::airprint::request::processIPP";
  char text[1024];

  int minor = 0;
  const int major = ippGetVersion(ipp, &minor);
  // Only the major number decides: 1.1 and 2.0 both pass, 3.0 and 0.9 do not.
  if (major != 1 && major != 2) {
    format(text, sizeof text, "Bad request version number %d.%d.", major, minor);
    why = text;
    return statusVersionNotSupported;
  }
  const int requestID = ippGetRequestId(ipp);
  if (requestID <= 0) {
    format(text, sizeof text, "Bad request-id %d.", requestID);
    why = text;
    return statusBadRequest;
  }
  ipp_attribute_t* first = ippFirstAttribute(ipp);
  if (first == nullptr) {
    format(text, sizeof text, "No attributes in request.");
    why = text;
    return statusBadRequest;
  }
  // Group tags may only stay equal or rise through the message: operation (1) then job (2) passes,
  // printer (4) then job (2) fails. A separator carries tag zero; it is let through and becomes
  // the previous tag, so the comparison starts afresh after it, as between two job groups.
  ipp_tag_t previous = ippGetGroupTag(first);
  for (ipp_attribute_t* a = first; a != nullptr; a = ippNextAttribute(ipp)) {
    const ipp_tag_t tag = ippGetGroupTag(a);
    if (tag < previous && tag != IPP_TAG_ZERO) {
      format(text, sizeof text, "Attribute groups are out of order (%x < %x).",
                              static_cast<int>(tag), static_cast<int>(previous));
      why = text;
      return statusBadRequest;
    }
    previous = tag;
  }

  // The character set has to be the very first attribute and the language the second, so they are
  // taken by position and then checked by name and type. An attribute that fails the check is
  // treated as absent.
  ipp_attribute_t* charset = ippFirstAttribute(ipp);
  if (charset != nullptr &&
      (ippGetName(charset) == nullptr || std::strcmp(ippGetName(charset), "attributes-charset") != 0 ||
       ippGetValueTag(charset) != IPP_TAG_CHARSET))
    charset = nullptr;
  // Continues from the ippFirstAttribute call above. ippFindAttribute moves the same cursor, so
  // this must come before the searches below.
  ipp_attribute_t* language = ippNextAttribute(ipp);
  if (language != nullptr &&
      (ippGetName(language) == nullptr || std::strcmp(ippGetName(language), "attributes-natural-language") != 0 ||
       ippGetValueTag(language) != IPP_TAG_LANGUAGE))
    language = nullptr;
  // When a request carries both, printer-uri decides.
  ipp_attribute_t* target = ippFindAttribute(ipp, "printer-uri", IPP_TAG_URI);
  if (target == nullptr) target = ippFindAttribute(ipp, "job-uri", IPP_TAG_URI);

  // Tested ahead of the language and the target, so that a message in an unsupported character set
  // is told so even when those are missing too.
  if (charset == nullptr) {
    format(text, sizeof text, "Missing required attributes.");
    why = text;
    return statusBadRequest;
  }
  const char* charsetValue = ippGetString(charset, 0, nullptr);
  if (charsetValue == nullptr) charsetValue = "";
  if (strcasecmp(charsetValue, "us-ascii") != 0 && strcasecmp(charsetValue, "utf-8") != 0) {
    format(text, sizeof text, "Unsupported character set \"%s\".", charsetValue);
    why = text;
    return statusBadRequest;
  }
  // An attribute without a string value counts as missing; the null must not reach targetURI,
  // since a std::string cannot be made from it.
  const char* targetValue = target != nullptr ? ippGetString(target, 0, nullptr) : nullptr;
  if (language == nullptr || targetValue == nullptr) {
    format(text, sizeof text, "Missing required attributes.");
    why = text;
    return statusBadRequest;
  }
  // Stored before the lookup because the "not found" texts, here and in answerPrinterNotFound,
  // quote both.
  targetName = ippGetName(target);
  targetURI = targetValue;

  // The printers are loaded on first use, so the lookup has to come after this.
  manager& printers = manager::instance;
  if (printers.needsInitialization) printers.applicationWillInitialize();
  printer = printers.printerForURI(targetURI);
  // A job-uri alone names its printer: the part before "/" and the id.
  const size_t slash = targetURI.find_last_of('/');
  if (!printer && targetName == "job-uri" && slash != std::string::npos && slash + 1 < targetURI.size() &&
      targetURI.find_first_not_of("0123456789", slash + 1) == std::string::npos)
    printer = printers.printerForURI(targetURI.substr(0, slash));
  if (!printer) {
    PB_LOG(log::verbose, function, "couldn't find %s", targetURI.c_str());
    format(text, sizeof text, "%s %s not found.", targetName.c_str(), targetURI.c_str());
    why = text;
    return statusNotFound;
  }
  return statusOK;
}

// For a printer whose row has gone from the database since checkMessage found it. The text uses
// the targetName and targetURI stored there.
void request::answerPrinterNotFound() {
  sendIPP(newIPPResponse(statusNotFound, "%s %s not found.", targetName.c_str(), targetURI.c_str()));
}

// True only for a printer without an access list, in which case the caller goes on. Every false
// comes with an answer already sent, a connection given up, or a password check under way that
// ends in credentialsChecked. A caller must not answer again after false.
bool request::checkAccess() {
  constexpr const char* function = "pressbridge::airprint::request::checkAccess";
  const model::printer_ptr& row = printer->currentRow();
  if (!row) {
    answerPrinterNotFound();
    return false;
  }
  if (row->acl.empty()) return true;
  // No credentials yet. Over TLS the client is simply asked for them with 401; on a plain
  // connection it is first moved to TLS, so that the password is not asked for in the clear.
  if (authorization.empty()) {
    if (connection && connection->tlsSession != nullptr) {
      PB_LOG(log::error, function, "printer '%s' has an ACL, but no credentials were passed to it",
             row->displayName.c_str());
      sendStatus(newResponse(), 401);
      return false;
    }
    // The 101 has to leave before the handshake starts, as it tells the client to begin TLS.
    sendStatus(newResponse(), 101);
    if (!connection || !connection->upgrade()) {
      PB_LOG(log::error, function, "unable to upgrade connection");
      if (connection) connection->disconnect();
      return false;
    }
    // This answer goes out over the upgraded connection. The operation itself is not run; it takes
    // a new request, with credentials, to get further.
    sendIPP(newIPPResponse(statusNotAuthenticated, nullptr));
    return false;
  }
  // A name's checks are spaced once it keeps failing, whatever the address;
  // an address that keeps failing is refused for a while, and its checks
  // under way count towards that as they start.
  logon_throttle& throttle = logon_throttle::instance();
  const std::string address =
      connection ? logon_throttle::addressKey(connection->peerAddress) : std::string("unknown");
  // Asked before the list and the password are looked at, so an address that is held back gets the
  // same 401 whatever name it sends.
  if (!throttle.addressMayTry(address)) {
    PB_LOG(log::warning, function, "logons from %s are held back after repeated failures",
           connection ? connection->addressText.c_str() : "");
    sendStatus(newResponse(), 401);
    return false;
  }
  // Byte for byte; and only the accounts of people have a password worth
  // asking for (never root or a system account, whatever the list says).
  const bool listed = std::find(row->acl.begin(), row->acl.end(), user) != row->acl.end();
  // An unlisted name, an account that is no person's and a missing reactor all end in the same
  // 401. Only the address is charged for it, since no password was checked against the name.
  if (!listed || reactor::instance == nullptr || !reactor::instance->isPerson(user)) {
    throttle.failedUnlisted(address);
    sendStatus(newResponse(), 401);
    return false;
  }
  // reserveCheck reports in two ways: refused says the name may not be tried now, otherwise the
  // result is how long this check has to wait, 0 for not at all.
  bool refused = false;
  const uint64_t wait = throttle.reserveCheck(user, refused);
  if (refused) {
    PB_LOG(log::warning, function, "logons of '%s' are held back after repeated failures", user.c_str());
    sendStatus(newResponse(), 401);
    return false;
  }
  // Taken only after the name's reservation succeeded. From here on credentialsChecked must be
  // reached exactly once, since it settles both reservations.
  throttle.reserveAddress(address);
  // The answer comes when the check has run, on a worker thread; meanwhile
  // the connection waits (watching for its peer's close) and every other
  // client is served.
  smart_ptr<request> self(this);
  if (connection) connection->awaitAnswer();
  // The closure holds its own references to the request and the printer's row, as it may run long
  // after this method returned. The client may have gone by then, or the reactor; the check is
  // then reported as dropped, which gives the reservations back without counting as a success or a
  // failure.
  task check = [self, address, row] {
    if (!self->connection || self->connection->sock == INVALID_SOCKET || reactor::instance == nullptr) {
      self->credentialsChecked(address, logon_outcome::dropped);
      return;
    }
    // The first callback delivers the outcome, the second tells whether the connection is still
    // open and the result of any use.
    reactor::instance->checkCredentialsLater(
        self->user, self->password, row,
        [self, address](logon_outcome outcome) { self->credentialsChecked(address, outcome); },
        [self] { return self->connection && self->connection->sock != INVALID_SOCKET; });
  };
  // A result of 0 from schedule is taken to mean that no timer was set. The check then runs at
  // once, because otherwise nothing would ever answer the waiting connection.
  if (wait == 0 || deadline::schedule(static_cast<int>(wait), check) == 0) check();
  return false;
}

// The end of each password check that checkAccess started. It settles the throttle first, then
// clears the password, ends the connection's wait, and only then answers or runs the operation.
// The throttle comes first so that a client that hung up is still counted.
void request::credentialsChecked(const std::string& address, logon_outcome outcome) {
  logon_throttle& throttle = logon_throttle::instance();
  // Only a password PAM was asked about counts, for or against anyone.
  if (outcome == logon_outcome::allowed)
    throttle.succeeded(address, user);
  else if (outcome == logon_outcome::refused)
    throttle.failed(address, user);
  else
    throttle.released(address, user);
  // The password has served its purpose and is overwritten before the operation runs. The user
  // name stays, as mayCancel and getJobs go by it.
  std::fill(password.begin(), password.end(), '\0');
  // The wait is over; what follows answers as any request does.
  if (connection) connection->answerWasSent();
  // With nobody left to answer, the operation is not run either, even if the password was right: a
  // job must not be printed or canceled for a client that has gone.
  if (!connection || connection->sock == INVALID_SOCKET) return;
  switch (outcome) {
    case logon_outcome::allowed:
      runOperation();
      break;
    case logon_outcome::refused:
      sendStatus(newResponse(), 401);
      break;
    default: {
      // The service's own load: the client may try again shortly.
      PB_LOG(log::warning, "pressbridge::airprint::request::credentialsChecked",
             "the password of '%s' could not be checked now", user.c_str());
      smart_ptr<response> answer = newResponse();
      // Sent as decimal text, as the header expects, so the client knows how many seconds to hold
      // off.
      if (answer) answer->headers.emplace_back("Retry-After", std::to_string(retryAfterSeconds));
      sendStatus(answer, 503);
      break;
    }
  }
}

// Turns requested-attributes into a sorted array of names, which the caller deletes. Null means no
// filter: nothing was requested, or "all" was, or there was no memory for the array. It does not
// say which, so a caller that cares looks at the message itself.
cups_array_t* request::requestedAttributes() {
  ipp_attribute_t* requested = ippFindAttribute(ipp, "requested-attributes", IPP_TAG_KEYWORD);
  if (requested == nullptr) return nullptr;
  const int count = ippGetCount(requested);
  // "all" stands for everything, whatever else is named beside it.
  for (int i = 0; i < count; ++i) {
    const char* value = ippGetString(requested, i, nullptr);
    if (value != nullptr && std::strcmp(value, "all") == 0) return nullptr;
  }
  // Created only after the search for "all", so that returning early there leaves nothing to free.
  cups_array_t* array = cupsArrayNew(compareNames, nullptr);
  if (array == nullptr) return nullptr;
  for (int i = 0; i < count; ++i) {
    const char* value = ippGetString(requested, i, nullptr);
    if (value == nullptr) continue;
    // A group keyword is replaced by its names and not added itself; other values are added as
    // they are, known or not. Requesting "printer-defaults" and "printer-name" gives 11 names plus
    // 1, so 12.
    bool expanded = false;
    for (const attributeGroup& g : attributeGroups) {
      if (std::strcmp(value, g.name) != 0) continue;
      for (size_t n = 0; n < g.count; ++n) cupsArrayAdd(array, const_cast<char*>(g.names[n]));
      expanded = true;
      break;
    }
    // The message holds the text for as long as the array lives.
    if (!expanded) cupsArrayAdd(array, const_cast<char*>(value));
  }
  return array;
}

// Answers from the printer's encoded set when it can, and builds the attributes one by one
// otherwise. Two pointers are kept on purpose: requested is owned here, while names may point to
// the printer's own list, which must not be deleted.
void request::getPrinterAttributes() {
  object::printAttributes("getPrinterAttributes request", ipp);
  cups_array_t* requested = requestedAttributes();
  // "all" (or no list) leaves media-col-database out unless it is named too.
  cups_array_t* names = requested;
  // Three cases: a list of names is used as it is; no list, or "all" alone, becomes the printer's
  // standard list; "all" together with media-col-database keeps names null, which leaves nothing
  // out.
  if (names == nullptr && !ippContainsString(ippFindAttribute(ipp, "requested-attributes", IPP_TAG_KEYWORD),
                                             "media-col-database"))
    names = printer->allAttributes();
  smart_ptr<response> answer = newIPPResponse(statusOK, nullptr);
  // The log dump needs the message itself; otherwise the answer is written
  // from the printer's encoded set.
  const bool dumped = log::verbose <= log::threshold.load(std::memory_order_relaxed);
  if (answer && (dumped || !printer->encodeAnswer(names, answer->ipp, answer->encodedIPP))) {
    // encodeAnswer may have been skipped or have failed. The encoded form is emptied so that the
    // answer is taken from the message filled in below.
    answer->encodedIPP.clear();
    printer->getAttributes(names, answer->ipp);
    object::printAttributes("getPrinterAttributes response", answer->ipp);
  }
  // Only now, since names may be this same array and was in use until here. cupsArrayDelete
  // accepts null.
  cupsArrayDelete(requested);
  sendIPP(answer);
}

// The id from job-uri or, without one, from job-id. 0 stands for a URI that cannot be read or does
// not belong to this printer; requestedJob turns down anything below 1. A job-uri that fails does
// not fall back to job-id.
int64_t request::requestedJobID() {
  ipp_attribute_t* uri = ippFindAttribute(ipp, "job-uri", IPP_TAG_URI);
  if (uri != nullptr) {
    // The printer's resource, "/" and the id, by whichever of the
    // computer's names or addresses the client knows it.
    const char* value = ippGetString(uri, 0, nullptr);
    // httpSeparateURI writes into these fixed buffers and reports a part that does not fit or a
    // malformed URI with a status below HTTP_URI_STATUS_OK.
    char scheme[16] = "", userinfo[64] = "", host[256] = "", resource[1024] = "";
    int port = 0;
    if (value == nullptr || httpSeparateURI(HTTP_URI_CODING_ALL, value, scheme, sizeof scheme, userinfo,
                                            sizeof userinfo, host, sizeof host, &port, resource,
                                            sizeof resource) < HTTP_URI_STATUS_OK)
      return 0;
    // The slash after the resource has to be checked as well: with the resource "/printer/a", the
    // path "/printer/ab/5" has the same beginning but names another printer. Reading that one
    // character is within bounds, as the comparison has just matched everything before it.
    const std::string& base = printer->resource;
    if (std::strncmp(resource, base.c_str(), base.size()) != 0 || resource[base.size()] != '/' ||
        !isOwnHost(host, printer->printerURI))
      return 0;
    int64_t id = 0;
    // Past the largest oid nothing is found; stop before the number wraps.
    for (const char* c = resource + base.size() + 1; std::isdigit(static_cast<unsigned char>(*c)); ++c) {
      // The limit is 922337203685477579. Times 10 plus a last digit of 9 that is
      // 9223372036854775799, still below INT64_MAX, so the next line cannot overflow.
      if (id > (INT64_MAX - 9) / 10) return 0;  // no such oid
      id = id * 10 + (*c - '0');
    }
    return id;
  }
  ipp_attribute_t* number = ippFindAttribute(ipp, "job-id", IPP_TAG_INTEGER);
  return number != nullptr ? ippGetInteger(number, 0) : 0;
}

// The row of the job a request names, or null if there is none under this printer. Job ids are not
// per printer, so the id alone is not enough: the job's printerID must equal the uuid of the
// printer addressed. Callers answer null with "Job not found." and so do not reveal that the job
// exists elsewhere.
model::job_ptr request::requestedJob() {
  const int64_t id = requestedJobID();
  if (id <= 0) return model::job_ptr();
  model::job_ptr row = model::job::findByOID(id);
  model::printer_ptr owner = model::printer::findByOID(printer->oid);
  // Another printer's job is not found through this one.
  if (!row || !owner || row->printerID != owner->uuid) return model::job_ptr();
  return row;
}

// Every branch leaves its result in answer, so the dump and the send at the end serve success and
// failure alike. The names are the fixed jobAnswer list; requested-attributes is not consulted.
void request::getJobAttributes() {
  constexpr const char* function = "pressbridge::airprint::request::getJobAttributes";
  constexpr const char* label = "getJobAttributes response";
  object::printAttributes("getJobAttributes request", ipp);
  model::job_ptr row = requestedJob();
  smart_ptr<response> answer;
  if (!row) {
    answer = newIPPResponse(statusNotFound, "Job not found.");
  } else {
    smart_ptr<job> controller(new (std::nothrow) job(row->oid, printer));
    // The array is made only when there is a controller, so the first error branch has nothing to
    // free.
    cups_array_t* names = controller ? namesArray(jobAnswer, std::size(jobAnswer)) : nullptr;
    if (!controller) {
      PB_LOG(log::error, function, "Unable to create job controller");
      answer = newIPPResponse(statusInternalError, "Unable to create job controller");
    } else if (names == nullptr) {
      PB_LOG(log::error, function, "Unable to create attrs array");
      answer = newIPPResponse(statusInternalError, "Unable to alloc array");
    } else {
      // Fills the controller from the job; getAttributes then copies the named ones into the
      // answer, so the order matters.
      controller->setupAttributes();
      answer = newIPPResponse(statusOK, nullptr);
      if (answer) controller->getAttributes(names, answer->ipp);
      cupsArrayDelete(names);
    }
  }
  if (answer) object::printAttributes(label, answer->ipp);
  sendIPP(answer);
}

// Decides by the strongest evidence at hand. On a printer with an access list only the owner's
// authenticated name counts. Otherwise it is enough to come from the address the job came from, or
// to be a printer administrator on this computer.
bool request::mayCancel(const model::printer& owner, model::job& row) {
  // With an access list the checked credentials name the user; a name the
  // request gives proves nothing (jobs without one are all "Guest").
  if (!owner.acl.empty()) return !user.empty() && user == row.user.utf8();
  if (!connection) return false;
  // The test for an empty address keeps a job that has none on record from matching a connection
  // whose address text is empty.
  if (!row.deviceAddress.empty() && connection->addressText == row.deviceAddress) return true;
  // The peer's account is found only when a request needs it.
  if (connection->peerUid < 0) connection->findPeerAccount();
  // A negative uid means the account is unknown. It must be ruled out before the cast, which would
  // turn -1 into a large, seemingly valid number.
  return connection->peerUid >= 0 && PbIsPrinterAdministrator(static_cast<ULONG>(connection->peerUid));
}

// Finds the job, checks the right to cancel it, turns down jobs that have ended, and then takes
// one of three ways: a job in the printer's queue, one held by a desktop program, or one not yet
// printed. The first and last answer from the spooler's callback, the rest at once.
void request::cancelJob() {
  object::printAttributes("cancelJob request", ipp);
  model::job_ptr row = requestedJob();
  if (!row) {
    sendIPP(newIPPResponse(statusNotFound, "Job not found."));
    return;
  }
  model::printer_ptr owner = model::printer::findByOID(printer->oid);
  if (!owner) {
    answerPrinterNotFound();
    return;
  }
  const int id = static_cast<int>(row->oid);
  // Comes before the state is looked at, so someone who may not cancel the job does not learn how
  // it ended.
  if (!mayCancel(*owner, *row)) {
    sendIPP(newIPPResponse(statusForbidden, "Not authorized to cancel job %d.", id));
    return;
  }
  const char* ended = row->state == IPP_JSTATE_CANCELED ? "canceled"
                      : row->state == IPP_JSTATE_ABORTED ? "aborted"
                      : row->state == IPP_JSTATE_COMPLETED ? "completed"
                                                           : nullptr;
  if (ended != nullptr) {
    sendIPP(newIPPResponse(statusNotPossible, "Job #%d is already %s - can't cancel.", id, ended));
    return;
  }
  if (row->platformID > 0) {
    // In the printer's queue: the answer says what CUPS did with it, once
    // its worker has heard back.
    if (connection) connection->awaitAnswer();
    smart_ptr<request> self(this);
    // The callback holds the request and the job's row, since both are needed after this method
    // has returned. Each of its branches sends exactly one answer, which the waiting connection
    // depends on.
    spooler_impl::instance().cancel(owner, row, [self, row, id](int error) {
      if (error == 0) {
        // Canceled: it never prints, whatever the next poll of its watch.
        if (row->state != IPP_JSTATE_CANCELED) {
          // The row may already say canceled by the time this runs; then it is not written again.
          // Otherwise modified is set before save.
          row->state = IPP_JSTATE_CANCELED;
          row->modified = true;
          row->save();
        }
        sendIPP(self->newIPPResponse(statusOK, nullptr));
      } else if (error == ERROR_INVALID_PARAMETER) {
        // The spooler's error codes are turned into IPP statuses here: this one is reported as a
        // job that is already done, an unreachable server as a temporary condition, and the rest
        // as a plain failure.
        sendIPP(self->newIPPResponse(statusNotPossible, "Job #%d is already completed - can't cancel.", id));
      } else if (error == RPC_S_SERVER_UNAVAILABLE) {
        sendIPP(self->newIPPResponse(statusServiceUnavailable, "The print server cannot be reached."));
      } else {
        sendIPP(self->newIPPResponse(statusNotPossible, "Job #%d could not be canceled.", id));
      }
    });
    return;
  }
  // A desktop program has it and may be printing it already; it is told
  // nothing, so the answer must not promise a cancel.
  if (dispatch::heldByDesktop(row->oid)) {
    sendIPP(newIPPResponse(statusNotPossible, "Job #%d is being printed by a desktop program and cannot be canceled.",
                           id));
    return;
  }
  // Not yet printed: the answer says whether it was stopped in time.
  if (connection) connection->awaitAnswer();
  smart_ptr<request> self(this);
  spooler_impl::instance().cancel(owner, row, [self, id](int error) {
    if (error == 0)
      sendIPP(self->newIPPResponse(statusOK, nullptr));
    else
      sendIPP(self->newIPPResponse(statusNotPossible, "Job #%d could not be canceled.", id));
  });
}

// Lists the printer's jobs in order of oid, narrowed by which-jobs, my-jobs and limit. The state
// and the printer are filtered in the query, the user while reading the rows.
void request::getJobs() {
  model::printer_ptr owner = model::printer::findByOID(printer->oid);
  if (!owner) {
    answerPrinterNotFound();
    return;
  }
  // The first entry of the table, "not-completed", is the default, so its position matters.
  const stateRange* range = &whichJobs[0];
  // Searched with IPP_TAG_ZERO, which matches any type: a which-jobs of the wrong type is then
  // found and refused, where a search for a keyword would miss it and quietly use the default.
  if (ipp_attribute_t* which = ippFindAttribute(ipp, "which-jobs", IPP_TAG_ZERO)) {
    const char* value = ippGetValueTag(which) == IPP_TAG_KEYWORD ? ippGetString(which, 0, nullptr) : nullptr;
    // From here null means "not recognized". Only a single keyword that matches the table exactly
    // sets it again.
    range = nullptr;
    for (const stateRange& r : whichJobs)
      if (value != nullptr && ippGetCount(which) == 1 && std::strcmp(value, r.keyword) == 0) range = &r;
    if (range == nullptr) {
      smart_ptr<response> answer =
          newIPPResponse(statusAttributesOrValuesNotSupported, "Bad which-jobs value \"%s\".", value ? value : "");
      // The refused attribute is returned in the unsupported group, so the client can see which
      // one was at fault.
      if (answer) object::copyAttribute(answer->ipp, which, IPP_TAG_UNSUPPORTED_GROUP, 0);
      sendIPP(answer);
      return;
    }
  }
  // 0 stands for no limit, and a negative value has the same effect, as each use tests for more
  // than 0.
  int limit = 0;
  if (ipp_attribute_t* given = ippFindAttribute(ipp, "limit", IPP_TAG_INTEGER)) limit = ippGetInteger(given, 0);
  // my-jobs: only the jobs of the requesting user (the authenticated one
  // when there is one).
  std::string mine;
  bool onlyMine = false;
  if (ipp_attribute_t* my = ippFindAttribute(ipp, "my-jobs", IPP_TAG_BOOLEAN); my && ippGetBoolean(my, 0)) {
    onlyMine = true;
    ipp_attribute_t* name = ippFindAttribute(ipp, "requesting-user-name", IPP_TAG_NAME);
    const char* named = name != nullptr ? ippGetString(name, 0, nullptr) : nullptr;
    // The authenticated name wins over the one the request claims. With neither, mine is empty and
    // matches only jobs that have no user name.
    mine = !user.empty() ? user : named != nullptr ? named : "";
  }

  smart_ptr<response> answer = newIPPResponse(statusOK, nullptr);
  // The jobs' ids and URIs unless the request names others (or "all").
  const bool named = ippFindAttribute(ipp, "requested-attributes", IPP_TAG_KEYWORD) != nullptr;
  cups_array_t* names = named ? requestedAttributes() : namesArray(jobListing, std::size(jobListing));
  // Null is an error only for the default list. When the request named attributes, null is
  // requestedAttributes' way of saying everything.
  if (!answer || (!named && names == nullptr)) {
    cupsArrayDelete(names);
    sendIPP(newIPPResponse(statusInternalError, "Unable to alloc array"));
    return;
  }
  // The uuid is quoted as it goes into the SQL text; the state bounds come from the table, not
  // from the client. For "completed" the condition reads state >= 7 AND state <= 9.
  std::string sql = "SELECT * FROM " + model::job::table() + " WHERE printerID = '" + database::quote(owner->uuid) +
                    "' AND state >= " + std::to_string(range->first) + " AND state <= " +
                    std::to_string(range->last) + " ORDER BY oid";
  // With my-jobs the limit cannot go into the query, which would count other users' jobs as well.
  // If the user's jobs are the fourth and fifth of five and the limit is 2, LIMIT 2 would return
  // only the first two and the answer would be empty. The loop counts in that case.
  if (limit > 0 && !onlyMine) sql += " LIMIT " + std::to_string(limit);
  sql += ";";
  int listed = 0;
  for (database::cursor<model::job> rows = database::query<model::job>(sql); rows.current(); rows.step()) {
    // Skipped before it is counted, so listed holds only jobs that belong in the answer.
    if (onlyMine && rows.current()->user.utf8() != mine) continue;
    if (limit > 0 && listed >= limit) break;
    // A separator goes between jobs, not before the first: three jobs get two. Without it the
    // attributes of neighboring jobs would run together into one group.
    if (listed++ > 0) ippAddSeparator(answer->ipp);
    smart_ptr<job> controller(new (std::nothrow) job(rows.current()->oid, printer));
    if (!controller) continue;
    controller->setupAttributes();
    controller->getAttributes(names, answer->ipp);
  }
  // Frees only the array. The names in it belong to the static tables or to the request's message.
  cupsArrayDelete(names);
  sendIPP(answer);
}

}  // namespace airprint
}  // namespace pressbridge
