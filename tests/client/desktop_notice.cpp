// A document that the desktop cannot keep or open: the phone's Print-Job
// gets an error that says why, the service's job is aborted, and the user
// sees a balloon from the program's icon (on a real X server with a real
// notification area) naming the printer, the document and the reason. A
// document that opens is completed and shows nothing. The window runs in
// this process against the real service; the X server and the tray host
// are this program's children and end with it.
#include <QApplication>
#include <QLabel>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QWidget>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <json/json.h>

#include "airprint/spooler/fixtures.h"
#include "client/CPressbridgeApp.h"
#include "client/CPressbridgeDlg.h"
#include "core/utility.h"
#include "data/model.h"
#include "data/printer.h"
#include "integration/service_process.h"
#include "tests/client/desktop_support.h"
#include "tests/client/service_sandbox.h"
#include "tests/client/x11_session.h"
#include "user32/window.h"

namespace fs = std::filesystem;
using namespace pressbridge;
using desktoptest::waitFor;

namespace {

using x11test::scratch;

x11test::desktopSession session;

// The balloons the icon shows now: the text of every label of a shown
// tool window that is not the main window's.
std::string balloonsShown() {
  std::string text;
  for (QWidget* w : QApplication::topLevelWidgets()) {
    if (!w->isVisible() || !(w->windowFlags() & Qt::ToolTip)) continue;
    for (QLabel* label : w->findChildren<QLabel*>()) text += label->text().toStdString() + "\n";
  }
  return text;
}

class desktopNotice : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    started = desktoptest::startServiceAndDesktop(service);
    // The desktop's own home: only the programs of this test open documents.
    const fs::path home = scratch() / "home";
    for (const char* sub : {".config", "share/applications", "share"}) fs::create_directories(home / sub);
    fs::create_symlink("/usr/share/mime", home / "share" / "mime");
    setenv("HOME", home.c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home / ".config").c_str(), 1);
    setenv("XDG_DATA_HOME", (home / "share").c_str(), 1);
    setenv("XDG_DATA_DIRS", (home / "share").c_str(), 1);
    ASSERT_EQ(model::manager::instance().applicationWillInitialize(), 0);
  }
  static void TearDownTestSuite() {
    delete service;
    service = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(session.server > 0) << "no X server or notification area";
    ASSERT_TRUE(started) << service->logText();
  }

  // A printer of the desktop's own table.
  static smart_ptr<model::printer> storePrinter(const std::string& name, int action, const std::string& directory,
                                                const std::string& program) {
    const std::string host = hostName().utf8();
    smart_ptr<model::printer> p(new model::printer());
    p->uuid = createUUID();
    p->setName(ustring(name));
    p->setDisplayName("\xEE\x80\x8C" + name + " @ " + host);
    p->setLocation(ustring("Pressbridge @ " + host));
    p->formats = model::printer::defaultFormats();
    for (const auto& m : model::media::defaultMedia()) p->media.push_back(model::media_ptr(new model::media(*m)));
    p->action = action;
    if (!directory.empty()) p->setDirectory(ustring(directory));
    if (!program.empty()) p->actionParam = ustring(program);
    p->modified = true;
    return p->save() ? p : smart_ptr<model::printer>();
  }

  // The body runs on the window's modal loop once the window is linked
  // and shows every printer of its table.
  static void runLinked(size_t printers, const std::function<void(CPressbridgeDlg&)>& body) {
    theApp.WriteProfileInt(L"Preferences", L"StartMinimized", 1);
    auto* window = new CPressbridgeDlg();
    theApp.m_pMainWnd = window;
    QTimer::singleShot(0, [&body, window, printers] {
      [&] {
        ASSERT_TRUE(waitFor([&] {
          return !window->connecting && window->printerList.GetItemCount() >= static_cast<int>(printers);
        }, 30000)) << service->logText();
        body(*window);
      }();
      pb::user::endModal(window->m_hWnd, 1);
    });
    window->DoModal();
    theApp.m_pMainWnd = nullptr;
  }

  // A phone's Print-Job with a job name; ipptool's exit code, its output in `out`.
  static int phonePrints(const model::printer& p, const fs::path& document, const std::string& format,
                         const std::string& jobName, std::string* out) {
    const fs::path test = scratch() / "print-named.test";
    if (!fs::exists(test))
      std::ofstream(test) << "{\n NAME \"Print-Job\"\n OPERATION Print-Job\n GROUP operation-attributes-tag\n"
                             " ATTR charset attributes-charset utf-8\n ATTR language attributes-natural-language en\n"
                             " ATTR uri printer-uri $uri\n ATTR name requesting-user-name phone\n"
                             " ATTR name job-name $jobname\n ATTR mimeMediaType document-format $filetype\n"
                             " FILE $filename\n STATUS successful-ok\n}\n";
    return x11test::runStatus({"timeout", "60", "ipptool", "-T", "40", "-tv", "-f", document.string(), "-d", "filetype=" + format,
                "-d", "jobname=" + jobName,
                "ipp://127.0.0.1:" + std::to_string(integration::servicePort) + "/printer/" + p.uuid, test.string()},
               out, 60000);
  }

  // The state of the service's job of that name.
  static int jobState(const std::string& jobName) {
    std::string text;
    x11test::runStatus({"curl", "-s", "-H", "Content-Type: application/json",
                        "http://127.0.0.1:" + std::to_string(integration::servicePort) + "/job"},
                       &text, 60000);
    Json::Value list;
    if (!Json::Reader().parse(text, list) || !list.isArray()) return 0;
    int state = 0;
    for (const Json::Value& j : list)
      if (j["name"].asString() == jobName) state = j["state"].asInt();
    return state;
  }

  struct attempt {
    const char* name;
    int action;
    std::string folder, program;  // the printer's
    const char* file;             // the document, in the documents folder
    const char* format;
    int state;                    // the service's job at the end
    const char* reason;           // in the phone's answer and the notice; null: it succeeded
  };

  // Each attempt's printer, job, answer, row and notice.
  static void tryEach(std::vector<attempt> attempts, const std::function<void()>& beforeJobs = {}) {
    const fs::path documents = scratch() / "documents";
    fs::create_directories(documents);
    fixtures::makePdf((documents / "doc.pdf").string(), 1, 612, 792);
    fixtures::makePng((documents / "doc.png").string(), 32, 24);
    std::vector<smart_ptr<model::printer>> printers;
    static int made = 0;
    for (const attempt& a : attempts) {
      printers.push_back(storePrinter("pb-notice-" + std::to_string(++made), a.action, a.folder, a.program));
      ASSERT_TRUE(printers.back());
    }
    size_t rows = 0;
    for (auto all = model::printer::all(); all.current(); all.next()) ++rows;
    runLinked(rows, [&](CPressbridgeDlg& window) {
      if (beforeJobs) beforeJobs();
      for (size_t i = 0; i < attempts.size(); ++i) {
        const attempt& a = attempts[i];
        const model::printer& p = *printers[i];
        SCOPED_TRACE(a.name);
        const size_t noticesBefore = window.tray.shown.size();
        const std::string jobName = "Boarding pass " + std::to_string(made) + "-" + std::to_string(i);
        std::string out;
        const int code = phonePrints(p, documents / a.file, a.format, jobName, &out);
        EXPECT_EQ(jobState(jobName), a.state) << out << service->logText();
        if (!a.reason) {
          EXPECT_EQ(code, 0) << out;
          EXPECT_EQ(window.tray.shown.size(), noticesBefore);
          continue;
        }
        EXPECT_NE(code, 0) << out;
        EXPECT_NE(out.find("status-code = server-error-internal-error"), std::string::npos) << out;
        if (!waitFor([&] { return window.tray.shown.size() > noticesBefore; }, 5000)) {
          ADD_FAILURE() << "no notice";
          continue;
        }
        const std::string text = toUTF8(window.tray.shown.back().text.c_str());
        const std::string printerName = p.displayName.substr(3);
        EXPECT_NE(text.find(printerName), std::string::npos) << text;
        EXPECT_NE(text.find(jobName), std::string::npos) << text;
        EXPECT_NE(text.find(a.reason), std::string::npos) << text;
        // On the screen, from the icon in the notification area.
        EXPECT_TRUE(QSystemTrayIcon::supportsMessages());
        EXPECT_TRUE(waitFor([&] { return balloonsShown().find(printerName) != std::string::npos; }, 5000))
            << balloonsShown();
      }
    });
  }

  static integration::serviceProcess* service;
  static bool started;
};

