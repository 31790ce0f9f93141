// Dialogs built from templates in dialog units, and their modal loops.
#include <afxwin.h>
#include <afxcmn.h>

#include <QApplication>
#include <QCheckBox>
#include <QFontMetrics>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QMenuBar>
#include <QProgressBar>
#include <QScreen>
#include <QPushButton>
#include <QTabWidget>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <QHeaderView>
#include <QItemSelectionModel>

#include <set>

#include "mfc/listview.h"
#include "mfc/widgets.h"
#include "user32/menu.h"
#include "user32/window.h"

namespace {

// "MS Shell Dlg" is the sans font the system names so.
QFont templateFont(const wchar_t* name, int points) {
  QString family = QString::fromWCharArray(name ? name : L"MS Shell Dlg");
  if (family == "MS Shell Dlg" || family == "MS Shell Dlg 2") family = "DejaVu Sans";
  QFont font(family);
  // Qt accepts only positive point sizes, so a missing size becomes 8.
  font.setPointSize(points > 0 ? points : 8);
  return font;
}

// Average character width and height: 4 and 8 dialog units.
QSize baseUnits(const QFont& font) {
  QFontMetrics m(font);
  const QString letters = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  // There are 52 letters, so dividing by 26 gives twice the average width; adding 1 before halving
  // rounds it. An advance of 390 gives 15, then 8.
  int width = (m.horizontalAdvance(letters) / 26 + 1) / 2;
  return QSize(width, m.height());
}

// Multiplies before dividing, to lose less to integer division. With base units of 7 by 15, an x
// of 50 becomes 87 and a height of 14 becomes 26.
QRect pixels(const QSize& units, int x, int y, int cx, int cy) {
  return QRect(x * units.width() / 4, y * units.height() / 8, cx * units.width() / 4, cy * units.height() / 8);
}

// What a dialog keeps between creation and teardown, held by CDialog as an untyped pointer.
// createFromTemplate makes a new one for each creation. In a child dialog top and client are the
// same widget. Deleting the state frees neither widgets nor menu; DoModal does that for its own
// dialogs.
struct dialogState {
  QWidget* top = nullptr;     // the window's widget
  QWidget* client = nullptr;  // where the controls sit
  std::vector<HWND> controls;
  HMENU menu = nullptr;
};

// Builds the Qt widget for one template item and turns its clicks into window messages for the
// dialog. The widget belongs to parent, and has no window handle until the caller passes it to
// createWindow. A kind without a case gives null, which the caller skips.
QWidget* makeControl(const pb::res::item& item, QWidget* parent, HWND dialog) {
  QWidget* w = nullptr;
  QString text = QString::fromWCharArray(item.text ? item.text : L"");
  switch (item.kind) {
    case pb::res::control::text: {
      auto* label = new QLabel(text, parent);
      label->setWordWrap(true);
      if (item.style & SS_CENTER) label->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
      w = label;
      break;
    }
    case pb::res::control::frame: {
      auto* frame = new QFrame(parent);
      frame->setFrameShape(QFrame::Box);
      w = frame;
      break;
    }
    case pb::res::control::picture: {
      auto* label = new QLabel(parent);
      label->setPixmap(pb::user::pixmapOf(item.image));
      label->setAlignment(Qt::AlignCenter);
      w = label;
      break;
    }
    case pb::res::control::progress: {
      auto* bar = new QProgressBar(parent);
      bar->setTextVisible(false);
      w = bar;
      break;
    }
    case pb::res::control::button: {
      auto* button = new QPushButton(text, parent);
      const UINT id = item.id;
      // Captures by value, because the connection outlives this call. The button's handle is
      // looked up at the click, since it does not exist yet here.
      QObject::connect(button, &QPushButton::clicked, [dialog, id, button] {
        // A button class that acts on its own click (a menu button) gets it first.
        if (button->property("pbOwnClick").toBool()) {
          ::SendMessageW(pb::user::handleOf(button), WM_LBUTTONUP, 0, 0);
          return;
        }
        ::SendMessageW(dialog, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED), reinterpret_cast<LPARAM>(pb::user::handleOf(button)));
      });
      w = button;
      break;
    }
    case pb::res::control::checkbox: {
      auto* box = new QCheckBox(text, parent);
      const UINT id = item.id;
      // clicked comes from the user, not from setChecked, so code that sets the box does not send
      // itself a command.
      QObject::connect(box, &QCheckBox::clicked, [dialog, id] {
        ::SendMessageW(dialog, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED), 0);
      });
      w = box;
      break;
    }
    case pb::res::control::edit:
      w = new QLineEdit(text, parent);
      break;
    case pb::res::control::listview: {
      auto* list = new QTreeWidget(parent);
      list->setHeaderHidden(true);
      list->setRootIsDecorated(false);
      list->setColumnCount(0);
      list->setSelectionMode(QAbstractItemView::SingleSelection);
      list->setSelectionBehavior(QAbstractItemView::SelectRows);
      pb::mfc::prepareListView(list);
      w = list;
      break;
    }
    case pb::res::control::tabs:
      w = new QTabWidget(parent);
      break;
  }
  return w;
}

