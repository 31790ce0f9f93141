// Print-Job against the real program over loopback: the median time from
// the end of a one-page PDF request to its answer, and from the request to
// the job's completion, beside lp of the same PDF straight to the same CUPS
// queue (completion over lp's as a ratio).
#include <benchmark/benchmark.h>
#include <cups/cups.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>
#include "airprint/urf_support.h"
#include "bench_service.h"

namespace {

using clock_type = std::chrono::steady_clock;

const char* const queue = "pressbridge-color";
// Each run prints one job through the program and one through lp, so a full benchmark puts twenty
// jobs on the queue.
constexpr int runs = 10;
constexpr int completionSeconds = 60;

using benchservice::service;

// The program's printer for the queue, once its set-up pass published it.
std::string printerResource() {
  // Looked up on the first call only; an empty result is kept as well, for the life of the
  // process.
  static const std::string uuid = benchservice::printerUUID(queue);
  return uuid.empty() ? std::string() : "/printer/" + uuid;
}

const std::string& onePagePDF() {
  // Made once, so both ways of printing use the same file. mkdtemp writes the directory's name
  // into its argument, which is why the pattern is an array and not a literal.
  static const std::string path = [] {
    char pattern[] = "/tmp/pb-print-bench-XXXXXX";
    const std::string file = std::string(mkdtemp(pattern)) + "/one-page.pdf";
    urftest::makePDF(file, 1);
    return file;
  }();
  return path;
}

double milliseconds(clock_type::time_point from, clock_type::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

// Takes a copy, so sorting leaves the caller's order alone. An even count gives the upper of the
// two middle values: index 5, the sixth smallest, for ten runs.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

// One request on a connection of its own: the IPP body of the answer, and
// the time its last request byte was sent.
// Content-Length covers the IPP part and the document together: a length of
// the document alone (as cupsSendRequest takes it, without ippLength) cuts
// the body, and the program answers the message it could not decode.
std::string exchange(const std::string& resource, ipp_t* request, const std::string& document,
                     clock_type::time_point* sent = nullptr) {
  std::string body;
  ipp_state_t state;
  // ippWriteIO carries on from the state held in the message, so it is set to idle to begin with
  // the IPP header.
  ippSetState(request, IPP_STATE_IDLE);
  // One call may write only part of the message; the data state means that the end-of-attributes
  // tag is out and the document may follow.
  do
    state = ippWriteIO(
        &body,
        [](void* context, ipp_uchar_t* data, size_t length) -> ssize_t {
          static_cast<std::string*>(context)->append(reinterpret_cast<char*>(data), length);
          return static_cast<ssize_t>(length);
        },
        1, nullptr, request);
  while (state != IPP_STATE_DATA && state != IPP_STATE_ERROR);
  const std::string text = "POST " + resource + " HTTP/1.0\r\nHost: 127.0.0.1\r\nContent-Type: application/ipp\r\n" +
                           "Content-Length: " + std::to_string(body.size() + document.size()) + "\r\n\r\n" + body +
                           document;
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(integration::servicePort);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string answer;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
    timeval limit{60, 0};
    // Bounds each wait for bytes, so a server that goes silent ends the read loop instead of
    // hanging the benchmark.
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    size_t at = 0;
    while (at < text.size()) {
      // send may take only part of the text, hence the loop. MSG_NOSIGNAL turns a connection
      // closed by the server into an error return, where SIGPIPE would end the process.
      const ssize_t n = ::send(fd, text.data() + at, text.size() - at, MSG_NOSIGNAL);
      if (n <= 0) break;
      at += size_t(n);
    }
    if (sent) *sent = clock_type::now();
    // The answer ends where its Content-Length says.
    char buffer[65536];
    ssize_t n;
    size_t end = std::string::npos, length = 0;
    while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0) {
      answer.append(buffer, size_t(n));
      // Searches all that has arrived so far, because the blank line may be split between two
      // reads.
      if (end == std::string::npos && (end = answer.find("\r\n\r\n")) != std::string::npos) {
        // A match beyond `end` would lie in the body and is not taken for the header. The 16 is
        // the length of "Content-Length: ".
        const size_t field = answer.find("Content-Length: ");
        length = field != std::string::npos && field < end ? std::stoul(answer.substr(field + 16)) : 0;
      }
      // The 4 is the blank line's CRLFCRLF: with `end` at 100 and a length of 300, the answer is
      // complete at 404 bytes.
      if (end != std::string::npos && answer.size() >= end + 4 + length) break;
    }
  }
  ::close(fd);
  const size_t end = answer.find("\r\n\r\n");
  return end == std::string::npos ? std::string() : answer.substr(end + 4);
}

