// Without the image module beside the program the spooler stays pending and
// image jobs abort; PDF jobs are not affected by it.
#include <windows.h>
#include "airprint/spooler/spooler_win32.h"
#include "core/stderr_capture.h"
#include "fixtures.h"

using namespace pressbridge;

TEST(SpoolerWithoutModule, StaysPendingAndAbortsImageJobs) {
  fixtures::folder data("spooler-nomodule");
  setenv("PB_COMMON_APPDATA", data.path.c_str(), 1);
  stderrCapture captured;
  spooler_impl& s = spooler_impl::instance();
  EXPECT_TRUE(s.imaging.loadFailed);
  EXPECT_EQ(s.needsInitialization, 1);
  EXPECT_EQ(s.applicationWillInitialize(), 1);  // tried again, still pending
  const std::string log = captured.finish();
  EXPECT_NE(log.find("applicationWillInitialize:"), std::string::npos) << log;
  EXPECT_NE(log.find("Unable to load QuickPDF library"), std::string::npos) << log;
  EXPECT_TRUE(s.spoolFolder().wide.empty());
  smart_ptr<model::printer> p(new model::printer());
  p->action = model::actionPrint;
  smart_ptr<model::job> j(new model::job());
  j->setFormat(ustring("image/png"));
  int state = 0;
  s.print(p, j, [&](int e, int st, int id) { state = st; });
  EXPECT_EQ(state, 8);
}
