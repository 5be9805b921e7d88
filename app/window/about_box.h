// The About box: program name, version, home page and contact links.
#pragma once

#include <QDialog>
#include <QString>

namespace lumastamp::window {

inline constexpr const char* kAboutVersion = "2.7";
inline constexpr const char* kHomePageUrl = "https://lumastamp.example.org/";
inline constexpr const char* kContactEmail = "support@lumastamp.example.org";

// Every "$V$", in any letter case, replaced by `version`.
QString SubstituteVersion(const QString& text, const QString& version);

class AboutBox : public QDialog {
  Q_OBJECT

 public:
  explicit AboutBox(QWidget* parent);

 private:
  void Button1Click();
  void SetChineseCaptions();
};

}  // namespace lumastamp::window
