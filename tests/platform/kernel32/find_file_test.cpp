// Listing a folder as the desktop's clean-up of old copies does: names,
// folder bit, last-write times against the system time, the errors.
#include <windows.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <string>

namespace {

// A FILETIME holds a 64-bit count of 100 ns units in two 32-bit halves. The high half is widened
// first, because shifting a 32-bit value by 32 is undefined.
unsigned long long ticks(const FILETIME& t) {
  return (static_cast<unsigned long long>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
}

TEST(findFile, listsNamesFoldersAndWriteTimes) {
  char pattern[] = "/tmp/pb-find-XXXXXX";
  const std::string folder = mkdtemp(pattern);
  const std::string old = folder + "/old copy.pdf";
  close(open(old.c_str(), O_WRONLY | O_CREAT, 0600));
  close(open((folder + "/new.png").c_str(), O_WRONLY | O_CREAT, 0600));
  mkdir((folder + "/sub").c_str(), 0700);
  // Access time, then write time. new.png keeps its own, so the listing has one old and one fresh
  // file.
  const timespec twoDaysAgo[2] = {{time(nullptr) - 2 * 86400, 0}, {time(nullptr) - 2 * 86400, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, old.c_str(), twoDaysAgo, 0), 0);

  // Taken after the files exist, so that the unsigned ages below do not fall under zero and wrap.
  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  // Keyed by name, since a listing has no fixed order.
  std::map<std::wstring, WIN32_FIND_DATAW> seen;
  WIN32_FIND_DATAW data;
  const std::wstring wideFolder(folder.begin(), folder.end());
  HANDLE find = FindFirstFileW((wideFolder + L"\\*").c_str(), &data);
  ASSERT_NE(find, INVALID_HANDLE_VALUE);
  do seen[data.cFileName] = data;
  while (FindNextFileW(find, &data));
  // FindNextFileW returns false at the end and on failure alike. The code tells which, and is read
  // before FindClose can change it.
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_MORE_FILES));
  EXPECT_TRUE(FindClose(find));

  ASSERT_EQ(seen.size(), 5u);  // ".", "..", two files, one folder
  for (const wchar_t* name : {L".", L"..", L"sub"})
    EXPECT_TRUE(seen[name].dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) << name;
  EXPECT_FALSE(seen[L"new.png"].dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY);
  const unsigned long long day = 86400ULL * 10000000ULL;
  const unsigned long long ageOld = ticks(now) - ticks(seen[L"old copy.pdf"].ftLastWriteTime);
  const unsigned long long ageNew = ticks(now) - ticks(seen[L"new.png"].ftLastWriteTime);
  EXPECT_GT(ageOld, day + day / 2);
  EXPECT_LT(ageOld, 3 * day);
  // Under one hour. A write time given in local time would miss this by the zone's offset, or wrap
  // to a huge age.
  EXPECT_LT(ageNew, day / 24);
  // The system time is the real clock: 1970 lies 11644473600 s after 1601.
  EXPECT_NEAR(static_cast<double>(ticks(now) / 10000000ULL - 11644473600ULL), static_cast<double>(time(nullptr)), 5);

  EXPECT_EQ(FindFirstFileW((wideFolder + L"/missing/*").c_str(), &data), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
  // A filter other than "*" is refused, although "old copy.pdf" would match this one.
  EXPECT_EQ(FindFirstFileW((wideFolder + L"/*.pdf").c_str(), &data), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  std::system(("rm -rf '" + folder + "'").c_str());
}

}  // namespace
