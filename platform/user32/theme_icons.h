// The icon theme's pictures by their freedesktop names, the program's own
// SVG files as the fallback.
#pragma once
#include <QIcon>
#include <QImage>
#include <QString>

#include <string>

namespace pb::user {

// The full path of one of the program's own pictures; empty when missing.
QString iconFile(const std::wstring& file);
// The theme's icon of that name, else the program's file; null when neither.
QIcon themeIcon(const std::wstring& themeName, const std::wstring& file);
// Drawn into a width x height slot (logical pixels) at the given scale;
// null when there is no picture.
QImage themeImage(const std::wstring& themeName, const std::wstring& file, int width, int height, qreal scale);

}  // namespace pb::user
