// Any bytes as one client's whole conversation on an AirPrint connection:
// through reception and the IPP operations, answered over a socketpair and
// driven by the real run loop. A crash, a sanitizer report, a connection
// that never lets go, or a document file left behind is a finding.
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include "airprint/connection.h"
#include "airprint/manager.h"
#include "airprint/spooler/spooler_win32.h"
#include "core/log.h"
#include "core/runloop.h"
#include "data/database.h"
#include "data/media.h"
#include "data/model.h"
#include "data/printer.h"
#include "socket_peer.h"

namespace {

using pressbridge::smart_ptr;
namespace airprint = pressbridge::airprint;

// The seeds address these two printers (tests/fuzz/seeds.py).
const char* const openPrinter = "6f1c7a52-0000-4000-8000-00000000f001";
const char* const listedPrinter = "6f1c7a52-0000-4000-8000-00000000f002";

std::string folder(const std::string& path) {
  mkdir(path.c_str(), 0700);
  return path;
}

void addPrinter(const std::string& uuid, bool withAccessList) {
  smart_ptr<pressbridge::model::printer> p(new pressbridge::model::printer());
  p->uuid = uuid;
  p->setName(pressbridge::ustring("Fuzz " + uuid));
  p->setDisplayName("Fuzz " + uuid);
  p->setMake(pressbridge::ustring("Acme"));
  p->setModel(pressbridge::ustring("Laser 1"));
  p->formats = {"application/pdf", "image/urf", "image/jpeg", "image/png"};
  p->media = {new pressbridge::model::media("iso_a4_210x297mm", "A4", 0, 0, 21000, 29700)};
  p->enabled = false;  // nothing is announced
  if (withAccessList) p->acl = {"pb-fuzz-nobody"};
  p->save();
}

// Temporary document names the reception makes ("ipp" + hex + ".tmp").
int documentsLeft() {
  DIR* d = opendir(pressbridge::spooler_impl::instance().spoolFolder().utf8());
  if (d == nullptr) return 0;
  int count = 0;
  while (dirent* e = readdir(d))
    if (std::strncmp(e->d_name, "ipp", 3) == 0) ++count;
  closedir(d);
  return count;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const char* base = getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/pb-fuzz-XXXXXX";
  const std::string root = mkdtemp(pattern.data());
  setenv("PB_COMMON_APPDATA", folder(root + "/common").c_str(), 1);
  setenv("PB_LOCAL_APPDATA", folder(root + "/local").c_str(), 1);
  setenv("TMPDIR", folder(root + "/tmp").c_str(), 1);
  // Every line is formatted, so the log's handling of peer text is covered
  // too; libFuzzer's -close_fd_mask=2 keeps it off the terminal.
  pressbridge::log::setLevel(10);
  pressbridge::runloop::instance();
  pressbridge::model::manager::instance();
  airprint::manager::instance.applicationWillInitialize();
  pressbridge::database::manager::instance().applicationDidInitialize();
  addPrinter(openPrinter, false);
  addPrinter(listedPrinter, true);
  if (!fuzzpeer::runUntil([] { return airprint::manager::instance.printers.size() == 2; }, 5000)) {
    fprintf(stderr, "the AirPrint manager did not take up the printers\n");
    abort();
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  int serviceEnd = -1;
  const int peer = fuzzpeer::socketPair(serviceEnd);

  // A device on loopback, as far as the service can tell.
  smart_ptr<pressbridge::socket> accepted(new pressbridge::socket(serviceEnd));
  auto* address = reinterpret_cast<sockaddr_in*>(&accepted->peerAddress);
  address->sin_family = AF_INET;
  address->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address->sin_port = htons(50000);
  accepted->peerAddressLength = sizeof(sockaddr_in);
  accepted->addressText = "127.0.0.1";
  accepted->hardwareAddressText = "localhost";

  bool closed = false;
  smart_ptr<airprint::connection> service(
      new airprint::connection(*accepted, [&closed](smart_ptr<pressbridge::socket>&) { closed = true; }));
  accepted = nullptr;

  if (!fuzzpeer::sendUntilClosed(peer, data, size, size, closed)) {
    fprintf(stderr, "the connection was still open 10 s after the client's last byte\n");
    abort();
  }
  fuzzpeer::drain(peer);
  ::close(peer);
  service = nullptr;
  // Closures the connection posted on its way out.
  for (int i = 0; i < 3; ++i) pressbridge::runloop::instance()->run(0);
  if (documentsLeft() != 0) {
    fprintf(stderr, "a document file outlived its request\n");
    abort();
  }
  return 0;
}
