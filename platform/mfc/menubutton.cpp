// The menu button over a push button: its click is taken here, the menu
// opens below the button, and the parent hears of the click only when the
// user chose an item.
#include <afxmenubutton.h>

#include <QEvent>
#include <QPointer>
#include <QPushButton>
#include <QTimer>

#include "user32/window.h"

namespace {
// Qt aligns a push button's caption only through a style sheet.
class captionAlignment : public QObject {
 public:
  explicit captionAlignment(CMFCMenuButton* button) : button(button) {}
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() != QEvent::Paint && event->type() != QEvent::Show) return false;
    auto* w = static_cast<QWidget*>(watched);
    const int wanted = button->m_nAlignStyle;
    if (w->property("pbAlign").toInt() - 1 != wanted) {
      w->setProperty("pbAlign", wanted + 1);
      const char* align = wanted == CMFCButton::ALIGN_LEFT ? "left" : wanted == CMFCButton::ALIGN_RIGHT ? "right" : "center";
      QPointer<QWidget> target(w);
      QTimer::singleShot(0, w, [target, align] {
        if (target) target->setStyleSheet(QString("QPushButton { text-align: %1; padding-left: 6px; padding-right: 6px; }").arg(align));
      });
    }
    return false;
  }
  CMFCMenuButton* button;
};
}  // namespace

void CMFCMenuButton::PreSubclassWindow() {
  auto* w = static_cast<QWidget*>(widget());
  if (!w) return;
  w->setProperty("pbOwnClick", true);
  auto* alignment = new captionAlignment(this);
  alignment->setParent(w);
  w->installEventFilter(alignment);
}

void CMFCMenuButton::openMenu() {
  auto* w = static_cast<QWidget*>(widget());
  m_nMenuResult = 0;
  if (!w || !m_hMenu) return;
  const QPoint below = w->mapToGlobal(QPoint(0, w->height()));
  m_nMenuResult = static_cast<int>(
      ::TrackPopupMenu(m_hMenu, TPM_LEFTALIGN | TPM_RETURNCMD, below.x(), below.y(), 0, m_hWnd, nullptr));
  if (m_nMenuResult == 0) return;
  HWND parent = ::GetParent(m_hWnd);
  // The handler reads m_nMenuResult from the button.
  ::SendMessageW(parent, WM_COMMAND, MAKEWPARAM(GetDlgCtrlID(), BN_CLICKED), reinterpret_cast<LPARAM>(m_hWnd));
}

LRESULT CMFCMenuButton::WindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_LBUTTONUP) {
    openMenu();
    return 0;
  }
  return CMFCButton::WindowProc(message, wParam, lParam);
}
