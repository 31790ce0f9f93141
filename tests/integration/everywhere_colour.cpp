// A CUPS driverless queue made of one of the real program's colour
// printers (lpadmin -m everywhere) prints in colour by default and in grey
// when the job asks for it: what reaches the test printer, rendered, shows
// it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include "integration/colour_pdf.h"
#include "integration/observer.h"
#include "integration/service_process.h"
#include "platform/gdi32/printed_output.h"
#include "service/cups_queues.h"

namespace {

namespace fs = std::filesystem;

// Makes a CUPS queue from the service's own IPP answer and checks, from rendered output, which
// jobs come out in colour. The fixture starts the program once for the suite, and each test waits
// for the printer's row, whose uuid completes the queue's address. The test then reads the default
// colour mode from CUPS, sends the same colour PDF under three titles and looks up each kept file
// by its title. The process id in queue and job names keeps concurrent runs apart.
const std::string queue = "pb-everywhere-" + std::to_string(getpid());

// The file the colour test printer kept for a job title, once whole; "".
std::string keptFile(const std::string& title) {
  // 240 tries 250 ms apart give a print about 60 s to arrive. A file that doesn't yet show a page
  // counts as unfinished and is looked at again.
  for (int i = 0; i < 240; ++i) {
    std::error_code e;
    // With the error code, a folder that doesn't exist yet is an empty listing, not an exception.
    // The dot after the title keeps one ending in 12 from matching one ending in 123.
    for (const auto& entry : fs::directory_iterator(printed::printersDir() + "/pressbridge-color", e))
      if (entry.path().filename().string().find(title + ".") != std::string::npos &&
          printed::pdfInfo(entry.path().string()).pages > 0)
        return entry.path().string();
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  return "";
}

class everywhereQueue : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    cupstest::removeQueue(queue);
    program = std::make_unique<integration::serviceProcess>();
    // The result is kept for SetUp to assert, so a failed start shows up in the test together with
    // the program's log.
    started = program->start();
  }
  static void TearDownTestSuite() {
    cupstest::removeQueue(queue);
    program.reset();
  }
  void SetUp() override {
    ASSERT_TRUE(started) << program->logText();
    ASSERT_TRUE(link.connect());
    ASSERT_TRUE(link.call(R"({"method":"observe","params":[true],"id":1})", 1)) << program->logText();
    ASSERT_TRUE(link.waitForRows({"pressbridge-color"})) << program->logText();
  }
  void TearDown() override { EXPECT_TRUE(program->running()) << program->logText(); }

  static inline std::unique_ptr<integration::serviceProcess> program;
  static inline bool started = false;
  // Declared before the link, which is constructed from it.
  std::map<std::string, Json::Value> rows;
  integration::observer link{rows};
};

TEST_F(everywhereQueue, ColourByDefaultGreyWhenAsked) {
  const std::string uri = "ipp://127.0.0.1:" + std::to_string(integration::servicePort) + "/printer/" +
                          rows.at("pressbridge-color")["uuid"].asString();
  std::string out;
  ASSERT_EQ(runCommand({"lpadmin", "-p", queue, "-v", uri, "-m", "everywhere", "-E"}, "", &out), 0) << out;
  // CUPS writes the queue's PPD in the background; until then lpoptions
  // lists the choices of the queue's own IPP answer, Gray first.
  const std::string ppd = "/etc/cups/ppd/" + queue + ".ppd";
  std::string defaultModel;
  // At most 99 pauses of 100 ms, so about 10 s. The file is reopened on each try, as it may appear
  // or be replaced meanwhile.
  for (int i = 0; i < 100 && defaultModel.empty(); ++i) {
    if (i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::ifstream made(ppd);
    for (std::string line; std::getline(made, line);)
      if (line.rfind("*DefaultColorModel:", 0) == 0) defaultModel = line;
  }
  EXPECT_EQ(defaultModel, "*DefaultColorModel: RGB");
  // Both modes, colour marked: what a print dialog shows.
  runCommand({"lpoptions", "-p", queue, "-l"}, "", &out);
  const size_t at = out.find("ColorModel/");
  ASSERT_NE(at, std::string::npos) << out;
  // Cuts out the one option's line, so that an RGB or Gray elsewhere in the listing can't satisfy
  // the checks. The asterisk marks the current default.
  const std::string colorModel = out.substr(at, out.find('\n', at) - at);
  EXPECT_NE(colorModel.find("*RGB"), std::string::npos) << colorModel;
  EXPECT_NE(colorModel.find("Gray"), std::string::npos) << colorModel;

  const std::string pdf = colourtest::colourPDF(program->box.root);
  const struct {
    const char* title;
    std::vector<std::string> options;
    bool colour;
  } jobs[] = {
      {"everywhere-default", {}, true},
      {"everywhere-color", {"-o", "print-color-mode=color"}, true},
      {"everywhere-monochrome", {"-o", "print-color-mode=monochrome"}, false},
  };
  for (const auto& job : jobs) {
    std::vector<std::string> command = {"lp", "-d", queue, "-t", job.title + std::string("-") +
                                                                    std::to_string(getpid())};
    command.insert(command.end(), job.options.begin(), job.options.end());
    command.push_back(pdf);
    ASSERT_EQ(runCommand(command, "", &out), 0) << out;
  }
  for (const auto& job : jobs) {
    SCOPED_TRACE(job.title);
    // Must be built exactly as the title given to lp above.
    const std::string kept = keptFile(job.title + std::string("-") + std::to_string(getpid()));
    std::string jobs, files;
    if (kept.empty()) {
      runCommand({"lpstat", "-W", "all", "-o"}, "", &jobs);
      runCommand({"ls", "-l", printed::printersDir() + "/pressbridge-color"}, "", &files);
    }
    ASSERT_FALSE(kept.empty()) << jobs << files << program->logText();
    const int most = colourtest::mostColour(kept);
    // Without this check a negative result would pass the grey bound below.
    EXPECT_GE(most, 0);
    if (job.colour)
      EXPECT_GT(most, 100);
    else
      EXPECT_LE(most, 8);
    fs::remove(kept);
  }
}

}  // namespace
