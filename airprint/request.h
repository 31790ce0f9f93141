// One HTTP request on an AirPrint connection: the request line and headers
// checked as they complete, the IPP attributes scanned out of the body and
// decoded, the document written to a file in the spool folder as it comes.
#pragma once
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>
#include "airprint/connection.h"
#include "airprint/ipp.h"
#include "airprint/printer.h"
#include "airprint/response.h"
#include "airprint/urf.h"
#include "core/http.h"
#include "core/uri.h"
#include "core/ustring.h"
#include "data/job.h"

namespace pressbridge {
enum class logon_outcome : int;  // service/reactor.h
namespace airprint {

struct documentFile;

// A missing answer (no memory) sends nothing.
void sendStatus(smart_ptr<response> answer, int status, const std::string& type = std::string());
// HTTP 200 carrying an IPP message.
void sendIPP(smart_ptr<response> answer);
// An element of an Upgrade list that asks for TLS: "TLS/1." and a digit or more.
bool isTLSUpgrade(const std::string& protocol);

class request : public http::message {
 public:
  enum : int {
    scanIdle = 0,
    scanHeader = 1,
    scanTag = 2,
    scanNameLength = 3,
    scanName = 4,
    scanValueLength = 5,
    scanValue = 6,
    scanDocument = 7,
    // After an extension tag (0x7f): the four bytes of the tag it stands for.
    scanExtendedTag = 8,
  };

  // What a client told to wait (503) is asked to wait, in seconds.
  static constexpr int retryAfterSeconds = 5;

  // Collections nested deeper are refused before the IPP library sees them:
  // it decodes one level per call frame. media-col with media-size needs 2.
  static constexpr int maxCollectionDepth = 16;

  // The attribute section a request may carry; more gets 413.
  static constexpr size_t maxHeaderBytes = 256 * 1024;
  // A document beyond this, or one that would leave less free disk than
  // the margin, gets client-error-request-entity-too-large. Tests shorten them.
  static uint64_t maxDocumentBytes;
  static uint64_t minFreeDiskBytes;
  // Disk is reserved in steps of this many document bytes; the free disk
  // is looked at for each step, less what every upload has reserved.
  static constexpr uint64_t diskCheckInterval = 1024 * 1024;
  static uint64_t reservedInAll;
  // The document goes to the disk on a thread of its own, in pieces of
  // this size; past the second figure not yet on disk, the connection is
  // not read until the disk has caught up.
  static constexpr size_t diskBatchBytes = 256 * 1024;
  static constexpr uint64_t maxBytesToDisk = 4 * 1024 * 1024;

  explicit request(smart_ptr<airprint::connection> connection);
  // Deletes the document file unless it was moved away (documentMoved).
  ~request() override;

  int urlWasReceived(http_parser* parser, const char* at, size_t length) override;
  int headersWereReceived(http_parser* parser) override;
  int bodyWasReceived(http_parser* parser, const char* at, size_t length) override;
  int messageWasReceived(http_parser* parser) override;
  void addHeader(const std::string& name, const std::string& value) override;

  smart_ptr<response> newResponse();
  // Null when no IPP message can be made.
  smart_ptr<response> newIPPResponse(int status, const char* format, ...);

  // The IPP operations of a complete POST of "application/ipp"
  // (request_ipp.cpp).
  void processIPP();
  // The checks every IPP request passes before its access check: 0, or the
  // status with its message in `why`. Finds `printer`.
  int checkMessage(std::string& why);
  void getPrinterAttributes();
  void getJobAttributes();
  void cancelJob();
  void getJobs();
  // Null stands for every attribute; the caller deletes the array.
  cups_array_t* requestedAttributes();

  // Print-Job and Validate-Job (request_print.cpp).
  void printJob();
  void validateJob();
  // The document file rewritten as a PDF of the job's paper, on a worker
  // thread and after the conversions before it; done runs on the run loop.
  // False, without done, when too many documents wait already.
  bool URFToPDF(smart_ptr<model::job> job, conversion_callback done);
  bool PWGToPDF(smart_ptr<model::job> job, conversion_callback done);
  // One part of a job file's name as it may stand in the spool folder:
  // letters, digits and ".-_@" kept, anything else "_", no dots or blanks
  // at either end, 64 characters at most.
  static std::wstring cleanFileNamePart(const std::wstring& part);

  // GET, HEAD and OPTIONS: the plain HTTP resources (request_http.cpp).
  void sendResource();

  // A Print-Job's document-format is absent, application/octet-stream or
  // one the printer lists.
  bool formatAccepted();

  static ssize_t readHeaderBytes(void* context, ipp_uchar_t* buffer, size_t size);

  smart_ptr<airprint::connection> connection;
  std::string url;
  uri target;
  uint16_t method;
  uint16_t httpMajor;
  uint16_t httpMinor;
  int scanState;
  uint16_t nameLength;
  uint16_t valueLength;
  std::vector<unsigned char> headerBytes;
  int readOffset;
  int scanCount;
  smart_ptr<documentFile> document;  // open while the disk thread writes it
  ustring documentPath;
  ipp_t* ipp;
  bool keepAlive;
  smart_ptr<airprint::printer> printer;

  std::string hostHeader;
  std::string expectHeader;
  std::string upgradeHeader;
  uint64_t documentBytes;
  // Set by whoever moves the document file out of the spool folder's
  // temporary name, so that the destructor leaves it.
  bool documentMoved;

 private:
  // The access list's check; false when it has answered, or will answer
  // once the password has been checked.
  bool checkAccess();
  // The password check's outcome: the operation runs, 401 for a wrong
  // password, 503 when it could not be checked.
  void credentialsChecked(const std::string& address, logon_outcome outcome);
  // The operation the request names, once the checks have passed.
  void runOperation();
  // 0x0406 naming the target URI, for a printer whose row cannot be read.
  void answerPrinterNotFound();
  // The job id the request names, 0 for none.
  int64_t requestedJobID();
  // The named job's row when it belongs to the addressed printer, else null.
  model::job_ptr requestedJob();
  // The requester may cancel the job: on a printer with an access list its
  // authenticated owner; otherwise the device that sent it or a local
  // administrator.
  bool mayCancel(const model::printer& owner, model::job& row);

  // The attribute that named the printer, and its URI.
  std::string targetName;
  std::string targetURI;

  // 1 after an answer that ends the connection, else 0.
  int decodeAttributes();
  // Whether the request can end in a job, judged at the end of its
  // attributes: the document of one that will be refused is never written.
  bool documentMayBeKept();
  int writeDocument(const char* at, size_t length);
  // Hands what waits to the disk thread; with `last`, the document's end.
  void sendToDisk(bool last);
  // The disk thread has written a piece (run loop).
  void documentWritten();
  // The document is all on disk: the request goes on as it ends.
  void documentComplete();
  void dispatchMessage();
  // Ends the request with server-error-internal-error; 1.
  int failWriting(const char* what);
  void deleteDocument();
  void releaseReservation();

  bool keepDocument = false;
  std::string documentBatch;  // taken from the body, not yet handed to the disk thread
  bool heldForDisk = false;
  bool waitingForDisk = false;
  uint64_t reserved = 0;  // disk reserved and not yet written
  int collectionDepth = 0;
  uint32_t extendedTag = 0;
  // Counts collection levels for the value tag `tag`; false past the bound.
  bool nestingAllowed(uint32_t tag);
  // client-error-bad-request for the header bytes' request-id; 1.
  int refuseNesting();
};

}  // namespace airprint
}  // namespace pressbridge
