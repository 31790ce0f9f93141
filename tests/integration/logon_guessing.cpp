// Password guessing against the real program over TLS on loopback, the
// sandbox's PAM service recording every failed check: a listed user
// guessed at from 200 source addresses, and root on a published access list.
// Meanwhile another client's Get-Printer-Attributes is answered at once.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <algorithm>
#include <cctype>
#include <fstream>
#include <functional>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>
#include "integration/access_lists.h"

namespace {

using Clock = std::chrono::steady_clock;
using ipptest::port;
namespace fs = std::filesystem;


// Get-Printer-Attributes of the resource on loopback, with Basic credentials
// when given.
std::string getPrinterAttributes(const std::string& resource, const std::string& credentials = "") {
  return ipptest::getPrinterAttributes("127.0.0.1", resource, credentials);
}

// The HTTP status of one answer read through `read`, 0 when none came;
// its head into `head` when given.
template <class Read>
int readAnswer(Read read, std::string* head = nullptr) {
  std::string got;
  char buffer[4096];
  size_t end;
  while ((end = got.find("\r\n\r\n")) == std::string::npos) {
    const int n = read(buffer, sizeof buffer);
    if (n <= 0) return 0;
    got.append(buffer, static_cast<size_t>(n));
  }
  size_t length = 0;
  const size_t field = got.find("Content-Length: ");
  if (field != std::string::npos && field < end) length = std::stoul(got.substr(field + 16));
  while (got.size() < end + 4 + length) {
    const int n = read(buffer, sizeof buffer);
    if (n <= 0) return 0;
    got.append(buffer, static_cast<size_t>(n));
  }
  if (head != nullptr) *head = got.substr(0, end + 4);
  return got.size() > 12 ? std::stoi(got.substr(9, 3)) : 0;
}

// A connection from the given loopback source address to the service.
int connectFrom(const std::string& source) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  timeval limit{30, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  sockaddr_in local = {};
  local.sin_family = AF_INET;
  inet_pton(AF_INET, source.c_str(), &local.sin_addr);
  sockaddr_in remote = {};
  remote.sin_family = AF_INET;
  remote.sin_port = htons(port);
  remote.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Opens with TLS from the source address and tries the credentials `tries`
// times on that connection; the HTTP statuses.
std::vector<int> guess(const std::string& source, const std::string& resource, const std::string& credentials,
                       int tries) {
  std::vector<int> statuses;
  const int fd = connectFrom(source);
  if (fd < 0) return statuses;
  SSL_CTX* context = SSL_CTX_new(TLS_client_method());
  SSL* session = SSL_new(context);
  SSL_set_fd(session, fd);
  if (SSL_connect(session) == 1) {
    for (int i = 0; i < tries; ++i) {
      const std::string request = getPrinterAttributes(resource, credentials);
      if (SSL_write(session, request.data(), static_cast<int>(request.size())) <= 0) break;
      const int status = readAnswer([&](char* b, int n) { return SSL_read(session, b, n); });
      statuses.push_back(status);
      if (status == 0) break;
    }
  }
  SSL_free(session);
  SSL_CTX_free(context);
  ERR_clear_error();
  ::close(fd);
  return statuses;
}

// One TLS connection from a loopback address that sends one request and,
// unless it leaves first, reads the answer.
struct tlsGuess {
  tlsGuess(const std::string& source, const std::string& request) {
    fd = connectFrom(source);
    if (fd < 0) return;
    context = SSL_CTX_new(TLS_client_method());
    session = SSL_new(context);
    SSL_set_fd(session, fd);
    sent = SSL_connect(session) == 1 &&
           SSL_write(session, request.data(), static_cast<int>(request.size())) == static_cast<int>(request.size());
  }
  ~tlsGuess() { leave(); }
  int answer() {
    if (!sent) return 0;
    return readAnswer([&](char* b, int n) { return SSL_read(session, b, n); }, &head);
  }
  // Gone without a word: no close_notify, the socket closed.
  void leave() {
    if (session != nullptr) SSL_free(session);
    if (context != nullptr) SSL_CTX_free(context);
    session = nullptr;
    context = nullptr;
    ERR_clear_error();
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  int fd = -1;
  SSL_CTX* context = nullptr;
  SSL* session = nullptr;
  bool sent = false;
  std::string head;
};

class Guessing : public ipptest::accessListService {
 protected:
  static void SetUpTestSuite() {
    accessListService::SetUpTestSuite();
    if (!started || !accountMade) return;
    // The sandbox's PAM service, with pam_faillock around pam_unix so that
    // every failed check is recorded for its name (without a process per
    // check, which would stand still the whole program under the sanitizers).
    counted = program->box.root / "pam-checks";
    fs::create_directories(counted);
    slowChecks(false);
  }

  void TearDown() override {
    slowChecks(false);
    program->extra.clear();
    accessListService::TearDown();
  }

  // Every check made waits a while first (a process that sleeps), so that
  // checks queue behind it; PAM reads the file anew for each check.
  static void slowChecks(bool slow) {
    if (counted.empty()) return;
    const std::string tally = " dir=" + counted.string() + " deny=100000 unlock_time=1";
    std::ofstream file(program->box.pam / "pressbridge");
    if (slow) file << "auth     optional   pam_exec.so quiet /bin/sleep 2\n";
    file << "auth     required   pam_faillock.so preauth silent" << tally << "\n"
         << "auth     [success=1 default=ignore] pam_unix.so nodelay\n"
         << "auth     [default=die] pam_faillock.so authfail" << tally << "\n"
         << "auth     sufficient pam_faillock.so authsucc" << tally << "\n"
         << "account  required   pam_unix.so\n";
  }

  // The program restarted: each test starts with no failure counted.
  void restart() {
    link.reset();
    ASSERT_TRUE(program->start()) << program->logText();
    link = std::make_unique<integration::observer>(rows);
    ASSERT_TRUE(link->connect());
    ASSERT_TRUE(call(R"({"method":"observe","params":[true],"id":1})", 1));
    ASSERT_TRUE(waitForRows(ipptest::testQueues));
  }

  // Forgets the failed checks PAM recorded for the name (a success does too).
  static void resetChecks(const std::string& name) {
    runCommand({"faillock", "--dir", counted.string(), "--user", name, "--reset"});
  }

  // The failed checks PAM recorded for the name.
  static std::vector<std::string> checksOf(const std::string& name) {
    std::string out;
    runCommand({"faillock", "--dir", counted.string(), "--user", name}, "", &out);
    std::vector<std::string> found;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);)
      if (!line.empty() && std::isdigit(static_cast<unsigned char>(line[0]))) found.push_back(line);
    return found;
  }

  // Runs the attack while a plain client asks for pressbridge-color's
  // attributes every 20 ms; the slowest answer, in milliseconds.
  double slowestAnswerDuring(const std::function<void()>& attack) {
    std::atomic<bool> done{false};
    double slowest = 0;
    int answered = 0;
    std::thread other([&] {
      const std::string resource = "/printer/" + rows.at("pressbridge-color")["uuid"].asString();
      int fd = -1;
      while (!done) {
        if (fd < 0) fd = connectFrom("127.0.0.1");
        const std::string request = getPrinterAttributes(resource);
        const auto start = Clock::now();
        const bool sent = ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size());
        const int status = sent ? readAnswer([&](char* b, int n) { return static_cast<int>(::recv(fd, b, n, 0)); }) : 0;
        const double took = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        if (status == 200) {
          slowest = std::max(slowest, took);
          ++answered;
        } else {
          ::close(fd);  // closed while idle: a new one
          fd = -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      if (fd >= 0) ::close(fd);
    });
    attack();
    done = true;
    other.join();
    EXPECT_GT(answered, 5);
    return slowest;
  }

  static inline fs::path counted;
};

TEST_F(Guessing, TwoHundredAddressesGuessingOneListedUser) {
  restart();
  ASSERT_EQ(publishWithList("pressbridge-guess", {user}, 2), 0);
  std::vector<int> statuses;
  std::mutex lock;
  const auto start = Clock::now();
  const double slowest = slowestAnswerDuring([&] {
    // Eight at a time: each handshake costs the one run loop a signature.
    std::vector<std::thread> attackers;
    for (int t = 0; t < 8; ++t)
      attackers.emplace_back([&, t] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20 * t));
        for (int a = 0; a < 25; ++a) {
          const auto got = guess("127.0.3." + std::to_string(1 + t * 25 + a), resource, user + ":Wrong-pass", 5);
          std::lock_guard<std::mutex> hold(lock);
          statuses.insert(statuses.end(), got.begin(), got.end());
        }
      });
    for (auto& t : attackers) t.join();
  });
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  EXPECT_EQ(statuses.size(), 1000u);
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 401), static_cast<long>(statuses.size()));
  // Five at once, then one every 3 s at most, whatever the address.
  const size_t asked = checksOf(user).size();
  EXPECT_GE(asked, 1u);
  EXPECT_LE(asked, 5u + static_cast<size_t>(seconds / 3.0) + 1u) << seconds << " s";
  EXPECT_LT(slowest, 100.0);
  std::cout << "PAM checks: " << asked << " in " << seconds << " s; slowest other answer " << slowest << " ms\n";
}

