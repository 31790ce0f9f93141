// The service link against a test peer in the service's place: the
// opening sequence as the peer sees it, "print" requests and their
// replies, bad input, output that the peer is slow to take, and a listener
// of another account.
#include <QApplication>
#include <QMessageBox>
#include <QTimer>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <algorithm>
#include <chrono>
#include <functional>
#include <sstream>
#include <vector>

#include <gtest/gtest.h>

#include "airprint/spooler/spooler_win32.h"
#include "client/CPressbridgeDlg.h"
#include "core/jsonrpc.h"
#include "core/log.h"
#include "data/printer.h"
#include "tests/client/desktop_support.h"
#include "tests/core/stderr_capture.h"

using desktoptest::peer;
using desktoptest::waitFor;
namespace fs = std::filesystem;

namespace {

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class linkPeer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { root = desktoptest::makeSandbox("link"); }

  // Runs the body on the window's modal loop, then ends the loop. Each
  // window lives with the process, as the program's does.
  static void runWindow(const std::function<void(CPressbridgeDlg&)>& body) {
    auto* window = new CPressbridgeDlg();
    theApp.m_pMainWnd = window;
    QTimer::singleShot(0, [&body, window] {
      body(*window);
      PostQuitMessage(0);
    });
    window->DoModal();
    theApp.m_pMainWnd = nullptr;
  }

  // A "print" for no printer of the program: answered at once with
  // [-1, 8, 0], so an answer shows that the link still reads.
  static bool probeAnswered(peer& service, int id) {
    Json::Value printer;
    printer["uuid"] = "no-such-printer";
    service.send(printRequest(id, printer, "/nonexistent.pdf", "application/pdf"));
    Json::Value reply;
    return service.next(reply, 3000) && reply["id"] == id && reply["result"] == peer::array({-1, 8, 0});
  }

  // The result of a "print" of the file for a printer of the program's.
  static Json::Value printResult(peer& service, const char* uuid, int id, const std::string& filename) {
    Json::Value printer;
    printer["uuid"] = uuid;
    service.send(printRequest(id, printer, filename, "application/pdf"));
    Json::Value reply;
    if (!service.next(reply) || reply["id"] != id) return Json::Value();
    return reply["result"];
  }

  // A printer of the program's own table.
  static bool storePrinter(const char* uuid, int action, const std::wstring& name, const std::wstring& directory,
                           const std::string& program = "") {
    pressbridge::smart_ptr<pressbridge::model::printer> p(new pressbridge::model::printer());
    p->uuid = uuid;
    p->name = pressbridge::ustring(name);
    p->action = action;
    p->directory = pressbridge::ustring(directory);
    p->actionParam = pressbridge::ustring(program);
    p->modified = true;
    return p->save();
  }

  // The service's "print" of a job file for the printer it describes.
  static Json::Value printRequest(int id, const Json::Value& printer, const std::string& filename,
                                  const char* format) {
    Json::Value request, job;
    request["jsonrpc"] = "2.0";
    request["id"] = id;
    request["method"] = "print";
    job["uuid"] = "job-" + std::to_string(id);
    job["format"] = format;
    job["filename"] = filename;
    request["params"] = peer::array({printer, job});
    return request;
  }

  static inline std::string root;
};

