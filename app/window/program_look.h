// What the window shows that is not its own layout: Qt's built-in texts
// (file dialog, colour names, message box buttons) in the window's
// language, and the program's icon.
#pragma once

#include <QIcon>
#include <QString>

class QCoreApplication;

namespace lumastamp::window {

// Loads Qt's own Chinese texts into `application`; false when they are not
// installed (Qt's dialogs then stay English).
bool InstallQtChineseTexts(QCoreApplication& application);

// The program's icon, a copyright seal pressed onto a picture: the icon the
// desktop entry names, at each size it is installed in.
QIcon ProgramIcon();
// The resource holding one size of it (16, 24, 32, 48, 64, 128 or 256).
QString ProgramIconFile(int size);

}  // namespace lumastamp::window
