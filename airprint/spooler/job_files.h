// Job file names, the same in both programs: the prefix and extension a
// document's format gets, and a free name for a file that must never
// replace another.
#pragma once
#include <functional>
#include <string>
#include <windows.h>
#include "core/ustring.h"

namespace pressbridge {
namespace jobfiles {

struct kind {
  const wchar_t* prefix;     // "doc" or "img"
  const wchar_t* extension;  // ".pdf", ".ps", ".jpg", ".png", else ".prn"
};

// By the format as a device names it, compared without regard to case.
// Raster formats get ".pdf": they are converted before they are stored.
kind kindOf(const ustring& format);

// Names tried after the first one is taken: "-1" up to this.
constexpr int maxNameCollisions = 100;

// Places a file under base + extension, or, while that name is taken,
// base + "-1" + extension and so on. `place` puts the file under the name
// it is given and returns 0 or the Windows error; a taken name is
// ERROR_ALREADY_EXISTS or ERROR_FILE_EXISTS. Returns the last error (0 on
// success), with `name` the name tried last.
DWORD placeUnderFreeName(const std::wstring& base, const std::wstring& extension,
                         const std::function<DWORD(const std::wstring&)>& place, std::wstring& name);

}  // namespace jobfiles
}  // namespace pressbridge