TEST_F(linkPeer, openingSequenceInOrder) {
  peer service;
  ASSERT_TRUE(service.listening);
  pressbridge::log::setLevel(3);
  runWindow([&](CPressbridgeDlg& window) {
    ASSERT_TRUE(service.accept());
    Json::Value m;
    ASSERT_TRUE(service.next(m));
    EXPECT_EQ(m["method"], "authenticate");
    EXPECT_EQ(m["params"], peer::array({""}));
    service.answer(m, peer::array({0}));

    ASSERT_TRUE(service.next(m));
    EXPECT_EQ(m["method"], "saveAttributes");
    ASSERT_EQ(m["params"].size(), 1u);
    EXPECT_EQ(m["params"][0].getMemberNames(), std::vector<std::string>{"printMode"});
    EXPECT_TRUE(m["params"][0]["printMode"].isInt());
    EXPECT_EQ(m["params"][0]["printMode"], 1);
    Json::Value save = m;
    // Sent without waiting for the reply of saveAttributes.
    ASSERT_TRUE(service.next(m));
    EXPECT_EQ(m["method"], "attributes");
    EXPECT_FALSE(m.isMember("params"));
    service.answer(save, peer::array({0}));
    Json::Value value;
    value["logLevel"] = 5;
    value["filenameGenerationFlags"] = 3;
    service.answer(m, peer::array({0, value}));

    ASSERT_TRUE(service.next(m));
    EXPECT_EQ(m["method"], "observe");
    EXPECT_EQ(m["params"], peer::array({true}));
    EXPECT_TRUE(window.connecting);
    service.answer(m, peer::array({0}));
    EXPECT_TRUE(waitFor([&] { return !window.connecting; }, 3000));
    EXPECT_EQ(pressbridge::log::level(), 5);
    EXPECT_EQ(window.filenameGenerationFlags, 3);
  });
  pressbridge::log::setLevel(3);
}

// Replies to "attributes" that must leave the level and the flags alone
// and still lead to "observe".
TEST_F(linkPeer, attributesRepliesThatChangeNothing) {
  const struct {
    const char* name;
    const char* reply;
  } cases[] = {
      {"an error", R"({"error":{"code":3}})"},
      {"no logLevel", R"({"result":[0,{}]})"},
      {"logLevel as text", R"({"result":[0,{"logLevel":"high","filenameGenerationFlags":"7"}]})"},
      {"fractions", R"({"result":[0,{"logLevel":2.5,"filenameGenerationFlags":1.5}]})"},
      {"a value that is no object", R"({"result":[0,[1,2]]})"},
      {"result no array", R"({"result":{"logLevel":9}})"},
  };
  peer service;
  ASSERT_TRUE(service.listening);
  pressbridge::log::setLevel(3);
  runWindow([&](CPressbridgeDlg& window) {
    window.filenameGenerationFlags = 4;
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      // Each case on a new connection: the window reconnects at once.
      ASSERT_TRUE(service.accept());
      Json::Value m;
      ASSERT_TRUE(service.next(m));
      service.answer(m, peer::array({0}));
      ASSERT_TRUE(service.next(m));  // saveAttributes
      ASSERT_TRUE(service.next(m));
      ASSERT_EQ(m["method"], "attributes");
      Json::Value reply;
      Json::Reader().parse(c.reply, reply);
      reply["id"] = m["id"];
      service.send(reply);
      ASSERT_TRUE(service.next(m));
      EXPECT_EQ(m["method"], "observe");
      EXPECT_EQ(pressbridge::log::level(), 3);
      EXPECT_EQ(window.filenameGenerationFlags, 4);
      service.drop();
      EXPECT_TRUE(waitFor([&] { return window.connecting; }, 3000));
    }
  });
}

