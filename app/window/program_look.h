// What the window shows that is not its own layout: Qt's built-in texts
// (file dialog, colour names, message box buttons) in the window's
// language, and the program's icon.
#pragma once

#include <QIcon>

class QCoreApplication;

namespace lumastamp::window {

// Loads Qt's own Chinese texts into `application`; false when they are not
// installed (Qt's dialogs then stay English).
bool InstallQtChineseTexts(QCoreApplication& application);

// The program's icon: a red seal stamp with the copyright sign on a
// picture's corner, drawn at every size the window system asks for.
QIcon ProgramIcon();

}  // namespace lumastamp::window