integration::serviceProcess* desktopNotice::service = nullptr;
bool desktopNotice::started = false;

// What fails on the desktop's own side: a keep folder that has gone, and a
// program that cannot be started; beside them, a document that is kept and
// one that opens.
TEST_F(desktopNotice, aDocumentThatCannotBeKeptOrOpenedIsToldToTheUser) {
  const fs::path gone = scratch() / "gone";
  const fs::path kept = scratch() / "kept";
  fs::create_directories(gone);
  fs::create_directories(kept);
  const fs::path calls = scratch() / "opened";
  const fs::path opener = scratch() / "opener";
  std::ofstream(opener) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << calls.string() << "'\n";
  fs::permissions(opener, fs::perms::owner_all);
  tryEach({{"a keep printer whose folder was removed", model::actionKeep, gone.string(), "", "doc.pdf",
            "application/pdf", 8, "does not exist"},
           {"a keep printer", model::actionKeep, kept.string(), "", "doc.pdf", "application/pdf", 9, nullptr},
           {"an open printer of the program /nonexistent/x", model::actionOpen, "", "/nonexistent/x", "doc.pdf",
            "application/pdf", 8, "/nonexistent/x could not be started"},
           {"an open printer whose program runs", model::actionOpen, "", opener.string(), "doc.pdf",
            "application/pdf", 9, nullptr}},
          [&] { fs::remove_all(gone); });
  EXPECT_EQ(std::distance(fs::directory_iterator(kept), fs::directory_iterator()), 1);
}