TEST_F(linkPeer, printRequests) {
  const fs::path files = fs::path(root) / "files";
  const fs::path folder = fs::path(root) / "received";
  fs::create_directories(files);
  fs::create_directories(folder);
  std::ofstream(files / "doc.pdf") << "%PDF-1.4\n%%EOF\n";
  std::ofstream(files / "doc.png") << "not a png";
  std::ofstream(files / "other.pdf") << "%PDF-1.4\n%%EOF\n";
  std::ofstream(files / "raw.prn") << "\x1b%-12345X@PJL raw printer data";
  std::ofstream(files / "page.ps") << "%!PS\nshowpage\n";
  std::ofstream(files / "photo.jpg") << "\xff\xd8\xff";
  std::ofstream(files / "img.png") << "\x89PNG";
  ASSERT_EQ(chown((files / "other.pdf").c_str(), 65534, 65534), 0);
  fs::create_symlink(files / "doc.pdf", files / "link.pdf");
  fs::create_directories(files / "folder.pdf");
  const std::string doc = (files / "doc.pdf").string();

  const struct {
    const char* name;
    const char* printer;
    const char* format;
    std::string filename;
    int error, state;
    // What the service says of the printer; for a printer of ours, not
    // what is done.
    int sentAction = 1;
    const char* sentName = "";
  } cases[] = {
      {"a folder printer", "keep", "application/pdf", doc, 0, 9},
      // Every format a printer of the desktop lists, by the service's names.
      {"application/octet-stream as .prn", "keep", "application/octet-stream", (files / "raw.prn").string(), 0, 9},
      {"a format the service spools as .prn", "keep", "text/plain", (files / "raw.prn").string(), 0, 9},
      {"PostScript", "keep", "application/postscript", (files / "page.ps").string(), 0, 9},
      {"JPEG", "keep", "image/jpeg", (files / "photo.jpg").string(), 0, 9},
      {"a format in capitals", "keep", "IMAGE/PNG", (files / "img.png").string(), 0, 9},
      {"the local action wins", "keep-sent-as-open", "application/pdf", doc, 0, 9},
      {"no printer of ours", "no-such-printer", "application/pdf", doc, -1, 8},
      {"paper on a printer the computer lacks", "paper", "application/pdf", doc, -1, 8},
      {"a computer printer the computer lacks", "no-such-printer", "application/pdf", doc, -1, 8, 2,
       "pb-no-such-queue"},
      {"a file of another account", "keep", "application/pdf", (files / "other.pdf").string(), -1, 8},
      {"/etc/passwd", "keep", "application/pdf", "/etc/passwd", -1, 8},
      {"with ..", "keep", "application/pdf", (files / ".." / "files" / "doc.pdf").string(), -1, 8},
      {"the wrong extension", "keep", "application/pdf", (files / "doc.png").string(), -1, 8},
      {"a .pdf named as .prn", "keep", "application/octet-stream", doc, -1, 8},
      {"a symbolic link", "keep", "application/pdf", (files / "link.pdf").string(), -1, 8},
      {"a folder", "keep", "application/pdf", (files / "folder.pdf").string(), -1, 8},
      {"a missing file", "keep", "application/pdf", (files / "gone.pdf").string(), -1, 8},
  };
  peer service;
  ASSERT_TRUE(service.listening);
  runWindow([&](CPressbridgeDlg& window) {
    ASSERT_TRUE(storePrinter("keep", pressbridge::model::actionKeep, L"Keep", folder.wstring()));
    ASSERT_TRUE(storePrinter("keep-sent-as-open", pressbridge::model::actionKeep, L"Keep too", folder.wstring()));
    ASSERT_TRUE(storePrinter("paper", pressbridge::model::actionPrint, L"pb-no-such-queue", L""));
    ASSERT_TRUE(service.accept());
    ASSERT_TRUE(service.openSession());
    ASSERT_TRUE(waitFor([&] { return !window.connecting; }, 3000));
    int id = 100;
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      for (const auto& entry : fs::directory_iterator(folder)) fs::remove(entry);
      Json::Value p;
      p["uuid"] = c.printer;
      p["action"] = c.sentAction;
      p["name"] = c.sentName;
      p["actionParam"] = c.sentAction == 1 ? "/bin/sh" : c.sentName;
      service.send(printRequest(++id, p, c.filename, c.format));
      Json::Value reply;
      ASSERT_TRUE(service.next(reply));
      EXPECT_EQ(reply["id"], id);
      EXPECT_FALSE(reply.isMember("jsonrpc"));
      EXPECT_EQ(reply["result"], peer::array({c.error, c.state, 0}));
      // Under the service's name for it.
      const fs::path name = fs::path(c.filename).filename();
      EXPECT_EQ(fs::exists(folder / name), c.error == 0) << name;
      if (c.error == 0) {
        EXPECT_EQ(readFile(folder / name), readFile(c.filename));
        // The user's alone, whatever the service's file allows.
        EXPECT_EQ(fs::status(folder / name).permissions(), fs::perms::owner_read | fs::perms::owner_write);
      } else {
        EXPECT_TRUE(fs::is_empty(folder));
      }
    }
    // A name the folder holds already gets "-1", "-2", as on the service.
    for (int n = 0; n < 3; ++n) EXPECT_EQ(printResult(service, "keep", ++id, doc), peer::array({0, 9, 0}));
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"doc-1.pdf", "doc-2.pdf", "doc.pdf"}));
    // The service's own file is left for the service to delete.
    EXPECT_TRUE(fs::exists(doc));
    // A "print" without usable params is not answered; the link reads on.
    for (const char* bad : {R"({"jsonrpc":"2.0","id":1,"method":"print"})",
                            R"({"jsonrpc":"2.0","id":2,"method":"print","params":[{"uuid":"keep"}]})",
                            R"({"jsonrpc":"2.0","id":3,"method":"print","params":[[1,2]]})",
                            R"({"jsonrpc":"2.0","id":4,"method":"print","params":{"a":1}})"}) {
      SCOPED_TRACE(bad);
      service.send(std::string(bad));
      EXPECT_TRUE(probeAnswered(service, ++id));
    }
  });
}

