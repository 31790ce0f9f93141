// The details page on the printer rows of the real service, which set them
// up from the CUPS test queues: pressbridge-color with colour, two-sided
// printing and its papers, pressbridge-mono with neither and Letter only.
#include <QTimer>

#include <sys/stat.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client/CPressbridgeApp.h"
#include "client/CPressbridgeDlg.h"
#include "integration/service_process.h"
#include "tests/client/service_sandbox.h"
#include "tests/client/details_support.h"

using namespace detailstest;
using desktoptest::waitFor;

namespace {

// Keeps the printers the service reports, by their queue's name.
class recordingWindow : public CPressbridgeDlg {
 public:
  // Filled by name on each update: a later printer of the same name replaces the pointer, and
  // nothing removes an entry.
  std::map<std::string, smart_ptr<model::printer>> byName;
  void printersWereUpdated(const printer_list& printers) override {
    for (const auto& p : printers) byName[ustring(p->name).utf8()] = p;
  }
};

TEST(detailsService, colourAndMonochromeQueuesAsTheServiceSetsThemUp) {
  integration::serviceProcess service;
  ASSERT_TRUE(service.start()) << service.logText();
  desktoptest::desktopBeside(service);
  // Set before WriteProfileInt, as in MFC this key decides where profile values are stored.
  theApp.SetRegistryKey(L"Vantrell Software");
  theApp.WriteProfileInt(L"Preferences", L"StartMinimized", 1);

  auto* window = new recordingWindow();
  theApp.m_pMainWnd = window;
  bool both = false;
  // The callback only fills these, and the checks wait until DoModal has returned: a failing
  // ASSERT inside the callback would return from it before PostQuitMessage and leave the modal
  // loop running.
  std::map<std::string, std::vector<std::wstring>> texts;
  std::map<std::string, std::vector<row>> rows;
  std::map<std::string, std::vector<std::wstring>> papers;  // as the service lists them
  QTimer::singleShot(0, [&] {
    // If the wait gives up, both stays false and the loop still ends; the ASSERT after DoModal
    // then fails with the service's log.
    both = waitFor([&] { return !window->connecting && window->byName.count("pressbridge-color") &&
                                window->byName.count("pressbridge-mono"); },
                   30000);
    if (both) {
      for (const char* queue : {"pressbridge-color", "pressbridge-mono"}) {
        auto printer = window->byName[queue];
        window->generalPage.setPrinter(printer);
        CGeneralSettings& page = window->generalPage;
        // Copied out at once, because the next pass puts the other queue on the same page.
        texts[queue] = {textOf(page.actionLabel), textOf(page.actionStatic), textOf(page.folderStatic)};
        rows[queue] = rowsOf(page);
        // Takes every medium, enabled or not, in the printer's own order.
        for (const auto& m : printer->media) papers[queue].push_back(ustring(m->displayName).wide);
      }
    }
    PostQuitMessage(0);
  });
  window->DoModal();
  theApp.m_pMainWnd = nullptr;
  ASSERT_TRUE(both) << service.logText();

  EXPECT_EQ(texts["pressbridge-color"], (std::vector<std::wstring>{L"Print:", L"pressbridge-color", L"Default"}));
  EXPECT_EQ(texts["pressbridge-mono"], (std::vector<std::wstring>{L"Print:", L"pressbridge-mono", L"Default"}));
  // Keeps the order of the rows, so the paper comparisons below check order as well as content.
  auto kinds = [](const std::vector<row>& r, int type) {
    std::vector<row> found;
    for (const row& x : r)
      if (x.type == type) found.push_back(x);
    return found;
  };
  const auto& color = rows["pressbridge-color"];
  // Must be an ASSERT, as the next line reads element 0.
  ASSERT_EQ(kinds(color, 2).size(), 1u);
  EXPECT_TRUE(kinds(color, 2)[0].isOn);
  ASSERT_EQ(kinds(color, 4).size(), 1u);
  EXPECT_TRUE(kinds(color, 4)[0].isOn);
  std::vector<std::wstring> colorPapers;
  for (const row& r : kinds(color, 5)) colorPapers.push_back(r.text);
  EXPECT_EQ(colorPapers, papers["pressbridge-color"]);
  // Two empty lists would pass the comparison above; this rules that out.
  EXPECT_GT(colorPapers.size(), 1u);

  const auto& mono = rows["pressbridge-mono"];
  EXPECT_TRUE(kinds(mono, 2).empty());
  EXPECT_TRUE(kinds(mono, 4).empty());
  // One row each of types 0, 1 and 5 makes three, and the check guards mono[0].
  ASSERT_GE(mono.size(), 3u);
  EXPECT_EQ(mono[0].type, 0);
  EXPECT_EQ(kinds(mono, 1).size(), 1u);
  // Rows compare by type, state and text, so Letter must be the only paper and switched on.
  EXPECT_EQ(kinds(mono, 5), (std::vector<row>{{5, true, L"Letter"}}));
}

}  // namespace