// What only the spooler's wait for the program tells: a program that
// exits 1, and the desktop's default handler that finds no program for the
// type; the default handler that opens the document (exit 0) completes.
TEST_F(desktopNotice, aProgramThatFailsOrNoHandlerIsToldToTheUser) {
  const fs::path failing = scratch() / "failing";
  std::ofstream(failing) << "#!/bin/sh\nexit 1\n";
  fs::permissions(failing, fs::perms::owner_all);
  const fs::path handler = scratch() / "handler";
  std::ofstream(handler) << "#!/bin/sh\nexit 0\n";
  fs::permissions(handler, fs::perms::owner_all);
  const fs::path home = getenv("HOME");
  std::ofstream(home / "share" / "applications" / "pb-handler.desktop")
      << "[Desktop Entry]\nType=Application\nName=Handler\nExec=" << handler.string() << " %f\n";
  // A handler for PNG only: PDF has none.
  std::ofstream(home / ".config" / "mimeapps.list") << "[Default Applications]\nimage/png=pb-handler.desktop\n";
  tryEach({{"an open printer whose program exits 1", model::actionOpen, "", failing.string(), "doc.pdf",
            "application/pdf", 8, "failed"},
           {"Open On My PC without a handler for the type", model::actionOpen, "", "", "doc.pdf", "application/pdf",
            8, "no program"},
           {"Open On My PC with a handler that exits 0", model::actionOpen, "", "", "doc.png", "image/png", 9,
            nullptr}});
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // A tray host that shows the icon as an X window: no desktop bus of
  // another session takes the icon or its balloons.
  unsetenv("DBUS_SESSION_BUS_ADDRESS");
  session.withManager = false;
  session.start();
  session.leave(RUN_ALL_TESTS());
}
