// IPP request reception: checks at the end of the headers, a byte-by-byte
// scan of the body to find where the attributes end, and the document
// streamed to disk so that a request stays small whatever it carries.
#include "airprint/request.h"

#include <windows.h>
#include <fcntl.h>
#include <strings.h>
#include <unistd.h>
#include <algorithm>
#include <climits>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdarg>
#include <cstring>
#include <deque>
#include <filesystem>
#include <mutex>
#include <new>
#include "airprint/spooler/renderer_process.h"
#include "airprint/spooler/spooler_win32.h"
#include "core/log.h"
#include "core/runloop.h"
#include "core/thread.h"
#include "core/utility.h"
#include "data/printer.h"

namespace pressbridge {
namespace airprint {

// A document file as the disk thread writes it. Only that thread touches
// the descriptor; what it reports comes back to the run loop by dispatch.
struct documentFile : ref_counted_object {
  ~documentFile() override {
    if (fd >= 0) ::close(fd);
  }
  // Disk thread only.
  std::string path;
  int fd = -1;
  const char* failedOnDisk = nullptr;  // what failed first ("open", "write")
  int errorOnDisk = 0;
  std::atomic<bool> abandoned{false};  // deleted: what is still queued is dropped
  // Run-loop thread: the failure as the disk thread reported it.
  const char* failed = nullptr;
  int error = 0;
  request* owner = nullptr;            // run-loop thread; null once the request let go
  uint64_t toDisk = 0;                 // run-loop thread: handed over, not yet reported
};

namespace {
constexpr uint16_t methodGET = HTTP_GET;
constexpr uint16_t methodHEAD = HTTP_HEAD;
constexpr uint16_t methodPOST = HTTP_POST;
constexpr uint16_t methodOPTIONS = HTTP_OPTIONS;
constexpr int statusRequestEntityTooLarge = 0x0408;
constexpr int statusInternalError = 0x0500;
}  // namespace

bool isTLSUpgrade(const std::string& protocol) {
  // "TLS/1.0", "TLS/1.2": a product name and version.
  if (protocol.size() < 7 || strncasecmp(protocol.c_str(), "TLS/1.", 6) != 0) return false;
  return protocol.find_first_not_of("0123456789", 6) == std::string::npos;
}

void sendStatus(smart_ptr<response> answer, int status, const std::string& type) {
  if (answer) answer->send(status, type);
}

void sendIPP(smart_ptr<response> answer) { sendStatus(std::move(answer), 200, http::mimeApplicationIPP); }

uint64_t request::maxDocumentBytes = 1024ull * 1024 * 1024;
uint64_t request::minFreeDiskBytes = 64ull * 1024 * 1024;
uint64_t request::reservedInAll = 0;

namespace {

// Documents are opened, written and closed on one thread of their own, in
// the order asked: a disk that lags, or a large file's pages let go, never
// holds the run loop. It lives as long as the process.
struct diskThread {
  std::mutex lock;
  std::condition_variable ready;
  std::deque<task> work;
  bool started = false;  // run-loop thread
  bool running = false;
};

diskThread& disk() {
  static diskThread* d = new diskThread;
  return *d;
}

// Run-loop thread. Without the thread the work is done at once.
void onDisk(task work) {
  diskThread& d = disk();
  if (!d.started) {
    d.started = true;
    smart_ptr<thread> worker(new thread);
    d.running = worker->start([worker] {
      diskThread& d = disk();
      for (;;) {
        task next;
        {
          std::unique_lock<std::mutex> guard(d.lock);
          d.ready.wait(guard, [&d] { return !d.work.empty(); });
          next = std::move(d.work.front());
          d.work.pop_front();
        }
        next();
      }
    });
  }
  if (!d.running) {
    work();
    return;
  }
  {
    std::lock_guard<std::mutex> guard(d.lock);
    d.work.push_back(std::move(work));
  }
  d.ready.notify_one();
}

// On the disk thread: the bytes go to the end of the file.
void writeOut(documentFile& file, const std::string& bytes) {
  if (file.abandoned || file.failedOnDisk != nullptr) return;
  if (file.fd < 0) {
    // The file is new and empty: opened without truncation, which would
    // make its close wait for the disk.
    file.fd = ::open(file.path.c_str(), O_WRONLY | O_CLOEXEC);
    if (file.fd < 0) {
      file.failedOnDisk = "open";
      file.errorOnDisk = errno;
      return;
    }
  }
  for (size_t done = 0; done < bytes.size();) {
    const ssize_t n = ::write(file.fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      file.failedOnDisk = "write";
      file.errorOnDisk = n < 0 ? errno : ENOSPC;
      return;
    }
    done += static_cast<size_t>(n);
  }
}

// On the disk thread, after everything asked before: the file is closed
// there, so that a deleted file's pages are let go there too.
void letGo(const smart_ptr<documentFile>& file) {
  onDisk([file] {
    if (file->fd >= 0) ::close(file->fd);
    file->fd = -1;
  });
}

}  // namespace

request::request(smart_ptr<airprint::connection> connection)
    : connection(std::move(connection)),
      method(0),
      httpMajor(0),
      httpMinor(0),
      scanState(scanIdle),
      nameLength(0),
      valueLength(0),
      readOffset(0),
      scanCount(0),
      ipp(ippNew()),
      keepAlive(false),
      documentBytes(0),
      documentMoved(false) {}

request::~request() {
  if (!documentMoved) deleteDocument();
  // A moved document stays; the disk thread lets go of it.
  if (document) {
    document->owner = nullptr;
    letGo(document);
    document = nullptr;
  }
  releaseReservation();
  if (ipp != nullptr) ippDelete(ipp);
}

void request::deleteDocument() {
  // The name goes at once; while the disk thread still holds the file,
  // its pages are let go there, when it closes it.
  if (!documentPath.wide.empty()) DeleteFileW(documentPath.wide.c_str());
  if (document) {
    document->abandoned = true;
    document->owner = nullptr;
    letGo(document);
    document = nullptr;
  }
  releaseReservation();
}

void request::releaseReservation() {
  reservedInAll -= std::min(reserved, reservedInAll);
  reserved = 0;
  // What waited to go to the disk goes no more.
  reservedInAll -= std::min<uint64_t>(documentBatch.size(), reservedInAll);
  renderer::uploadsReserved(reservedInAll);
  documentBatch.clear();
  if (heldForDisk && connection) connection->resume();
  heldForDisk = false;
}

bool request::formatAccepted() {
  ipp_attribute_t* given = ippFindAttribute(ipp, "document-format", IPP_TAG_MIMETYPE);
  const char* format = given != nullptr ? ippGetString(given, 0, nullptr) : nullptr;
  if (format == nullptr || strcasecmp(format, "application/octet-stream") == 0) return true;
  if (!printer) return false;
  for (const std::string& listed : printer->formatTexts)
    if (strcasecmp(listed.c_str(), format) == 0) return true;
  return false;
}

bool request::documentMayBeKept() {
  std::string why;
  if (method != methodPOST || !http::isMediaType(contentType, http::mimeApplicationIPP) ||
      ippGetOperation(ipp) != IPP_OP_PRINT_JOB ||
      checkMessage(why) != 0 || !formatAccepted())
    return false;
  model::printer_ptr row = model::printer::findByOID(printer->oid);
  if (!row || !row->enabled) return false;
  // The password is checked at the end; a name off the list never passes.
  return row->acl.empty() ||
         (!authorization.empty() && std::find(row->acl.begin(), row->acl.end(), user) != row->acl.end());
}

int request::urlWasReceived(http_parser*, const char* at, size_t length) {
  url.append(at, length);
  return 0;
}

void request::addHeader(const std::string& name, const std::string& value) {
  http::message::addHeader(name, value);
  const char* n = name.c_str();
  if (strcasecmp(n, "Host") == 0) hostHeader = value;
  if (strcasecmp(n, "Expect") == 0) expectHeader = value;
  // Several Upgrade lines are one list.
  if (strcasecmp(n, "Upgrade") == 0) upgradeHeader += (upgradeHeader.empty() ? "" : ", ") + value;
  // Passwords never count over plain HTTP: such a request is one without
  // credentials, which the access check answers by upgrading to TLS first.
  if (strcasecmp(n, "Authorization") == 0 && (!connection || connection->tlsSession == nullptr)) {
    authorization.clear();
    user.clear();
    password.clear();
  }
}

smart_ptr<response> request::newResponse() {
  return smart_ptr<response>(new (std::nothrow)
                                 response(connection, method, httpMajor, httpMinor, keepAlive, nullptr));
}

smart_ptr<response> request::newIPPResponse(int status, const char* format, ...) {
  ipp_t* message = ippNew();
  if (message == nullptr) return smart_ptr<response>();
  int minor = 0;
  const int major = ippGetVersion(ipp, &minor);
  ippSetVersion(message, major, minor);
  ippSetRequestId(message, ippGetRequestId(ipp));
  ippSetStatusCode(message, static_cast<ipp_status_t>(status));
  ippAddString(message, IPP_TAG_OPERATION, IPP_TAG_CHARSET, "attributes-charset", nullptr, "utf-8");
  ippAddString(message, IPP_TAG_OPERATION, IPP_TAG_LANGUAGE, "attributes-natural-language", nullptr, "en-US");
  if (format != nullptr) {
    char text[1024];
    va_list arguments;
    va_start(arguments, format);
    vformat(text, sizeof text, format, arguments);
    va_end(arguments);
    ippAddString(message, IPP_TAG_OPERATION, IPP_TAG_TEXT, "status-message", nullptr, text);
  }
  smart_ptr<response> answer(new (std::nothrow)
                                 response(connection, method, httpMajor, httpMinor, keepAlive, message));
  if (!answer) ippDelete(message);
  return answer;
}

int request::headersWereReceived(http_parser* parser) {
  PB_LOG(log::verbose, "pressbridge::airprint::request::headersWereReceived", "headersWereReceived");
  method = static_cast<uint16_t>(parser->method);
  httpMajor = parser->http_major;
  httpMinor = parser->http_minor;
  if (httpMajor >= 2) {
    sendStatus(newResponse(), 505);
    return -1;
  }
  // A header that another reader would take for a different one.
  if (malformed) {
    sendStatus(newResponse(), 400);
    return -1;
  }
  const bool version11 = httpMajor >= 1 && httpMinor >= 1;
  if (hostHeader.empty() && version11) {
    sendStatus(newResponse(), 400);
    return -1;
  }
  if (method != methodGET && method != methodHEAD && method != methodPOST && method != methodOPTIONS) {
    sendStatus(newResponse(), 400);
    return -1;
  }
  keepAlive = version11;
  target.parse(url);
  // Only a switch to TLS is ours to make; any other protocol asked for
  // (h2c, websocket) leaves a plain request, served as such.
  if (parser->upgrade && !http::listHas(upgradeHeader, isTLSUpgrade)) parser->upgrade = 0;
  // Inside TLS there is nothing to switch to: a plain request.
  if (parser->upgrade && connection && connection->tlsSession != nullptr) parser->upgrade = 0;
  if (http::isToken(expectHeader, "100-continue")) {
    // Before a switch to TLS it goes out at once, ahead of the 101.
    if (parser->upgrade || !connection) {
      smart_ptr<response> interim = newResponse();
      if (!interim || !interim->send(100, std::string())) return -1;
    } else {
      connection->continueWhenWanted();
    }
  }
  if (parser->upgrade) {
    sendStatus(newResponse(), 101);
    if (!connection) return -1;
    // A body may come in the clear before the client's handshake, as it
    // writes a request it began before reading the 101, or inside TLS
    // after it: its first byte tells.
    const bool body = (parser->flags & F_CHUNKED) != 0 ||
                      (parser->content_length > 0 && parser->content_length != ULLONG_MAX);
    if (body)
      connection->upgradeWhenBodyTells();
    else if (!connection->upgrade())
      return -1;
  }
  return 0;
}

ssize_t request::readHeaderBytes(void* context, ipp_uchar_t* buffer, size_t size) {
  auto* self = static_cast<request*>(context);
  const size_t left = self->headerBytes.size() - static_cast<size_t>(self->readOffset);
  const size_t count = size < left ? size : left;
  if (count > 0) std::memcpy(buffer, self->headerBytes.data() + self->readOffset, count);
  self->readOffset += static_cast<int>(count);
  return static_cast<ssize_t>(count);
}

int request::decodeAttributes() {
  ipp_t* decoded = ippNew();
  if (decoded == nullptr) {
    sendStatus(newResponse(), 500);
    return 1;
  }
  ippDelete(ipp);
  ipp = decoded;
  for (;;) {
    const int before = readOffset;
    const ipp_state_t state = ippReadIO(this, readHeaderBytes, 1, nullptr, ipp);
    if (state == IPP_STATE_DATA) return 0;
    // A call that takes nothing would never get further.
    if (state == IPP_STATE_ERROR || readOffset == before) {
      sendStatus(newResponse(), 400);
      return 1;
    }
  }
}

bool request::nestingAllowed(uint32_t tag) {
  if (tag == IPP_TAG_BEGIN_COLLECTION) return ++collectionDepth <= maxCollectionDepth;
  if (tag == IPP_TAG_END_COLLECTION && collectionDepth > 0) --collectionDepth;
  return true;
}

int request::refuseNesting() {
  PB_LOG(log::warning, "pressbridge::airprint::request::bodyWasReceived",
         "request refused: collections nested deeper than %d levels", maxCollectionDepth);
  // The answer echoes the version and request-id of the message header.
  ippSetVersion(ipp, headerBytes[0], headerBytes[1]);
  ippSetRequestId(ipp, static_cast<int>((uint32_t{headerBytes[4]} << 24) | (uint32_t{headerBytes[5]} << 16) |
                                        (uint32_t{headerBytes[6]} << 8) | headerBytes[7]));
  sendIPP(newIPPResponse(IPP_STATUS_ERROR_BAD_REQUEST, "Collections nested too deeply."));
  return 1;
}

int request::failWriting(const char* what) {
  PB_LOG(log::error, "pressbridge::airprint::request::bodyWasReceived", "unable to %s the document %s: %d", what,
         documentPath.utf8(), errno);
  deleteDocument();
  sendIPP(newIPPResponse(statusInternalError, "Unable to store the document."));
  return 1;
}

int request::writeDocument(const char* at, size_t length) {
  if (length == 0) return 0;
  documentBytes += length;
  if (documentBytes > maxDocumentBytes) {
    PB_LOG(log::warning, "pressbridge::airprint::request::bodyWasReceived",
           "document refused after %llu bytes", static_cast<unsigned long long>(documentBytes));
    deleteDocument();
    sendIPP(newIPPResponse(statusRequestEntityTooLarge, "Document too large."));
    return 1;
  }
  // The request will be refused at its end: its document costs no disk.
  if (!keepDocument) return 0;
  if (!document) {
    if (!documentPath.wide.empty()) return 0;  // closed after a failure
    ustring& folder = spooler_impl::instance().spoolFolder();
    wchar_t name[MAX_PATH];
    if (folder.wide.empty() || GetTempFileNameW(folder.wide.c_str(), L"ipp", 0, name) == 0)
      return failWriting("create");
    documentPath = ustring(name);
    document = new (std::nothrow) documentFile();
    if (!document) return failWriting("open");
    document->path = documentPath.utf8();
    document->owner = this;
  }
  // A failure of the disk thread ends the request at its next piece.
  if (document->failed != nullptr) {
    errno = document->error;
    return failWriting(document->failed);
  }
  if (reserved < length) {
    const uint64_t step = std::max<uint64_t>(diskCheckInterval, length - reserved);
    std::error_code error;
    const std::filesystem::space_info space = std::filesystem::space(documentPath.utf8(), error);
    // The renderers running now share the same account of the disk.
    if (!error && space.available < minFreeDiskBytes + reservedInAll + renderer::outputsPromised() + step) {
      PB_LOG(log::warning, "pressbridge::airprint::request::bodyWasReceived",
             "document refused after %llu bytes: the disk is nearly full",
             static_cast<unsigned long long>(documentBytes));
      deleteDocument();
      sendIPP(newIPPResponse(statusRequestEntityTooLarge, "Document too large."));
      return 1;
    }
    reserved += step;
    reservedInAll += step;
    renderer::uploadsReserved(reservedInAll);
  }
  // Taken from the reservation now; it leaves the sum of all once the disk
  // has it (documentWritten).
  documentBatch.append(at, length);
  reserved -= length;
  if (documentBatch.size() >= diskBatchBytes) sendToDisk(false);
  return 0;
}

void request::sendToDisk(bool last) {
  smart_ptr<documentFile> file = document;
  std::string bytes;
  bytes.swap(documentBatch);
  file->toDisk += bytes.size();
  // Past the bound the body is not read until the disk has caught up.
  if (!last && file->toDisk > maxBytesToDisk && !heldForDisk && connection) {
    heldForDisk = true;
    connection->hold();
  }
  // The end keeps the request until the document is all on disk.
  smart_ptr<request> keep(last ? this : nullptr);
  onDisk([file, bytes = std::move(bytes), keep] {
    writeOut(*file, bytes);
    // The file stays open: the request lets go of it (moved, or deleted
    // with its pages freed here).
    const size_t count = bytes.size();
    const bool last = static_cast<bool>(keep);
    const char* failed = file->failedOnDisk;
    const int error = file->errorOnDisk;
    runloop::instance()->dispatch([file, count, last, keep, failed, error] {
      reservedInAll -= std::min<uint64_t>(count, reservedInAll);
      renderer::uploadsReserved(reservedInAll);
      file->toDisk -= std::min<uint64_t>(count, file->toDisk);
      if (file->failed == nullptr && failed != nullptr) {
        file->failed = failed;
        file->error = error;
      }
      if (file->owner == nullptr) return;
      request* owner = file->owner;
      owner->documentWritten();
      if (last && owner->document == file) owner->documentComplete();
    });
  });
}

void request::documentWritten() {
  if (heldForDisk && document && document->toDisk <= maxBytesToDisk / 2) {
    heldForDisk = false;
    if (connection) connection->resume();
  }
}

int request::bodyWasReceived(http_parser*, const char* at, size_t length) {
  PB_LOG(log::verbose, "pressbridge::airprint::request::bodyWasReceived", "bodyWasReceived: state = %d",
         scanState);
  if (scanState == scanIdle) scanState = scanHeader;
  size_t i = 0;
  for (; i < length && scanState != scanDocument; ++i) {
    const unsigned char byte = static_cast<unsigned char>(at[i]);
    if (headerBytes.size() >= maxHeaderBytes) {
      sendStatus(newResponse(), 413);
      return 1;
    }
    headerBytes.push_back(byte);
    switch (scanState) {
      case scanHeader:
        if (++scanCount == 8) scanState = scanTag, scanCount = 0;
        break;
      case scanTag:
        if (byte == IPP_TAG_EXTENSION) {
          scanState = scanExtendedTag;
          extendedTag = 0;
        } else if (byte > 7) {
          if (!nestingAllowed(byte)) return refuseNesting();
          scanState = scanNameLength;
        } else if (byte == IPP_TAG_END) {
          if (decodeAttributes() != 0) return 1;
          keepDocument = documentMayBeKept();
          scanState = scanDocument;
        }
        scanCount = 0;
        break;
      case scanExtendedTag:
        extendedTag = (extendedTag << 8) | byte;
        if (++scanCount == 4) {
          scanCount = 0;
          if (!nestingAllowed(extendedTag)) return refuseNesting();
          scanState = scanNameLength;
        }
        break;
      case scanNameLength:
        nameLength = static_cast<uint16_t>((nameLength << 8) | byte);
        if (++scanCount == 2) {
          scanCount = 0;
          scanState = nameLength == 0 ? scanValueLength : scanName;
        }
        break;
      case scanName:
        if (++scanCount >= nameLength) scanState = scanValueLength, scanCount = 0, nameLength = 0;
        break;
      case scanValueLength:
        valueLength = static_cast<uint16_t>((valueLength << 8) | byte);
        if (++scanCount == 2) {
          scanCount = 0;
          scanState = valueLength == 0 ? scanTag : scanValue;
        }
        break;
      case scanValue:
        if (++scanCount >= valueLength) scanState = scanTag, scanCount = 0, valueLength = 0;
        break;
      default:
        break;
    }
  }
  if (scanState == scanDocument) return writeDocument(at + i, length - i);
  return 0;
}

int request::messageWasReceived(http_parser* parser) {
  method = static_cast<uint16_t>(parser->method);
  if (document) {
    // The request goes on once its document is all on disk; its connection
    // waits meanwhile, as for an answer.
    waitingForDisk = true;
    if (connection) connection->awaitAnswer();
    sendToDisk(true);
    return 0;
  }
  releaseReservation();
  dispatchMessage();
  return 0;
}

void request::documentComplete() {
  if (!waitingForDisk) return;
  waitingForDisk = false;
  smart_ptr<request> self(this);  // the connection may let go of it now
  if (connection) connection->answerWasSent();
  const char* failed = document->failed;
  if (failed != nullptr) {
    errno = document->error;
    failWriting(failed);
    return;
  }
  releaseReservation();
  dispatchMessage();
}

void request::dispatchMessage() {
  switch (method) {
    case methodPOST:
      if (http::isMediaType(contentType, http::mimeApplicationIPP))
        processIPP();
      else
        sendStatus(newResponse(), 400);
      break;
    case methodGET:
    case methodHEAD:
    case methodOPTIONS:
      sendResource();
      break;
    default:
      break;
  }
}

}  // namespace airprint
}  // namespace pressbridge
