// The JSON-RPC method interface between the print service and a desktop
// program: the service implements it (the reactor), the desktop program's
// link to the service implements it by sending requests.
#pragma once
#include <functional>
#include <list>
#include <string>
#include <json/value.h>
#include "core/object.h"
#include "data/device.h"
#include "data/job.h"
#include "data/printer.h"

namespace pressbridge {

// A method's completion: the result code (0 for success).
typedef std::function<void(int code)> result_callback;
// A method's completion with a value.
typedef std::function<void(int code, Json::Value& value)> value_callback;
// A print's completion: (error, IPP job state, Windows job id).
typedef std::function<void(int error, int state, int platformJobID)> print_callback;

typedef std::list<smart_ptr<model::printer>> printer_list;
typedef std::list<smart_ptr<model::device>> device_list;

class server {
 public:
  // What a desktop program hears from the service besides the replies.
  class delegate {
   public:
    virtual void printersWereUpdated(const printer_list& printers) = 0;
    virtual void printersWereRemoved(const printer_list& printers) = 0;
    virtual void devicesWereUpdated(const device_list& devices) = 0;
    virtual void devicesWereRemoved(const device_list& devices) = 0;
    virtual void print(smart_ptr<model::printer> printer, smart_ptr<model::job> job, print_callback done) = 0;

   protected:
    ~delegate() = default;
  };

  // Each calls its callback exactly once.
  virtual void authenticate(const std::string& ownerName, result_callback done) = 0;
  virtual void updatePrinter(smart_ptr<model::printer> printer, result_callback done) = 0;
  virtual void removePrinter(smart_ptr<model::printer> printer, result_callback done) = 0;
  virtual void attributes(value_callback done) = 0;
  virtual void saveAttributes(const Json::Value& attributes, result_callback done) = 0;
  virtual void observe(bool flag, result_callback done) = 0;

 protected:
  ~server() = default;
};

}  // namespace pressbridge
