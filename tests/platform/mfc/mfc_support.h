// What the class library's tests share: the library started once, an
// event-loop wait, and choosing an item of the open pop-up menu.
#pragma once
#include <afxwin.h>

#include <QApplication>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QKeyEvent>
#include <QMenu>

#include <cstdlib>
#include <functional>

#include <unistd.h>

namespace mfctest {

inline void start() {
  static bool started = false;
  if (started) return;
  started = true;
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  static char program[] = "test";
  static char* argv[] = {program, nullptr};
  AfxWinInit(1, argv);
}

inline bool waitFor(const std::function<bool()>& condition, int milliseconds) {
  QElapsedTimer clock;
  clock.start();
  while (!condition()) {
    if (clock.elapsed() > milliseconds) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    usleep(1000);
  }
  return true;
}

// Chooses the item with the command id as a user does (keyboard); 0
// closes the menu without a choice. False when no menu is open.
inline bool choose(UINT id) {
  auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
  if (!menu) return false;
  if (id == 0) {
    QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
    QCoreApplication::sendEvent(menu, &escape);
    return true;
  }
  for (QAction* a : menu->actions())
    if (!a->isSeparator() && a->data().toUInt() == id) {
      menu->setActiveAction(a);
      QKeyEvent enter(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
      QCoreApplication::sendEvent(menu, &enter);
      return true;
    }
  return false;
}

}  // namespace mfctest
