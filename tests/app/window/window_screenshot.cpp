// Renders the main window with a stamped picture into a PNG for the README:
//   window_screenshot PICTURE OUT.png
// Runs on the offscreen platform; the settings file is a scratch one, so
// the user's own is never read or written.
#include <QApplication>
#include <QDir>
#include <QImage>
#include <QPixmap>
#include <QTemporaryDir>
#include <cstdio>
#include <cstring>

#include "app/window/main_window.h"
#include "formats/formats.h"
#include "image/image_io.h"

namespace {

constexpr int kWidth = 1100, kHeight = 720;
constexpr int kSavedWidth = 900;

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: window_screenshot PICTURE OUT.png\n");
    return 2;
  }
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication application(argc, argv);
  lumastamp::formats::InitializeFormats();
  QTemporaryDir scratch;
  lumastamp::window::MainWindow window(QDir(scratch.path()).filePath("lumastamp.ini").toStdString());
  window.setWindowState(Qt::WindowNoState);
  window.setGeometry(0, 0, kWidth, kHeight);
  window.show();
  QApplication::processEvents();
  window.OpenPicture(QString::fromLocal8Bit(argv[1]));
  if (window.View().IsEmptyView()) {
    std::fprintf(stderr, "window_screenshot: %s: cannot be opened\n", argv[1]);
    return 1;
  }
  window.ButtonAddCopyrightClick();
  // The object selected, so its grips show as they do after a click.
  lumastamp::marking::ObjectStore& objects = window.View().Objects();
  if (objects.ObjectsCount() > 0) objects.SelectObject(objects.DrawingList().front());
  QApplication::processEvents();
  const QImage shot = window.grab()
                         .toImage()
                         .scaledToWidth(kSavedWidth, Qt::SmoothTransformation)
                         .convertToFormat(QImage::Format_BGR888);
  // Saved by the program's own PNG writer with a 256-colour palette, which
  // keeps the file small enough for the README.
  lumastamp::image::ImageBuffer picture(shot.width(), shot.height(), lumastamp::image::pf24RGB);
  for (int y = 0; y < shot.height(); ++y)
    std::memcpy(picture.Scanline(y), shot.constScanLine(y), std::size_t(shot.width()) * 3);
  lumastamp::image::ImageIO io(&picture);
  io.Params().BitsPerSample = 8;
  io.Params().SamplesPerPixel = 1;
  io.SaveToFile(argv[2]);
  if (!io.Ok()) {
    std::fprintf(stderr, "window_screenshot: %s\n", io.LastError().c_str());
    return 1;
  }
  return 0;
}
