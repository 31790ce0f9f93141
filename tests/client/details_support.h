// Printer rows as the service sends them, and reading the details page
// back: its texts, its rows, its picture, its menu buttons.
#pragma once
#include <QApplication>
#include <QFileDialog>
#include <QKeyEvent>
#include <QMenu>
#include <QPushButton>
#include <QTimer>
#include <QTreeWidget>

#include <functional>
#include <string>
#include <vector>

#include "client/CGeneralSettings.h"
#include "core/utility.h"
#include "data/printer.h"
#include "tests/client/desktop_support.h"

namespace detailstest {

using namespace pressbridge;

inline smart_ptr<model::media> paper(const char* name, const char* displayName, int width, int height,
                                     bool enabled = true) {
  smart_ptr<model::media> m(new model::media(name, displayName, 0, 0, width, height));
  m->enabled = enabled;
  return m;
}

// A printer the service set up from a CUPS queue: action 2 on that queue.
inline smart_ptr<model::printer> queuePrinter(const std::string& queue, int32_t color, int32_t duplex,
                                              std::vector<smart_ptr<model::media>> media) {
  smart_ptr<model::printer> p(new model::printer());
  p->uuid = createUUID();
  p->name = ustring(queue);
  p->displayName = "\xEE\x85\x8E" + queue + " @ host";
  p->location = ustring("Pressbridge @ host");
  p->color = color;
  p->duplex = duplex;
  for (auto& m : media) p->media.push_back(m);
  p->action = model::actionPrint;
  p->actionParam = ustring(queue);
  return p;
}

inline smart_ptr<model::printer> colorPrinter() {
  return queuePrinter("pressbridge-color", 9, 9,
                      {paper("iso_a4_210x297mm", "A4", 21000, 29700), paper("na_letter_8.5x11in", "Letter", 21590, 27940),
                       paper("iso_a5_148x210mm", "A5", 14800, 21000, false)});
}

inline smart_ptr<model::printer> monoPrinter() {
  return queuePrinter("pressbridge-mono", 0, 0, {paper("na_letter_8.5x11in", "Letter", 21590, 27940)});
}

// A printer of the program's own, keeping documents (action 0).
inline smart_ptr<model::printer> virtualPrinter(const std::string& uuid = createUUID()) {
  smart_ptr<model::printer> p(new model::printer());
  p->uuid = uuid;
  p->name = ustring("new_printer");
  p->displayName = "\xEE\x80\x8CNew Printer @ host";
  p->location = ustring("Pressbridge @ host");
  p->color = 1;
  p->media.push_back(paper("iso_a4_210x297mm", "A4", 21000, 29700));
  p->action = model::actionKeep;
  return p;
}

struct row {
  int type;
  bool isOn;
  std::wstring text;
  bool operator==(const row& o) const { return type == o.type && isOn == o.isOn && text == o.text; }
};
inline std::ostream& operator<<(std::ostream& out, const row& r) {
  return out << "{" << r.type << "," << r.isOn << "," << ustring(r.text).utf8() << "}";
}

// Each row's kind, state and the text of its text column.
inline std::vector<row> rowsOf(CGeneralSettings& page) {
  std::vector<row> rows;
  CAttributeList& list = page.attributes;
  for (int i = 0; i < list.GetItemCount(); ++i) {
    AttributeItem* item = list.itemAt(i);
    if (!item) continue;
    auto* tree = static_cast<QTreeWidget*>(list.widget());
    rows.push_back({item->type, item->isOn, tree->topLevelItem(i)->text(list.editable ? 2 : 1).toStdWString()});
  }
  return rows;
}

inline std::wstring textOf(CWnd& window) { return window.GetWindowTextW(); }
inline bool visible(CWnd& window) { return static_cast<QWidget*>(window.widget())->isVisibleTo(
    static_cast<QWidget*>(window.widget())->window()); }

// Clicks the menu button and chooses the command (0: closes the menu), as
// a user does; `then` runs once the choice was made, while a chooser that
// the choice opened is showing.
inline void chooseFrom(CMFCMenuButton& button, UINT command) {
  QTimer::singleShot(30, [command] {
    auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
    if (!menu) return;
    if (command == 0) {
      QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
      QCoreApplication::sendEvent(menu, &escape);
      return;
    }
    for (QAction* a : menu->actions())
      if (!a->isSeparator() && a->data().toUInt() == command) {
        menu->setActiveAction(a);
        QKeyEvent enter(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
        QCoreApplication::sendEvent(menu, &enter);
      }
  });
  static_cast<QPushButton*>(button.widget())->click();
}

// Runs `drive` on the chooser (a Qt file dialog of that object name) once
// it shows; polled by a timer, as the chooser runs a loop of its own.
inline void whenChooserOpens(const char* name, std::function<void(QFileDialog*)> drive) {
  auto* poll = new QTimer();
  auto* tries = new int(0);
  QObject::connect(poll, &QTimer::timeout, [poll, tries, name, drive] {
    auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
    const bool open = dialog && dialog->objectName() == name && dialog->isVisible();
    if (!open && ++*tries < 150) return;
    poll->stop();
    poll->deleteLater();
    delete tries;
    drive(open ? dialog : nullptr);
  });
  poll->start(20);
}

}  // namespace detailstest
