// The window's language: Chinese, the language its texts are written in,
// unless the settings file ("Language" in the window's section) or
// LUMASTAMP_LANG asks for another one that has a translation.
#pragma once

#include <QString>
#include <string>

class QCoreApplication;

namespace lumastamp::window {

inline constexpr const char* kChinese = "zh_CN";

// LUMASTAMP_LANG when set, else the settings file's "Language", else Chinese.
QString InterfaceLanguage(const std::string& settingsPath);

// Installs the window's translation into `language` (nothing for Chinese)
// and, for Chinese, Qt's own Chinese texts. False when no translation into
// `language` is built in: the window then stays Chinese.
bool InstallInterfaceLanguage(QCoreApplication& application, const QString& language);

}  // namespace lumastamp::window
