// Job file names shared by the service's Print-Job and the desktop's copy
// of a job, so that a document keeps one name wherever it lands.
#include "airprint/spooler/job_files.h"

namespace pressbridge {
namespace jobfiles {

kind kindOf(const ustring& format) {
  static const struct {
    const wchar_t* format;
    kind k;
  } kinds[] = {
      {L"application/pdf", {L"doc", L".pdf"}}, {L"application/postscript", {L"doc", L".ps"}},
      {L"image/jpeg", {L"img", L".jpg"}},      {L"image/png", {L"img", L".png"}},
      {L"image/urf", {L"doc", L".pdf"}},       {L"image/pwg-raster", {L"doc", L".pdf"}},
  };
  for (const auto& entry : kinds)
    if (format.equalsIgnoringCase(entry.format)) return entry.k;
  return {L"doc", L".prn"};
}

DWORD placeUnderFreeName(const std::wstring& base, const std::wstring& extension,
                         const std::function<DWORD(const std::wstring&)>& place, std::wstring& name) {
  DWORD error = 0;
  for (int attempt = 0; attempt <= maxNameCollisions; ++attempt) {
    name = attempt == 0 ? base + extension : base + L"-" + std::to_wstring(attempt) + extension;
    error = place(name);
    if (error != ERROR_ALREADY_EXISTS && error != ERROR_FILE_EXISTS) break;
  }
  return error;
}

}  // namespace jobfiles
}  // namespace pressbridge
