/*
 * Icons and type names come from the QFileInfo alone: roots get the drive icon, directories the
 * folder icon, everything else the file icon. Types read "Folder", "File" or, for example, "PNG
 * File".
 */
#include "app/window/file_icons.h"

#include <QFileInfo>

namespace lumastamp::window {

QIcon EntryIconProvider::icon(const QFileInfo& info) const {
  if (info.isRoot()) return icon(Drive);
  return icon(info.isDir() ? Folder : File);
}

QString EntryIconProvider::type(const QFileInfo& info) const {
  if (info.isDir()) return QStringLiteral("Folder");
  const QString suffix = info.suffix();
  return suffix.isEmpty() ? QStringLiteral("File") : suffix.toUpper() + QStringLiteral(" File");
}

}  // namespace lumastamp::window
