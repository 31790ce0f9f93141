// What one renderer may cost, and how it talks to the program that starts
// it. The service sets the hard limits before the renderer reads a byte of
// the document; the renderer may only lower them.
#pragma once
#include <cstdint>

namespace pressbridge {
namespace renderer {

// The program beside the service and the desktop program.
#define PB_RENDERER_PROGRAM_NAME "PressbridgeRenderer"
// The account it runs under when started by root; "nobody" without it.
constexpr const char* accountName = "pressbridge-render";
constexpr const char* fallbackAccountName = "nobody";

// Resident memory: the starter watches the child's resident set and kills
// it past this. Builds without sanitizers also cap the address space.
constexpr uint64_t maxResidentBytes = 1024ull * 1024 * 1024;
constexpr uint64_t maxAddressSpaceBytes = 3 * maxResidentBytes;
// How often the starter looks at the child.
constexpr int watchIntervalMs = 20;
// Processor time (RLIMIT_CPU, soft; the hard limit kills a few seconds on),
// and wall time for a renderer that waits instead of working.
constexpr int maxCPUSeconds = 300;
constexpr int maxWallSeconds = 2 * maxCPUSeconds;
// Output (RLIMIT_FSIZE): at most what the disk keeps free for it, and, once
// the renderer knows its pages, a fixed part and an allowance per page that
// a blank page with its fonts fits, plus what its pictures may take.
constexpr uint64_t minFreeDiskBytes = 64ull * 1024 * 1024;
constexpr uint64_t maxOutputBytes = 4ull * 1024 * 1024 * 1024;
constexpr uint64_t fixedOutputBytes = 16ull * 1024 * 1024;
constexpr uint64_t outputBytesPerPage = 256ull * 1024;

// Processes and threads of the renderer's account at once (RLIMIT_NPROC):
// every renderer that may run together (four drawing, one converting),
// with room for a few more; a renderer that forks finds it soon.
constexpr int maxProcesses = 16;

// Scheduling priority (nice): rendering is batch work, and on a busy
// computer the service's answers to other clients come first.
constexpr int niceness = 10;

// An image's pixels, checked from its header before it is decoded.
constexpr int maxImageSide = 30000;
constexpr uint64_t maxImagePixels = 100'000'000;

// Descriptors the renderer is given; it closes every other one.
constexpr int documentDescriptor = 0;  // the document, read only
constexpr int resultDescriptor = 1;    // its one-line result
constexpr int logDescriptor = 2;       // the starter's standard error
constexpr int outputDescriptor = 3;    // the PDF it writes

// Exit codes past 0 (drawn or converted).
enum exitCode {
  exitFailed = 1,    // the document cannot be read or drawn
  exitUsage = 2,     // a bad command line
  exitTooLarge = 3,  // the document is past a bound (memory, pixels)
  exitStart = 4,     // it could not take its account or limits
};

}  // namespace renderer
}  // namespace pressbridge
