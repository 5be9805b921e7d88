/*
 * Builds the About dialog by hand at fixed pixel positions on a 337 x 202 client area. Each child
 * gets an object name so that SetChineseCaptions can later find and relabel it. The constructor
 * sets English captions and then calls SetChineseCaptions. That call swaps the description memo,
 * translates captions through tr and fills the version into the "$V$" placeholder. Links open
 * through QDesktopServices, and Close accepts the dialog.
 */
#include "app/window/about_box.h"

#include "app/window/program_look.h"

#include <QDesktopServices>
#include <QFontMetrics>
#include <QTextDocument>
#include <algorithm>
#include <QIcon>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QUrl>

namespace lumastamp::window {

namespace {

constexpr int kClientWidth = 337;
constexpr int kClientHeight = 202;
constexpr const char* kVersionTag = "$V$";

// Creates a child owned by parent, which Qt deletes with the dialog, at an absolute position; the
// name given here is what findChild looks up later.
template <typename T>
T* Place(QWidget* parent, const char* name, int left, int top) {
  auto* widget = new T(parent);
  widget->setObjectName(name);
  widget->move(left, top);
  return widget;
}

QLabel* LinkLabel(QWidget* parent, const char* name, int left, int top, const QString& target, const QString& text) {
  auto* label = Place<QLabel>(parent, name, left, top);
  QFont font("Verdana");
  font.setPixelSize(11);
  font.setUnderline(true);
  label->setFont(font);
  // The shown text is HTML-escaped because the label is rich text; the target goes into the href
  // as given.
  label->setText(QStringLiteral("<a href=\"%1\" style=\"color: rgb(60,60,120)\">%2</a>").arg(target, text.toHtmlEscaped()));
  label->setToolTip(text);
  label->setTextFormat(Qt::RichText);
  // Opened through our own handler so the click always reaches the desktop.
  QObject::connect(label, &QLabel::linkActivated, label, [](const QString& link) { QDesktopServices::openUrl(QUrl(link)); });
  label->adjustSize();
  return label;
}

QPlainTextEdit* Memo(QWidget* parent, const char* name, const QString& text) {
  auto* memo = Place<QPlainTextEdit>(parent, name, 19, 136);
  memo->setPlainText(text);
  memo->setReadOnly(true);
  memo->setEnabled(false);
  // One line, as wide as the box allows, tall enough for this font: the
  // Chinese description was cut and wrapped in the designed 200 x 28.
  memo->setLineWrapMode(QPlainTextEdit::NoWrap);
  memo->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  memo->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  const QFontMetrics metrics(memo->font());
  // Chrome counts the frame and document margin on both sides plus 2 pixels, so one line fits
  // without scrolling; the width is clamped to 200..299, which is 337 minus two 19-pixel margins.
  const int chrome = 2 * (memo->frameWidth() + int(memo->document()->documentMargin())) + 2;
  memo->resize(std::clamp(metrics.horizontalAdvance(text) + chrome, 200, kClientWidth - 2 * 19),
               std::max(28, metrics.lineSpacing() + chrome));
  return memo;
}

}  // namespace

QString SubstituteVersion(const QString& text, const QString& version) {
  QString result;
  qsizetype from = 0;
  for (;;) {
    // The search ignores case, so "$v$" is replaced too. It scans the source text, not the result,
    // so a version string holding the tag is not replaced again.
    const qsizetype at = text.indexOf(QLatin1String(kVersionTag), from, Qt::CaseInsensitive);
    if (at < 0) break;
    result += text.mid(from, at - from);
    result += version;
    from = at + qsizetype(std::char_traits<char>::length(kVersionTag));
  }
  result += text.mid(from);
  return result;
}

AboutBox::AboutBox(QWidget* parent) : QDialog(parent) {
  setObjectName("AboutBox");
  setWindowFlags(Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint | Qt::WindowSystemMenuHint | Qt::WindowTitleHint |
                 Qt::WindowCloseButtonHint);
  setFixedSize(kClientWidth, kClientHeight);
  QFont font("Arial");
  font.setPixelSize(12);
  setFont(font);
  setWindowTitle("About");

  auto* icon = Place<QLabel>(this, "Image1", 136, 8);
  icon->setPixmap(ProgramIcon().pixmap(32, 32));
  icon->resize(32, 32);
  auto* name = Place<QLabel>(this, "Label1", 96, 50);
  QFont bold("Arial");
  bold.setPixelSize(13);
  bold.setBold(true);
  name->setFont(bold);
  name->setText("Lumastamp");
  // This label carries the placeholder; only SetChineseCaptions fills in the version.
  Place<QLabel>(this, "Label2", 127, 70)->setText("(Ver $V$)");
  auto* homeCaption = Place<QLabel>(this, "Label5", 30, 90);
  homeCaption->setText("HomePage:");
  homeCaption->setAlignment(Qt::AlignRight);
  LinkLabel(this, "RzURLLabel4", 101, 89, kHomePageUrl, kHomePageUrl);
  auto* mailCaption = Place<QLabel>(this, "Label6", 8, 114);
  mailCaption->setText("EMail:");
  mailCaption->setAlignment(Qt::AlignRight);
  LinkLabel(this, "RzURLLabel1", 100, 113, QStringLiteral("mailto:") + kContactEmail, kContactEmail);
  Memo(this, "Memo1", "Add text and frames to a photo");
  // Built hidden; SetChineseCaptions shows it and hides Memo1.
  Memo(this, "Memo2", tr("为您的图片添加版权和边框的工具"))->hide();
  auto* close = Place<QPushButton>(this, "Button1", 240, 168);
  close->setText("Close");
  connect(close, &QPushButton::clicked, this, &AboutBox::Button1Click);
  // Must run after every named child exists, because the findChild results there are dereferenced
  // unchecked.
  SetChineseCaptions();
}

void AboutBox::SetChineseCaptions() {
  setWindowTitle(tr("关于"));
  findChild<QLabel*>("Label1")->setText("Lumastamp");
  findChild<QLabel*>("Label5")->setText(tr("主页:"));
  findChild<QLabel*>("Label6")->setText(tr("邮箱:"));
  // Resized after their text changes so that each label's size follows its new caption.
  for (QLabel* label : {findChild<QLabel*>("Label1"), findChild<QLabel*>("Label5"), findChild<QLabel*>("Label6")})
    label->adjustSize();
  findChild<QPlainTextEdit*>("Memo1")->hide();
  findChild<QPlainTextEdit*>("Memo2")->show();
  auto* version = findChild<QLabel*>("Label2");
  // A second call would find no tag left, so the version is inserted once.
  version->setText(SubstituteVersion(version->text(), kAboutVersion));
  version->adjustSize();
  findChild<QPushButton*>("Button1")->setText(tr("关闭"));
}

void AboutBox::Button1Click() { accept(); }

}  // namespace lumastamp::window
