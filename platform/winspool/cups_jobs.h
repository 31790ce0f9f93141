// CUPS jobs for the layer: the job a printer device context makes and
// sends, and the Windows status of a CUPS job.
#pragma once
#include <windows.h>
#include <string>
#include <vector>

namespace pb::spool {

struct Printer;

// What Create-Job takes from a device mode.
struct JobTicket {
  std::string name;   // job-name
  int copies = 1;     // copies, sent when above 1
  std::string sides;  // "one-sided", "two-sided-long-edge", "two-sided-short-edge"; empty: not sent
  bool color = false;
  std::string media;  // PWG media name; empty: not sent
};
JobTicket ticketOf(const Printer& printer, const std::wstring& documentName, const DEVMODEW* mode);

// Create-Job on the queue: the job id, or 0 with the last error.
int createJob(const std::string& queue, const JobTicket& ticket);
// Send-Document with the PDF read from the descriptor (from its start), as
// the job's last document. False with the last error.
bool sendDocument(const std::string& queue, int jobId, int fd);
// Cancel-Job. A job CUPS does not know, or has ended, fails with
// ERROR_INVALID_PARAMETER; RPC_S_SERVER_UNAVAILABLE when CUPS cannot be reached.
bool cancelJob(const std::string& queue, int jobId);

// The JOB_INFO Status bits of a CUPS job state and its reasons (job and
// printer state reasons together).
DWORD jobStatus(int jobState, const std::vector<std::string>& reasons);

}  // namespace pb::spool