// Centred on the owner's frame, kept on the owner's screen.
void centreOn(QWidget* dialog, QWidget* owner) {
  // Settles the size first, as the centring below depends on it.
  dialog->adjustSize();
  const QRect frame = owner->frameGeometry();
  QRect placed(QPoint(0, 0), dialog->size());
  placed.moveCenter(frame.center());
  if (QScreen* screen = owner->screen()) {
    const QRect room = screen->availableGeometry();
    // Right and bottom come first so that left and top win when the dialog is larger than the
    // screen. A width of 1200 on a screen from 0 to 1023 is first moved to -176, then back to 0,
    // which keeps the title bar in reach.
    if (placed.right() > room.right()) placed.moveRight(room.right());
    if (placed.bottom() > room.bottom()) placed.moveBottom(room.bottom());
    if (placed.left() < room.left()) placed.moveLeft(room.left());
    if (placed.top() < room.top()) placed.moveTop(room.top());
  }
  dialog->move(placed.topLeft());
}

}  // namespace

// Uses the same arithmetic as pixels(), so positions worked out by code line up with controls
// placed from a template in the same font.
POINT AfxDialogUnitsToPixels(const wchar_t* font, int pointSize, int x, int y) {
  QSize units = baseUnits(templateFont(font, pointSize));
  return POINT{x * units.width() / 4, y * units.height() / 8};
}

CDialog::CDialog(UINT templateId, CWnd* parent) : m_lpszTemplateName(templateId), m_pParentWnd(parent) {}

CDialog::~CDialog() {
  if (m_hWnd) DestroyWindow();
  delete static_cast<dialogState*>(m_dialogState);
}

BEGIN_MESSAGE_MAP(CDialog, CWnd)
ON_COMMAND(IDOK, OnOK)
ON_COMMAND(IDCANCEL, OnCancel)
END_MESSAGE_MAP()

