// The AirPrint side of the service port: recognises HTTP on new connections
// and keeps one AirPrint printer for every printer row that exists.
#pragma once
#include <cstdint>
#include <list>
#include <string>
#include "airprint/connection.h"
#include "airprint/printer.h"
#include "core/object.h"
#include "core/socket.h"
#include "data/database.h"

namespace pressbridge {
namespace airprint {

class manager : public ipc, public database::observer {
 public:
  manager();
  ~manager() override;

  int applicationWillInitialize() override;
  int applicationDidInitialize() override;
  void applicationWillTerminate() override;
  std::string name() override;
  // GET, POST, OPTIONS and HEAD (any case) become AirPrint connections.
  bool adopt(socket& accepted, const char* bytes, int length, socket::closed_callback closed) override;
  // Bytes that may still become a method adopt takes: fewer than it needs
  // to tell, all of them a method's first letters.
  static bool mayBeRequest(const char* bytes, size_t length);
  // Bytes that begin with a method adopt takes.
  static bool isRequest(const char* bytes, size_t length);
  // Bytes enough to tell.
  static constexpr size_t methodLetters = 3;

  // The AirPrint connections open now (the front end's caps count them and
  // pick among them one that gives way).
  const std::list<smart_ptr<connection>>& openConnections();

  void objectWasUpdated(const std::string& table, int64_t rowid) override;
  void objectWasRemoved(const std::string& table, int64_t rowid) override;

  // The printer whose resource is the URI's path, whatever its scheme, host
  // and port; null when none is.
  smart_ptr<printer> printerForURI(const std::string& uri);

  std::list<smart_ptr<printer>> printers;
  // Held until their closed callback runs (or found closed).
  std::list<smart_ptr<connection>> connections;

  static manager instance;
};

}  // namespace airprint
}  // namespace pressbridge
