// What the test printers received: CUPS jobs followed to their end through
// GetJobW, and the files ippeveprinter keeps (named "<id>-<job name>.pdf"
// in its folder per queue), read with pdfinfo.
#pragma once
#include <windows.h>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>
#include <chrono>
#include <map>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

namespace printed {

inline std::string printersDir() {
  const char* dir = getenv("PB_TEST_PRINTERS_DIR");
  return dir && *dir ? dir : "/var/tmp/pressbridge-printers";
}

// The JOB_INFO_1W Status of a job, or ~0u when GetJobW fails.
inline DWORD jobStatus(const wchar_t* queue, int jobId, DWORD* error = nullptr) {
  HANDLE printer = nullptr;
  DWORD status = ~0u;
  if (!OpenPrinterW(queue, &printer, nullptr)) return status;
  DWORD needed = 0;
  GetJobW(printer, DWORD(jobId), 1, nullptr, 0, &needed);
  std::vector<BYTE> buffer(needed ? needed : 1);
  if (GetJobW(printer, DWORD(jobId), 1, buffer.data(), needed, &needed))
    status = reinterpret_cast<JOB_INFO_1W*>(buffer.data())->Status;
  else if (error)
    *error = GetLastError();
  ClosePrinter(printer);
  return status;
}

// Waits until the job has ended in CUPS (printed, canceled or aborted);
// its last status.
inline DWORD waitForEnd(const wchar_t* queue, int jobId, int seconds = 120) {
  DWORD status = ~0u;
  for (int i = 0; i < seconds * 4; ++i) {
    status = jobStatus(queue, jobId);
    if (status != ~0u && (status & (JOB_STATUS_PRINTED | JOB_STATUS_DELETED | JOB_STATUS_ERROR))) return status;
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  return status;
}

// The file the printer kept for a job name, or "" when none.
inline std::string fileOf(const std::string& queue, const std::string& jobName) {
  const std::string dir = printersDir() + "/" + queue;
  std::string found;
  if (DIR* d = opendir(dir.c_str())) {
    const std::string suffix = "-" + jobName + ".pdf";
    while (dirent* e = readdir(d)) {
      std::string n = e->d_name;
      if (n.size() > suffix.size() && n.compare(n.size() - suffix.size(), suffix.size(), suffix) == 0)
        found = dir + "/" + n;
    }
    closedir(d);
  }
  return found;
}

struct PdfInfo {
  int pages = -1;
  std::string pageSize;  // pdfinfo's "Page size" line, e.g. "595.276 x 841.89 pts (A4)"
  int rotation = 0;      // its "Page rot" line
};

inline PdfInfo pdfInfo(const std::string& path) {
  PdfInfo info;
  if (path.empty()) return info;
  FILE* p = popen(("pdfinfo '" + path + "' 2>/dev/null").c_str(), "r");
  if (!p) return info;
  char line[512];
  while (fgets(line, sizeof line, p)) {
    std::string l = line;
    if (!l.empty() && l.back() == '\n') l.pop_back();
    if (l.rfind("Pages:", 0) == 0) info.pages = std::stoi(l.substr(6));
    if (l.rfind("Page size:", 0) == 0) info.pageSize = l.substr(l.find_first_not_of(' ', 10));
    if (l.rfind("Page rot:", 0) == 0) info.rotation = std::stoi(l.substr(9));
  }
  pclose(p);
  return info;
}

// The PDF files a printer keeps, each with its change time: ippeveprinter
// numbers jobs from 1 at each start, so a name alone may come back.
using FileTimes = std::map<std::string, long long>;

inline FileTimes printerFiles(const std::string& queue) {
  FileTimes files;
  const std::string dir = printersDir() + "/" + queue;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      const std::string n = e->d_name;
      struct stat st;
      if (n.size() > 4 && n.compare(n.size() - 4, 4, ".pdf") == 0 && stat((dir + "/" + n).c_str(), &st) == 0)
        files[dir + "/" + n] = st.st_ctim.tv_sec * 1000000000LL + st.st_ctim.tv_nsec;
    }
    closedir(d);
  }
  return files;
}

// What the printer, its CUPS queue and its log show, for a failure message.
inline std::string describePrinter(const std::string& queue) {
  const std::string dir = printersDir() + "/" + queue;
  std::string text;
  const std::string command = "ls -lt --time-style=+%T '" + dir + "' | head -6; tail -n 15 '" + dir +
                              ".log'; LC_ALL=C lpstat -W all -o '" + queue + "' | tail -n 4; df -h '" + dir +
                              "'; grep -a '\\[Job ' /var/log/cups/error_log | tail -n 10";
  if (FILE* p = popen(command.c_str(), "r")) {
    char line[512];
    while (fgets(line, sizeof line, p)) text += line;
    pclose(p);
  }
  return text;
}

// The file the printer kept since `before`, once pdfinfo reads it whole;
// "" after `seconds`.
inline std::string newPrinterFile(const std::string& queue, const FileTimes& before, int seconds = 60) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < deadline) {
    for (const auto& [name, time] : printerFiles(queue)) {
      auto was = before.find(name);
      if ((was == before.end() || was->second != time) && pdfInfo(name).pages > 0) return name;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  return "";
}

inline std::string uniqueName(const std::string& stem) {
  static int counter = 0;
  return stem + "-" + std::to_string(getpid()) + "-" + std::to_string(++counter);
}

}  // namespace printed
