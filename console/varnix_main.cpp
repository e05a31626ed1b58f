// Varnix: the dialog, or with --headless (or --help) the command-line front end.
#include <QApplication>

#include <cstdio>
#include <cstring>

#include "console/varnix_headless.h"
#include "console/varnix_window.h"
#include "net/socket_utils.h"

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--headless") == 0 || std::strcmp(argv[i], "--help") == 0 ||
        std::strcmp(argv[i], "-h") == 0)
      return VarnixHeadlessMain(argc, argv, stdout, stderr);
  }

  QApplication application(argc, argv);
  application.setApplicationName(QStringLiteral("Varnix"));
  application.setApplicationVersion(QStringLiteral("1.0"));
  CSocketUtils::Initialize();
  int result = 1;
  {
    CVarnixWindow window;
    if (window.Initialize()) {
      window.exec();
      result = 0;
    } else {
      window.done(QDialog::Rejected);  // the engine could not be created
    }
  }
  CSocketUtils::Uninitialize();
  return result;
}