// What the desktop does with a job of its own printers: a program of the
// user's gets the document as one argument, even in a folder whose name has
// blanks, quotes and "$(touch x)"; without a program the desktop's default
// for PDF opens it through xdg-open; a folder removed after it was chosen
// aborts the job. No shell ever reads the path.
TEST_F(linkPeer, printRequestsOpenTheDocumentWithoutAShell) {
  const fs::path base = fs::path(root) / "open";
  const fs::path odd = base / "my \"odd\" $(touch x) folder";
  const fs::path gone = base / "gone";
  const fs::path files = base / "files";
  for (const fs::path& f : {odd, gone, files, base / "config", base / "data" / "applications"})
    fs::create_directories(f);
  const std::string doc = (files / "doc.pdf").string();
  std::ofstream(doc) << "%PDF-1.4\n%%EOF\n";

  // The recorder writes its whole argument vector, $0 first, one call a line.
  const fs::path calls = base / "calls";
  const std::string recorder = (base / "recorder").string();
  std::ofstream(recorder) << "#!/bin/sh\nfor a in \"$0\" \"$@\"; do printf '[%s]' \"$a\"; done >> '"
                          << calls.string() << "'\necho >> '" << calls.string() << "'\n";
  fs::permissions(recorder, fs::perms::owner_all);
  // The sandbox's desktop: the recorder is its default for PDF.
  std::ofstream(base / "data" / "applications" / "pb-recorder.desktop")
      << "[Desktop Entry]\nType=Application\nName=Recorder\nExec=" << recorder << " %f\n";
  std::ofstream(base / "config" / "mimeapps.list") << "[Default Applications]\napplication/pdf=pb-recorder.desktop\n";
  const desktoptest::scopedVariable config("XDG_CONFIG_HOME", (base / "config").string());
  const desktoptest::scopedVariable data("XDG_DATA_HOME", (base / "data").string());
  // xdg-open asks for a display before it looks up a default.
  const desktoptest::scopedVariable display("DISPLAY", ":0");
  auto recorded = [&] {
    std::ifstream in(calls);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  };

  peer service;
  ASSERT_TRUE(service.listening);
  std::string log;
  runWindow([&](CPressbridgeDlg& window) {
    ASSERT_TRUE(storePrinter("open-with", pressbridge::model::actionOpen, L"Open with", odd.wstring(), recorder));
    ASSERT_TRUE(storePrinter("open-default", pressbridge::model::actionOpen, L"Open", odd.wstring()));
    ASSERT_TRUE(storePrinter("removed-folder", pressbridge::model::actionKeep, L"Gone", gone.wstring()));
    fs::remove(gone);
    ASSERT_TRUE(service.accept());
    ASSERT_TRUE(service.openSession());
    ASSERT_TRUE(waitFor([&] { return !window.connecting; }, 3000));
    stderrCapture captured;
    const struct {
      const char* printer;
      int error, state;
    } cases[] = {{"open-with", 0, 9}, {"open-default", 0, 9}, {"removed-folder", 3, 8}};
    int id = 500;
    for (const auto& c : cases) {
      SCOPED_TRACE(c.printer);
      Json::Value p;
      p["uuid"] = c.printer;
      const std::string before = recorded();
      const size_t lines = static_cast<size_t>(std::count(before.begin(), before.end(), '\n'));
      service.send(printRequest(++id, p, doc, "application/pdf"));
      Json::Value reply;
      ASSERT_TRUE(service.next(reply));
      // A failure carries its reason for the phone.
      Json::Value expected = peer::array({c.error, c.state, 0});
      if (c.state == 8) expected.append("The printer's folder does not exist.");
      EXPECT_EQ(reply["result"], expected);
      if (c.state == 9) {
        // The program may start after the reply.
        EXPECT_TRUE(waitFor(
            [&] {
              const std::string r = recorded();
              return static_cast<size_t>(std::count(r.begin(), r.end(), '\n')) > lines;
            },
            10000));
      }
    }
    log = captured.finish();
  });

  // Both opened the copy in the odd folder, the path as one argument.
  std::vector<fs::path> kept;
  for (const auto& entry : fs::directory_iterator(odd)) kept.push_back(entry.path());
  ASSERT_EQ(kept.size(), 2u) << recorded();
  const std::string seen = recorded();
  EXPECT_EQ(std::count(seen.begin(), seen.end(), '\n'), 2) << seen;
  for (const fs::path& copy : kept)
    EXPECT_NE(seen.find("[" + recorder + "][" + copy.string() + "]\n"), std::string::npos) << seen;
  for (const fs::path& where : {fs::current_path(), odd, base, files})
    EXPECT_FALSE(fs::exists(where / "x")) << "a shell ran in " << where;
  EXPECT_NE(log.find("CopyFile() failed: 3"), std::string::npos) << log;
  EXPECT_FALSE(fs::exists(gone));
}