// The caller owns the message and must ippDelete it. An IPP header alone takes 8 bytes, so
// anything shorter, such as the empty string from a failed exchange, gives null.
ipp_t* decode(const std::string& body) {
  if (body.size() < 8) return nullptr;
  struct cursor {
    const std::string* bytes;
    size_t at;
  } c{&body, 0};
  ipp_t* message = ippNew();
  ipp_state_t state;
  do
    state = ippReadIO(
        &c,
        [](void* context, ipp_uchar_t* data, size_t length) -> ssize_t {
          auto* self = static_cast<cursor*>(context);
          // Hands out no more than is left, then 0, so a truncated message ends the loop below
          // rather than reading past the string.
          const size_t n = std::min(length, self->bytes->size() - self->at);
          std::memcpy(data, self->bytes->data() + self->at, n);
          self->at += n;
          return static_cast<ssize_t>(n);
        },
        1, nullptr, message);
  while (state != IPP_STATE_DATA && state != IPP_STATE_ERROR);
  return message;
}

// The job's state as the server answering on `http` reports it (the
// program, on a connection of its own, when null).
int jobState(http_t* http, const std::string& printerURI, const std::string& resource, int jobID) {
  ipp_t* request = ippNewRequest(IPP_OP_GET_JOB_ATTRIBUTES);
  ippSetRequestId(request, 2);
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, printerURI.c_str());
  ippAddInteger(request, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "job-id", jobID);
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, "bench");
  // cupsDoRequest frees the request itself; only the other branch, where exchange merely encodes
  // it, has to delete it.
  ipp_t* response = http ? cupsDoRequest(http, request, resource.c_str()) : nullptr;
  if (!http) {
    response = decode(exchange(resource, request, std::string()));
    ippDelete(request);
  }
  ipp_attribute_t* state = response ? ippFindAttribute(response, "job-state", IPP_TAG_ENUM) : nullptr;
  // 0 stands for no answer or no job-state. It is below every real state, so waitForEnd simply
  // asks again. The value is read before the response that owns the attribute is deleted.
  const int value = state ? ippGetInteger(state, 0) : 0;
  ippDelete(response);
  return value;
}

