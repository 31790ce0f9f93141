// Runs the renderer, the child program that alone decodes a document, and
// waits for it on the calling thread (a print or conversion thread, never
// the run loop), watching its memory, time and cancellation.
#pragma once
#include <sys/types.h>
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>
#include "airprint/spooler/renderer/limits.h"
#include "airprint/urf.h"

namespace pressbridge {
namespace renderer {

enum class outcome {
  done,       // drawn or converted
  failed,     // the document could not be read or drawn
  tooLarge,   // past a limit because of the document
  crashed,    // ended by a signal that no limit explains
  canceled,   // killed because its job was canceled
  notStarted  // the program could not be started
};

struct result {
  outcome how = outcome::notStarted;
  int pages = 0;
  int orientation = 0;  // IPP value the renderer chose, 0 for none
  std::string line;     // what it printed
  std::string limit;    // the limit it went past, for tooLarge
};

struct run_request {
  std::vector<std::string> arguments;  // after the program's name
  int document = -1;                   // becomes its standard input
  int third = -1;                      // its descriptor 3: output or folder
  uint64_t outputLimit = maxOutputBytes;
  int64_t jobOID = 0;                  // for the log
  const std::atomic<bool>* canceled = nullptr;
  // Called with the child's process id once it runs (for tests and cancel).
  std::function<void(pid_t)> started;
};

// The renderer beside the program, or the one PB_RENDERER_PROGRAM names
// (tests put a stand-in there).
std::string programPath();
// The account the renderer takes: its own, else nobody, when this process
// runs as root; the caller's own otherwise. False when none can be found.
bool account(uid_t& uid, gid_t& gid);
// Makes the renderer's system account when it is missing (root only): a
// system user and group without home or login. True when it exists.
bool ensureAccount();
// What the disk of `folder` can give one renderer's output, leaving
// `keepFree` bytes free (at least 1, at most maxOutputBytes).
uint64_t outputLimitFor(const std::string& folder, uint64_t keepFree = minFreeDiskBytes);

// Starts the renderer in its sandbox (`sandboxed` in the source: what it
// holds, step by step) and waits for it to end. Only root drops it
// to the renderer's account and gives it namespaces of its own.
result run(const run_request& request);

// One account of the disk promised and not yet written: the uploads tell
// what they have reserved (run-loop thread), and every running renderer's
// output limit comes out of what is left of the free disk beyond that.
void uploadsReserved(uint64_t bytes);
uint64_t outputsPromised();

// Removes what renderers of an earlier run left in the spool folder (their
// folders with everything in them, unfinished outputs); how many went.
int removeLeftovers(const std::string& spool);

// A raster document converted to PDF by the renderer, in place, after the
// conversions queued before it, on a worker thread; `done` runs on the
// run-loop thread, never before this returns. `keepFree` is asked on the
// run-loop thread as the conversion starts: the disk its output must leave
// (the caller's margin and what it has promised others meanwhile). False
// (done dropped) when too many wait already. Run-loop thread only.
bool convertInTurn(airprint::rasterFormat format, const std::string& path, airprint::pageSize size, int64_t jobOID,
                   std::function<uint64_t()> keepFree, airprint::conversion_callback done);
// Kills the renderer converting the job's document, or drops it from the
// queue; its conversion then fails. Run-loop thread only.
bool cancelConversion(int64_t jobOID);

}  // namespace renderer
}  // namespace pressbridge
