// The class library's Qt side: the event filter that turns a widget's
// close, keys, paint and context menu into window messages.
#pragma once
#include <afxwin.h>
#include <QObject>
#include <QWidget>

class QPainter;

namespace pb::mfc {

class windowFilter : public QObject {
 public:
  bool eventFilter(QObject* watched, QEvent* event) override;
  static windowFilter* instance();
};

// Marks a widget as painted by its window's WM_PAINT handler.
void paintThroughMessages(QWidget* widget);
QPainter* currentPainter();

}  // namespace pb::mfc