// Bad input from the peer: ignored while the link reads on, or, where
// the stream itself is broken, the connection closes and the window
// connects again.
TEST_F(linkPeer, badInput) {
  const struct {
    const char* name;
    std::string text;
    bool framed;  // sent as a netstring, else as it is
    bool closes;
  } cases[] = {
      {"enabled as text", R"({"method":"printersWereUpdated","params":[[{"uuid":"u","enabled":"yes"}]]})", true, false},
      {"printers that are numbers", R"({"method":"printersWereUpdated","params":[[1,2]]})", true, false},
      {"params [[1, 2]] for devices", R"({"method":"devicesWereRemoved","params":[[1,2]]})", true, false},
      {"an unknown method", R"({"method":"nonsense","params":[1]})", true, false},
      {"a method that is no text", R"({"method":17})", true, false},
      {"a reply to no request", R"({"id":999,"result":[0,1]})", true, false},
      {"a reply id as text", R"({"id":"1","result":[0]})", true, false},
      {"no object", "[1,2,3]", true, false},
      {"an oversized netstring", "99999999:{", false, true},
      {"a length that is no number", "12x:{}", false, true},
      {"text that is no JSON", "{{{{", true, true},
  };

  peer service;
  ASSERT_TRUE(service.listening);
  runWindow([&](CPressbridgeDlg& window) {
    ASSERT_TRUE(service.accept());
    ASSERT_TRUE(service.openSession());
    int id = 500;
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      service.sendRaw(c.framed ? pressbridge::jsonrpc::toNetstring(c.text + "\n") : c.text);
      if (c.closes) {
        EXPECT_TRUE(service.closedByWindow());
        ASSERT_TRUE(service.accept());
        ASSERT_TRUE(service.openSession());
        EXPECT_TRUE(waitFor([&] { return !window.connecting; }, 3000));
      } else {
        EXPECT_TRUE(probeAnswered(service, ++id));
        EXPECT_FALSE(window.connecting);
      }
    }
  });
}

