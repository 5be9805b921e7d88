#include "app/window/program_look.h"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QTranslator>
#include <memory>

namespace lumastamp::window {

namespace {

constexpr int kIconSizes[] = {16, 24, 32, 48, 64, 128, 256};

QPixmap DrawIcon(int size) {
  QPixmap pixmap(size, size);
  pixmap.fill(Qt::transparent);
  QPainter painter(&pixmap);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.scale(size / 64.0, size / 64.0);
  // A photograph: sky, a hill and the sun, in a white border.
  painter.setPen(QPen(QColor(90, 90, 90), 1.5));
  painter.setBrush(QColor(250, 250, 250));
  painter.drawRoundedRect(QRectF(4, 6, 50, 42), 3, 3);
  painter.setPen(Qt::NoPen);
  painter.setBrush(QColor(120, 180, 230));
  painter.drawRect(QRectF(8, 10, 42, 34));
  painter.setBrush(QColor(250, 210, 60));
  painter.drawEllipse(QPointF(40, 18), 5, 5);
  QPainterPath hill;
  hill.moveTo(8, 44);
  hill.cubicTo(18, 26, 30, 28, 50, 40);
  hill.lineTo(50, 44);
  hill.closeSubpath();
  painter.setBrush(QColor(70, 140, 70));
  painter.drawPath(hill);
  // The seal over its corner.
  painter.setBrush(QColor(200, 30, 30));
  painter.setPen(QPen(QColor(255, 255, 255), 2));
  painter.drawEllipse(QPointF(46, 46), 15, 15);
  QFont font("Liberation Serif");
  font.setBold(true);
  font.setPixelSize(22);
  painter.setFont(font);
  painter.setPen(Qt::white);
  painter.drawText(QRectF(31, 31, 30, 30), Qt::AlignCenter, QStringLiteral("\u00A9"));
  return pixmap;
}

}  // namespace

bool InstallQtChineseTexts(QCoreApplication& application) {
  auto translator = std::make_unique<QTranslator>();
  if (!translator->load(QStringLiteral("qtbase_zh_CN"), QLibraryInfo::path(QLibraryInfo::TranslationsPath)))
    return false;
  // Handed to the application, which keeps it installed until it ends.
  translator->setParent(&application);
  return QCoreApplication::installTranslator(translator.release());
}

QIcon ProgramIcon() {
  QIcon icon;
  for (const int size : kIconSizes) icon.addPixmap(DrawIcon(size));
  return icon;
}

}  // namespace lumastamp::window
