// The spooler starts without the image module: only the renderer loads it,
// and a renderer without it beside itself refuses image documents with the
// module's log line, while the service's process never maps it.
#include <windows.h>
#include <fcntl.h>
#include <fstream>
#include <string>
#include "airprint/spooler/renderer_process.h"
#include "airprint/spooler/spooler_win32.h"
#include "core/stderr_capture.h"
#include "fixtures.h"
#include "winspool/cups_printer.h"

using namespace pressbridge;

namespace {

bool mapped(const char* name) {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line))
    if (line.find(name) != std::string::npos) return true;
  return false;
}

}  // namespace

TEST(SpoolerWithoutModule, StartsAndTheRendererRefusesImages) {
  fixtures::folder data("spooler-nomodule");
  setenv("PB_COMMON_APPDATA", data.path.c_str(), 1);
  stderrCapture captured;
  spooler_impl& s = spooler_impl::instance();
  EXPECT_EQ(s.needsInitialization, 0);
  EXPECT_FALSE(s.spoolFolder().wide.empty());

  // The renderer is beside this program; the image module is not.
  fixtures::makePng(data.file("picture.png"), 40, 30);
  pb::spool::Printer printer;
  std::vector<BYTE> mode(pb::spool::devModeSize);
  pb::spool::buildDevMode(printer, nullptr, reinterpret_cast<DEVMODEW*>(mode.data()));
  std::string hex;
  for (BYTE b : mode) hex += "0123456789abcdef"[b >> 4], hex += "0123456789abcdef"[b & 15];
  renderer::run_request request;
  request.arguments = {"draw", "--kind", "image", "--devmode", hex, "--landscape", "1", "--count", "1"};
  request.document = open(data.file("picture.png").c_str(), O_RDONLY | O_CLOEXEC);
  request.third = open(data.file("out.pdf").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  const renderer::result r = renderer::run(request);
  close(request.document);
  close(request.third);
  const std::string log = captured.finish();
  EXPECT_EQ(r.how, renderer::outcome::failed) << r.line;
  // Said by the renderer, not by the spooler's start-up.
  const size_t said = log.find("Unable to load QuickPDF library");
  ASSERT_NE(said, std::string::npos) << log;
  EXPECT_NE(log.rfind("PressbridgeRenderer", said), std::string::npos) << log;
  EXPECT_EQ(log.find("Unable to load QuickPDF library", said + 1), std::string::npos) << log;
  EXPECT_FALSE(mapped("QuickPDFDLL0812"));
}