// More than the socket takes at once: the rest goes out as the peer reads.
TEST_F(linkPeer, queuedOutputGoesOut) {
  peer service;
  ASSERT_TRUE(service.listening);
  runWindow([&](CPressbridgeDlg& window) {
    ASSERT_TRUE(service.accept());
    ASSERT_TRUE(service.openSession());
    // Small buffers on both sides, so that the socket must queue.
    const int small = 64 * 1024;
    setsockopt(static_cast<int>(window.sock), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    setsockopt(service.connection, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    const std::string big(3 * 1024 * 1024, 'x');
    for (int i = 0; i < 2; ++i) {
      Json::Value value;
      value["filler"] = big;
      value["n"] = i;
      window.saveAttributes(value, [](int) {});
    }
    ASSERT_GT(window.queuedOutput(), 0u);
    for (int i = 0; i < 2; ++i) {
      Json::Value m;
      ASSERT_TRUE(service.next(m, 10000)) << "message " << i;
      EXPECT_EQ(m["method"], "saveAttributes");
      EXPECT_EQ(m["params"][0]["n"], i);
      EXPECT_EQ(m["params"][0]["filler"].asString().size(), big.size());
    }
  });
}

// Anyone may listen on the port while the service is down; a listener of
// another account is closed without a word and the timer tries again.
TEST_F(linkPeer, listenerOfAnotherAccountIsRefused) {
  peer stranger(65534);
  ASSERT_TRUE(stranger.listening);
  runWindow([&](CPressbridgeDlg& window) {
    ASSERT_TRUE(stranger.accept());
    EXPECT_TRUE(stranger.closedByWindow(2000));
    Json::Value m;
    EXPECT_FALSE(stranger.next(m, 100));
    EXPECT_TRUE(window.connecting);
    // The timer's next attempt meets the same refusal.
    ASSERT_TRUE(stranger.accept(4000));
    EXPECT_TRUE(stranger.closedByWindow(2000));
  });
}

// A peer that stops reading: once the send time-out has passed with bytes
// still queued, the window drops the link and connects again.
TEST_F(linkPeer, aPeerThatStopsReadingIsDisconnected) {
  const int savedTimeout = pressbridge::socket::sendTimeout;
  pressbridge::socket::sendTimeout = 400;
  peer service;
  ASSERT_TRUE(service.listening);
  stderrCapture captured;
  runWindow([&](CPressbridgeDlg& window) {
    ASSERT_TRUE(service.accept());
    ASSERT_TRUE(service.openSession());
    ASSERT_TRUE(waitFor([&] { return !window.connecting; }, 3000));
    const int small = 64 * 1024;
    setsockopt(static_cast<int>(window.sock), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    setsockopt(service.connection, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    Json::Value value;
    value["filler"] = std::string(4 * 1024 * 1024, 'x');
    window.saveAttributes(value, [](int) {});
    ASSERT_GT(window.queuedOutput(), 0u);
    // The peer reads nothing from here on.
    EXPECT_TRUE(waitFor([&] { return window.connecting; }, 5000));
    ASSERT_TRUE(service.accept());
    EXPECT_TRUE(service.openSession());
  });
  pressbridge::socket::sendTimeout = savedTimeout;
  const std::string log = captured.finish();
  EXPECT_NE(log.find("peer took no data"), std::string::npos) << log;
  EXPECT_EQ(log.find("cannot watch the timer"), std::string::npos) << log;
}

// A spooler that did not start (the image module missing): the window says
// so once, in a message and in its log, and refuses every job without
// writing anywhere.
TEST_F(linkPeer, aSpoolerThatDidNotStartRefusesJobs) {
  const fs::path folder = fs::path(root) / "refused";
  const fs::path files = fs::path(root) / "refused-files";
  fs::create_directories(folder);
  fs::create_directories(files);
  const std::string doc = (files / "doc-77.pdf").string();
  std::ofstream(doc) << "%PDF-1.4\n%%EOF\n";
  pressbridge::spooler_impl& spooler = pressbridge::spooler_impl::instance();
  ASSERT_EQ(spooler.needsInitialization, 0);
  // A spool folder of another account is refused at start-up.
  const std::string spoolFolder = spooler.spoolFolderPath.utf8();
  ASSERT_EQ(chown(spoolFolder.c_str(), 65534, gid_t(-1)), 0);
  spooler.needsInitialization = 1;
  spooler.spoolFolderPath = pressbridge::ustring();

  // The message runs its own loop: a timer answers it.
  std::vector<std::string> messages;
  QTimer closer;
  QObject::connect(&closer, &QTimer::timeout, [&] {
    for (QWidget* w : QApplication::topLevelWidgets())
      if (auto* box = qobject_cast<QMessageBox*>(w); box && box->isVisible()) {
        messages.push_back(box->text().toStdString());
        box->accept();
      }
  });
  closer.start(50);
  peer service;
  ASSERT_TRUE(service.listening);
  stderrCapture captured;
  runWindow([&](CPressbridgeDlg& window) {
    ASSERT_TRUE(storePrinter("refusing", pressbridge::model::actionKeep, L"Refusing", folder.wstring()));
    ASSERT_TRUE(service.accept());
    ASSERT_TRUE(service.openSession());
    int id = 900;
    for (int n = 0; n < 2; ++n) EXPECT_EQ(printResult(service, "refusing", ++id, doc), peer::array({-1, 8, 0}));
    waitFor([] { return false; }, 300);
  });
  closer.stop();
  const std::string log = captured.finish();
  ASSERT_EQ(chown(spoolFolder.c_str(), geteuid(), gid_t(-1)), 0);
  EXPECT_EQ(pressbridge::spooler_impl::instance().needsInitialization, 0);
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_NE(messages[0].find("refused"), std::string::npos) << messages[0];
  EXPECT_NE(log.find("the spooler did not start"), std::string::npos) << log;
  EXPECT_TRUE(fs::is_empty(folder));
  EXPECT_TRUE(fs::exists(doc));
  EXPECT_FALSE(fs::exists("/doc-77.pdf"));
}

// Copies left for opened programs (in a folder of their own): those older
// than a day go when the window starts, newer ones and folders stay.
TEST_F(linkPeer, oldCopiesGoAtStart) {
  ASSERT_FALSE(pressbridge::spooler_impl::instance().spoolFolder().wide.empty());
  const fs::path spool = fs::path(pressbridge::spooler_impl::instance().spoolFolder().utf8()) / "copies";
  fs::create_directories(spool);
  std::ofstream(spool / "doc-1.pdf") << "old";
  std::ofstream(spool / "doc-2.pdf") << "new";
  fs::create_directories(spool / "kept-folder");
  fs::last_write_time(spool / "doc-1.pdf", fs::file_time_type::clock::now() - std::chrono::hours(25));
  fs::last_write_time(spool / "doc-2.pdf", fs::file_time_type::clock::now() - std::chrono::hours(23));
  runWindow([&](CPressbridgeDlg&) {});
  EXPECT_FALSE(fs::exists(spool / "doc-1.pdf"));
  EXPECT_TRUE(fs::exists(spool / "doc-2.pdf"));
  EXPECT_TRUE(fs::exists(spool / "kept-folder"));
}

}  // namespace
