// Icons made at run time and the error sound.
#include <windows.h>
#include <winres.h>

#include <QApplication>

BOOL DestroyIcon(HICON icon) {
  const UINT id = static_cast<UINT>(reinterpret_cast<uintptr_t>(icon));
  // Only run-time images go; a resource's icon is shared by every user.
  if (id >= 0x40000000) pb::res::removeImage(id);
  return icon != nullptr;
}

BOOL MessageBeep(UINT) {
  QApplication::beep();
  return TRUE;
}