// Canceled (7), aborted (8) and completed (9) all count as the end. The 20 ms pause limits how
// finely completion times resolve, equally for the program and for lp.
bool waitForEnd(http_t* http, const std::string& printerURI, const std::string& resource, int jobID) {
  const auto deadline = clock_type::now() + std::chrono::seconds(completionSeconds);
  while (clock_type::now() < deadline) {
    if (jobState(http, printerURI, resource, jobID) >= IPP_JSTATE_CANCELED) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// Both in milliseconds, filled in only when printThroughService returns true.
struct timing {
  double answer = 0, completion = 0;
};

// One Print-Job to the program, timed; false when it was not printed.
bool printThroughService(const std::string& document, timing& t) {
  const std::string resource = printerResource();
  const std::string uri = "ipp://127.0.0.1:" + std::to_string(integration::servicePort) + resource;
  ipp_t* request = ippNewRequest(IPP_OP_PRINT_JOB);
  ippSetRequestId(request, 1);
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, uri.c_str());
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, "bench");
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "job-name", nullptr, "print-job-bench");
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_MIMETYPE, "document-format", nullptr, "application/pdf");
  // Taken before the request is encoded and the connection opened, so completion includes both;
  // the answer time counts from `sent` instead.
  const auto start = clock_type::now();
  clock_type::time_point sent;
  ipp_t* response = decode(exchange(resource, request, document, &sent));
  const auto answered = clock_type::now();
  ippDelete(request);
  ipp_attribute_t* id = response ? ippFindAttribute(response, "job-id", IPP_TAG_INTEGER) : nullptr;
  const bool ok = response && ippGetStatusCode(response) == IPP_STATUS_OK && id;
  const int jobID = ok ? ippGetInteger(id, 0) : 0;
  ippDelete(response);
  if (!ok || !waitForEnd(nullptr, uri, resource, jobID)) return false;
  t.answer = milliseconds(sent, answered);
  t.completion = milliseconds(start, clock_type::now());
  return true;
}

// lp of the same file to the queue, timed to the CUPS job's end.
bool printThroughLp(http_t* cups, double& completion) {
  const std::string out = onePagePDF() + ".lp";
  const auto start = clock_type::now();
  if (!urftest::runProgram({"lp", "-d", queue, "-t", "print-job-bench-lp", onePagePDF()}, out)) return false;
  // Stays 0 when lp's output names no job, which fails the check below.
  int jobID = 0;
  const std::string said = urftest::readFile(out);
  const size_t dash = said.find(std::string(queue) + "-");
  // `dash` is where the queue's name begins, so its 17 characters and the hyphen are skipped:
  // "pressbridge-color-42 (1 file(s))" gives 42, as atoi stops at the space.
  if (dash != std::string::npos) jobID = std::atoi(said.c_str() + dash + std::strlen(queue) + 1);
  const std::string resource = std::string("/printers/") + queue;
  if (jobID <= 0 || !waitForEnd(cups, "ipp://localhost" + resource, resource, jobID)) return false;
  completion = milliseconds(start, clock_type::now());
  return true;
}

void OnePagePDF(benchmark::State& state) {
  if (printerResource().empty()) {
    state.SkipWithError("the program did not publish the queue");
    return;
  }
  const std::string document = urftest::readFile(onePagePDF());
  // One connection serves all the polling of the CUPS jobs; a failure to connect is caught in the
  // loop.
  http_t* cups = httpConnect2("localhost", 631, nullptr, AF_UNSPEC, HTTP_ENCRYPTION_IF_REQUESTED, 1, 30000, nullptr);
  std::vector<double> answers, completions, lpCompletions;
  for (auto _ : state) {
    for (int i = 0; i < runs; ++i) {
      timing t;
      double lp = 0;
      // The two jobs run one after the other in each round, so a change in the machine's load
      // falls on both series.
      if (!cups || !printThroughService(document, t) || !printThroughLp(cups, lp)) {
        state.SkipWithError("a job was not printed");
        break;
      }
      // Added only after both jobs have ended, which keeps the three series equally long.
      answers.push_back(t.answer);
      completions.push_back(t.completion);
      lpCompletions.push_back(lp);
    }
  }
  if (cups) httpClose(cups);
  state.counters["answer_ms"] = median(answers);
  state.counters["completion_ms"] = median(completions);
  state.counters["lp_completion_ms"] = median(lpCompletions);
  // A ratio of medians, not a median of ratios: 3000 ms against 2000 ms gives 1.5. It is 0 when no
  // lp job was timed.
  state.counters["completion_ratio"] = median(lpCompletions) > 0 ? median(completions) / median(lpCompletions) : 0;
}
// The repeats are in the inner loop, so a single iteration is fixed; otherwise the library would
// choose how often to print the whole set.
BENCHMARK(OnePagePDF)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
