// Pictures from the desktop's icon theme, with the program's own SVG files
// where the theme has none: made at first use, since the theme is known
// only once the application object exists.
#include <windows.h>
#include <winres.h>

#include <QFile>
#include <QGuiApplication>
#include <QIcon>
#include <QPainter>

#include <unistd.h>

#include <string>

#include "user32/theme_icons.h"

namespace pb::user {

namespace {

std::string programFolder() {
  char self[4096];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return ".";
  std::string path(self, static_cast<size_t>(n));
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : path.substr(0, slash);
}

}  // namespace

QString iconFile(const std::wstring& file) {
  if (file.empty()) return QString();
  const QString name = QString::fromStdWString(file);
  const QString folder = QString::fromStdString(programFolder());
  // Beside the program, in the build tree and once installed.
  const QString candidate = folder + "/icons/" + name;
  return QFile::exists(candidate) ? candidate : QString();
}

QIcon themeIcon(const std::wstring& themeName, const std::wstring& file) {
  if (!qApp) return QIcon();
  if (!themeName.empty()) {
    QIcon themed = QIcon::fromTheme(QString::fromStdWString(themeName));
    if (!themed.isNull()) return themed;
  }
  const QString own = iconFile(file);
  return own.isEmpty() ? QIcon() : QIcon(own);
}

QImage themeImage(const std::wstring& themeName, const std::wstring& file, int width, int height, qreal scale) {
  const QIcon icon = themeIcon(themeName, file);
  if (icon.isNull()) return QImage();
  // Square pictures in a wider or taller slot stay square, centred.
  const int side = std::min(width, height);
  const QPixmap drawn = icon.pixmap(QSize(side, side), scale);
  QImage picture(qRound(width * scale), qRound(height * scale), QImage::Format_ARGB32_Premultiplied);
  picture.fill(Qt::transparent);
  picture.setDevicePixelRatio(scale);
  {
    QPainter p(&picture);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    p.drawPixmap(QRectF((width - side) / 2.0, (height - side) / 2.0, side, side), drawn, drawn.rect());
  }
  return picture;
}

}  // namespace pb::user
