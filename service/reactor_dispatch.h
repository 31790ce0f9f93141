// Job dispatch's settings and what it tells others, apart from the
// reactor's own.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <json/value.h>

namespace pressbridge {
namespace jsonrpc {
class connection;
}
namespace dispatch {

// How long the phone's Print-Job waits for a desktop program's outcome;
// then it is answered with the job processing, and the row follows the
// outcome when it comes. PB_PRINT_ANSWER_MS shortens it for tests.
extern int answerMilliseconds;
// How long a request whose link closed waits for its desktop program to
// come back and report it; then the job is aborted. PB_PRINT_ORPHAN_MS
// shortens it for tests.
extern int orphanMilliseconds;
// The longest reason of a failure taken from a desktop program.
constexpr size_t maxReasonBytes = 300;

// Whether the job's "print" request went to a desktop program that has not
// told its outcome yet: it can no longer be stopped from here.
bool heldByDesktop(int64_t oid);

// Why the desktop program could not perform the job (empty when it did not
// say), once: for the phone's answer.
std::string takeFailureReason(int64_t oid);

// A desktop program's "printEnded" [job uuid, error, job state, Windows job
// id, optional reason]: the outcome of a request whose link closed, from a
// link of the same account; (0, 5, 0) says it is still under way. The
// reply's code: 0, or one of these.
constexpr int invalidReport = 87;  // ERROR_INVALID_PARAMETER
constexpr int unknownJob = 2;      // ERROR_FILE_NOT_FOUND
int printEnded(jsonrpc::connection& link, const Json::Value& params);

}  // namespace dispatch
}  // namespace pressbridge