BOOL CDialog::createFromTemplate(CWnd* parent, bool child) {
  const pb::res::dialog* t = pb::res::findDialog(m_lpszTemplateName);
  // Refuses while a window exists. After it is gone the same object can be created again, with
  // fresh state replacing the old.
  if (!t || m_hWnd) return FALSE;
  auto* state = new dialogState();
  delete static_cast<dialogState*>(m_dialogState);
  m_dialogState = state;
  QFont font = templateFont(t->font, t->pointSize);
  QSize units = baseUnits(font);
  QRect size = pixels(units, 0, 0, t->cx, t->cy);
  QWidget* parentWidget = nullptr;
  if (child && parent && parent->widget()) {
    QWidget* p = static_cast<QWidget*>(parent->widget());
    QVariant c = p->property("pbClient");
    // A parent built here keeps its controls in an inner client widget, stored as a number in
    // pbClient. Other parents have no such property and take the child directly.
    parentWidget = c.isValid() ? reinterpret_cast<QWidget*>(c.toULongLong()) : p;
  }
  // A window opened by another is its dialog: the window manager keeps it
  // over its owner (transient for it).
  QWidget* owner = nullptr;
  if (!child && parent && parent->widget()) owner = static_cast<QWidget*>(parent->widget())->window();
  state->top = new QWidget(child ? parentWidget : owner);
  state->top->setFont(font);
  state->top->setWindowTitle(QString::fromWCharArray(t->caption ? t->caption : L""));
  if (!child) {
    state->top->setWindowFlags((owner ? Qt::Dialog : Qt::Window) | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                               Qt::WindowCloseButtonHint | Qt::CustomizeWindowHint);
    auto* layout = new QVBoxLayout(state->top);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    if (t->menu) {
      state->menu = LoadMenuW(nullptr, MAKEINTRESOURCEW(t->menu));
      state->top->setProperty("pbMenu", QVariant::fromValue<qulonglong>(reinterpret_cast<uintptr_t>(state->menu)));
      layout->setMenuBar(new QMenuBar(state->top));
    }
    state->client = new QWidget(state->top);
    // The template's size covers the controls only; the menu bar takes its height on top of it.
    state->client->setFixedSize(size.size());
    // Made larger (resized, maximised), the window keeps its controls
    // together in its middle.
    layout->addWidget(state->client, 1, Qt::AlignCenter);
  } else {
    state->client = state->top;
    state->top->setFixedSize(size.size());
  }
  state->top->setProperty("pbClient", QVariant::fromValue<qulonglong>(reinterpret_cast<uintptr_t>(state->client)));
  // Created hidden, so the controls and WM_INITDIALOG are dealt with before anything shows.
  // DoModal reads the template's own style again to decide on showing it.
  LONG style = static_cast<LONG>(t->style & ~WS_VISIBLE);
  HWND h = pb::user::createWindow(state->top, nullptr, child && parent ? parent->m_hWnd : nullptr, style);
  Attach(h);
  m_ownsWindow = false;
  state->top->installEventFilter(pb::mfc::windowFilter::instance());
  // The bar is filled only now because its commands need the window handle, which did not exist
  // when the bar was made.
  if (state->menu) {
    pb::user::fillMenuBar(static_cast<QMenuBar*>(state->top->layout()->menuBar()), state->menu, h);
  }
  for (const auto& item : t->items) {
    QWidget* w = makeControl(item, state->client, h);
    if (!w) continue;
    w->setGeometry(pixels(units, item.x, item.y, item.cx, item.cy));
    w->setProperty("pbId", static_cast<int>(item.id));
    HWND control = pb::user::createWindow(w, nullptr, h, static_cast<LONG>((item.style & ~WS_VISIBLE) | WS_CHILD));
    state->controls.push_back(control);
    // The explicit hide matters: Qt shows child widgets along with their parent unless they were
    // hidden on purpose.
    w->setVisible((item.style & WS_VISIBLE) != 0);
    // An owner-drawn list asks its parent for the height of its rows once.
    if (auto* list = qobject_cast<QTreeWidget*>(w); list && (item.style & LVS_OWNERDRAWFIXED)) {
      // The default height goes in first, so a parent that does not answer leaves it unchanged.
      // The question comes before WM_INITDIALOG, so a handler cannot rely on what OnInitDialog
      // sets up.
      MEASUREITEMSTRUCT measure{ODT_LISTVIEW, item.id, 0, 0, static_cast<UINT>(pb::mfc::defaultItemHeight(list)), 0};
      ::SendMessageW(h, WM_MEASUREITEM, item.id, reinterpret_cast<LPARAM>(&measure));
      pb::mfc::setMeasuredHeight(list, static_cast<int>(measure.itemHeight));
    }
  }
  // Whoever hosts the child shows it; a property sheet shows only its current page.
  if (child) state->top->setVisible(false);
  return TRUE;
}

// Makes a child dialog, such as a sheet's page, without a loop of its own. WM_INITDIALOG is sent
// once all controls exist, so its handler can reach each of them.
BOOL CDialog::Create(UINT templateId, CWnd* parent) {
  m_lpszTemplateName = templateId;
  if (!createFromTemplate(parent, true)) return FALSE;
  ::SendMessageW(m_hWnd, WM_INITDIALOG, 0, 0);
  return TRUE;
}

LRESULT CDialog::DefWindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_INITDIALOG) return OnInitDialog();
  // Closing the window becomes the Cancel command, so an OnCancel override also sees it and can
  // keep the dialog open.
  if (message == WM_CLOSE) {
    ::SendMessageW(m_hWnd, WM_COMMAND, IDCANCEL, 0);
    return 0;
  }
  return CWnd::DefWindowProc(message, wParam, lParam);
}

