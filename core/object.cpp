/*
 * Each constructor pushes its object onto a static list, so a protocol handler joins both lists.
 */
#include "core/object.h"

namespace pressbridge {

component* component::first = nullptr;
ipc* ipc::firstHandler = nullptr;

component::component() : needsInitialization(1), next(first) { first = this; }

component::~component() = default;

ipc::ipc() : nextHandler(firstHandler) { firstHandler = this; }

}  // namespace pressbridge