TEST_F(Guessing, RootOnAPublishedAccessListIsNeverChecked) {
  restart();
  // Only root: refused, the printer would be open to everybody otherwise.
  EXPECT_EQ(publishWithList("pressbridge-root", {"root"}, 3), 5);
  // Beside a person: root and the system account leave the list.
  ASSERT_EQ(publishWithList("pressbridge-root", {"root", "daemon", user}, 4), 0);
  ASSERT_TRUE(waitForRows({"pressbridge-root"}));
  Json::Value expected(Json::arrayValue);
  expected.append(user);
  EXPECT_EQ(rows.at("pressbridge-root")["acl"], expected);
  std::vector<int> statuses;
  const double slowest = slowestAnswerDuring([&] {
    for (int a = 1; a <= 20; ++a) {
      const auto got = guess("127.0.4." + std::to_string(a), resource, "root:Wrong-pass", 1);
      statuses.insert(statuses.end(), got.begin(), got.end());
    }
  });
  EXPECT_EQ(statuses, std::vector<int>(20, 401));
  EXPECT_TRUE(checksOf("root").empty());
  EXPECT_LT(slowest, 100.0);
}

// The service's own load is no wrong password: with room for one waiting
// check, the tries behind it are told to come back later (503 with
// Retry-After), PAM never hears of them, and the right password is then
// accepted at once.
TEST_F(Guessing, AFullQueueAnswers503AndBooksNoFailure) {
  program->extra = {"PB_MAX_QUEUED_LOGONS=1"};
  restart();
  ASSERT_EQ(publishWithList("pressbridge-queue", {user}, 5), 0);
  slowChecks(true);
  const std::string wrong = getPrinterAttributes(resource, user + ":Wrong-pass");
  resetChecks(user);
  std::vector<std::unique_ptr<tlsGuess>> tries;
  tries.reserve(4);
  std::vector<int> statuses(4, -1);
  std::vector<std::thread> readers;
  const double slowest = slowestAnswerDuring([&] {
    // The first is being checked, the second waits, the last two find no room.
    for (int i = 0; i < 4; ++i) {
      tries.push_back(std::make_unique<tlsGuess>("127.0.5." + std::to_string(i + 1), wrong));
      EXPECT_TRUE(tries.back()->sent) << i;
      tlsGuess* t = tries.back().get();
      readers.emplace_back([&statuses, t, i] { statuses[i] = t->answer(); });
      std::this_thread::sleep_for(std::chrono::milliseconds(400));
    }
    for (auto& r : readers) r.join();
  });
  EXPECT_EQ(statuses, std::vector<int>({401, 401, 503, 503}));
  for (int i = 2; i < 4; ++i) EXPECT_NE(tries[i]->head.find("\r\nRetry-After: "), std::string::npos) << tries[i]->head;
  EXPECT_EQ(checksOf(user).size(), 2u);
  EXPECT_TRUE(program->waitForLog("too many password checks waiting", 1000));
  slowChecks(false);
  EXPECT_EQ(guess("127.0.5.9", resource, user + ":" + password, 1), std::vector<int>({200}));
  EXPECT_LT(slowest, 100.0);
}

