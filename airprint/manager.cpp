// The AirPrint manager: printers follow their rows, HTTP connections become
// AirPrint connections.
#include "airprint/manager.h"

#include <strings.h>
#include <exception>
#include "airprint/connection.h"
#include "core/log.h"
#include "data/model.h"
#include "data/printer.h"
#include "service/reactor.h"

namespace pressbridge {
namespace airprint {

// Ties the service port and the printer table to the AirPrint objects. The constructor hands the
// reactor the functions that recognise a request and list the adopted connections; adopt then
// turns an accepted socket into a connection that stays listed until its closed callback runs.
// Once applicationWillInitialize has registered the observer, row changes arrive in
// objectWasUpdated and objectWasRemoved, which create, refresh or drop the matching printer.
// Requests find theirs by path through printerForURI.
manager manager::instance;

namespace {

void listConnections(std::vector<reactor::adopted_connection>& into) {
  // Going through openConnections drops the closed entries first, so they do not count towards the
  // caps.
  for (const auto& c : manager::instance.openConnections())
    into.push_back({smart_ptr<socket>(c.get()), c->quietSince(), c->busy(), c->inRequest});
}

}  // namespace

// The front end's caps count these connections.
manager::manager() {
  reactor::listAdopted = listConnections;
  reactor::mayBeRequest = mayBeRequest;
  reactor::isRequest = isRequest;
}

manager::~manager() = default;

int manager::applicationWillInitialize() {
  if (!needsInitialization) return 0;
  database::manager& db = database::manager::instance();
  model::manager& models = model::manager::instance();
  if (models.needsInitialization) models.applicationWillInitialize();
  db.addObserver(model::printer::table(), this);
  needsInitialization = 0;
  return 0;
}

int manager::applicationDidInitialize() { return needsInitialization; }

void manager::applicationWillTerminate() {
  database::manager::instance().removeObserver(model::printer::table(), this);
}

std::string manager::name() { return "ipp"; }

namespace {

const char* const methods[] = {"get", "pos", "opt", "hea"};

}  // namespace

bool manager::mayBeRequest(const char* bytes, size_t length) {
  // Three letters or more are for isRequest to judge, so the two functions never both say yes:
  // "PO" may still become a request, "POS" already is one.
  if (bytes == nullptr || length == 0 || length >= methodLetters) return false;
  for (const char* m : methods)
    if (strncasecmp(bytes, m, length) == 0) return true;
  return false;
}

bool manager::isRequest(const char* bytes, size_t length) {
  if (bytes == nullptr || length < methodLetters) return false;
  for (const char* m : methods)
    if (strncasecmp(bytes, m, methodLetters) == 0) return true;
  return false;
}

bool manager::adopt(socket& accepted, const char* bytes, int length, socket::closed_callback closed) {
  // A negative length is refused before the cast, which would turn it into a huge size.
  if (length < 0 || !isRequest(bytes, static_cast<size_t>(length))) return false;
  try {
    manager* self = this;
    // Takes the connection off the list by its address, then passes the event on to the caller's
    // callback, which may be empty.
    socket::closed_callback forget = [self, closed](smart_ptr<socket>& closing) {
      self->connections.remove_if([&closing](const smart_ptr<connection>& c) { return c.get() == closing.get(); });
      if (closed) closed(closing);
    };
    smart_ptr<connection> made(new connection(accepted, std::move(forget)));  // held by the run loop
    // A connection that has already closed while being constructed is not listed, but the socket
    // still counts as adopted.
    if (made->sock != INVALID_SOCKET) connections.push_back(made);
  } catch (const std::exception&) {
    return false;
  }
  return true;
}

const std::list<smart_ptr<connection>>& manager::openConnections() {
  connections.remove_if([](const smart_ptr<connection>& c) { return c->sock == INVALID_SOCKET; });
  return connections;
}

void manager::objectWasUpdated(const std::string& table, int64_t rowid) {
  smart_ptr<printer> found;
  for (const auto& p : printers)
    if (p->oid == rowid) {
      found = p;
      break;
    }
  model::printer_ptr row = model::printer::findByOID(rowid);
  PB_LOG(log::verbose, "pressbridge::airprint::manager::objectWasUpdated", "objectWasUpdated: %s -> %lld",
         table.c_str(), static_cast<long long>(rowid));
  // A row that can no longer be read went away after the write.
  if (!row || !row->exists) {
    if (found) objectWasRemoved(table, rowid);
    return;
  }
  if (found) {
    // The same object is kept, so a request that holds the printer sees the new attributes.
    found->refresh();
    return;
  }
  // The constructor announces an enabled printer and the set is built after it; the printer is
  // listed only when neither throws.
  try {
    smart_ptr<printer> created(new printer(rowid));
    created->setupAttributes();
    printers.push_back(created);
  } catch (const std::exception& e) {
    PB_LOG(log::error, "pressbridge::airprint::manager::objectWasUpdated", "unable to add printer %lld: %s",
           static_cast<long long>(rowid), e.what());
  }
}

void manager::objectWasRemoved(const std::string& table, int64_t rowid) {
  for (auto it = printers.begin(); it != printers.end(); ++it) {
    if ((*it)->oid == rowid) {
      // A request may still hold the printer; its row is gone, so is its name.
      (*it)->withdraw();
      // Erasing invalidates the iterator, so the loop must end here.
      printers.erase(it);
      return;
    }
  }
}

smart_ptr<printer> manager::printerForURI(const std::string& uri) {
  char scheme[16] = "", user[64] = "", host[64] = "", resource[256] = "";
  int port = 0;
  // Statuses below OK are errors, a part too long for its buffer among them. Those above are
  // warnings, such as a missing scheme, and still give a path to compare.
  if (httpSeparateURI(HTTP_URI_CODING_ALL, uri.c_str(), scheme, sizeof scheme, user, sizeof user, host, sizeof host,
                      &port, resource, sizeof resource) < HTTP_URI_STATUS_OK)
    return nullptr;
  for (const auto& p : printers)
    if (p->resource == resource) return p;
  return nullptr;
}

}  // namespace airprint
}  // namespace pressbridge