BOOL CDialog::OnInitDialog() {
  // FALSE copies from the variables to the controls. An override that skips this base call starts
  // with the controls as the template made them.
  UpdateData(FALSE);
  return TRUE;
}
void CDialog::OnOK() { EndDialog(IDOK); }
void CDialog::OnCancel() { EndDialog(IDCANCEL); }
// Only ends the modal loop with a result. The window and its controls live on until DoModal
// resumes and tears them down.
void CDialog::EndDialog(int result) { pb::user::endModal(m_hWnd, result); }

BOOL CDialog::OnCmdMsg(UINT id, int code, void* extra, void* handlerInfo) {
  if (CWnd::OnCmdMsg(id, code, extra, handlerInfo)) return TRUE;
  // Other control notifications stop at the dialog; only commands and their update requests go
  // further.
  if (code != static_cast<int>(CN_COMMAND) && code != static_cast<int>(CN_UPDATE_COMMAND_UI)) return FALSE;
  // On to the application, as the class library routes a dialog's commands.
  CWinApp* app = AfxGetApp();
  return app && app->OnCmdMsg(id, code, extra, handlerInfo);
}

INT_PTR CDialog::DoModal() {
  // A program that is quitting opens no more dialogs; -1 also stands for a failed creation.
  if (pb::user::quitPending()) return -1;
  CWinApp* app = AfxGetApp();
  // The owner: the parent given, else the main window, while it is shown
  // (a dialog over a hidden window would open where nobody sees it).
  CWnd* owner = m_pParentWnd && m_pParentWnd != this ? m_pParentWnd : nullptr;
  if (!owner && app && app->m_pMainWnd != this) owner = app->m_pMainWnd;
  QWidget* ownerTop = owner && owner->m_hWnd && owner->widget() ? static_cast<QWidget*>(owner->widget())->window() : nullptr;
  // Clears both, so the dialog gets no owner and is not centred on a window nobody sees.
  if (ownerTop && !ownerTop->isVisible()) owner = nullptr, ownerTop = nullptr;
  if (!createFromTemplate(owner, false)) return -1;
  auto* state = static_cast<dialogState*>(m_dialogState);
  // Set before the window is shown, since Qt does not apply a modality change to a visible window.
  // A dialog that is itself the main window blocks nothing.
  if (app && app->m_pMainWnd && app->m_pMainWnd != this && app->m_pMainWnd->m_hWnd)
    state->top->setWindowModality(Qt::ApplicationModal);
  ::SendMessageW(m_hWnd, WM_INITDIALOG, 0, 0);
  const pb::res::dialog* t = pb::res::findDialog(m_lpszTemplateName);
  // Placed after WM_INITDIALOG, as its handler may have resized the dialog, and before showing, so
  // it does not jump.
  if (owner) centreOn(state->top, ownerTop);
  if (t && (t->style & WS_VISIBLE)) ::ShowWindow(m_hWnd, SW_SHOW);
  int result = pb::user::runModal(m_hWnd);
  // Kept because Detach below parts the object from its window, which must still be destroyed.
  HWND h = m_hWnd;
  ::SendMessageW(h, WM_DESTROY, 0, 0);
  for (HWND c : state->controls) {
    // Controls hear of their end too (lists free their rows' data).
    if (FromHandlePermanent(c)) ::SendMessageW(c, WM_DESTROY, 0, 0);
    // Looked up again, as the handler of WM_DESTROY may have detached the object itself. Detaching
    // lets DDX_Control bind the same member again at the next DoModal, since it skips objects that
    // still have a handle.
    if (CWnd* w = FromHandlePermanent(c)) w->Detach();
    pb::user::destroyWindow(c);
  }
  state->controls.clear();
  Detach();
  pb::user::destroyWindow(h);
  QWidget* top = state->top;
  // The state outlives the widgets, so it must not keep pointers to them.
  state->top = state->client = nullptr;
  if (state->menu) DestroyMenu(state->menu);
  state->menu = nullptr;
  top->hide();
  // Deletion waits for the event loop, because an event of this widget may still be under way. The
  // client and the controls go with it as its children.
  top->deleteLater();
  // Comes last because an override may delete the dialog object. After it only the local result is
  // used.
  PostNcDestroy();
  return result;
}