// Guessers that leave before their turn cost no PAM check: a held
// connection sees its peer's close, and the queue drops its check.
TEST_F(Guessing, GuessesFromClosedConnectionsCostNoCheck) {
  restart();
  ASSERT_EQ(publishWithList("pressbridge-leave", {user}, 6), 0);
  slowChecks(true);
  const std::string wrong = getPrinterAttributes(resource, user + ":Wrong-pass");
  resetChecks(user);
  int first = -1;
  const double slowest = slowestAnswerDuring([&] {
    tlsGuess stays("127.0.6.1", wrong);
    EXPECT_TRUE(stays.sent);
    std::thread reader([&] { first = stays.answer(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    for (int i = 2; i <= 5; ++i) {
      tlsGuess leaves("127.0.6." + std::to_string(i), wrong);
      EXPECT_TRUE(leaves.sent);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      leaves.leave();
    }
    reader.join();
    // Time enough for the next check, had one been made.
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  });
  EXPECT_EQ(first, 401);
  EXPECT_EQ(checksOf(user).size(), 1u) << "only the guess that waited for its answer was checked";
  slowChecks(false);
  // Answered once the dropped ones are gone, not after their checks.
  const auto start = Clock::now();
  EXPECT_EQ(guess("127.0.6.9", resource, user + ":" + password, 1), std::vector<int>({200}));
  EXPECT_LT(std::chrono::duration<double>(Clock::now() - start).count(), 2.0);
  EXPECT_LT(slowest, 100.0);
}

}  // namespace
