// Icons and type names for the folder tree and the file list, told from the
// directory entry alone. The platform's own provider asks the MIME database,
// which reads a file's first bytes when its name does not decide: in /proc
// that read blocks for ever (kmsg) while holding the database's lock, and
// the window freezes with it. Content is read only when a picture is opened.
#pragma once

#include <QFileIconProvider>

namespace lumastamp::window {

class EntryIconProvider : public QFileIconProvider {
 public:
  using QFileIconProvider::icon;
  QIcon icon(const QFileInfo& info) const override;
  QString type(const QFileInfo& info) const override;
};

}  // namespace lumastamp::window
