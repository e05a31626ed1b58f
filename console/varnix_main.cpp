// Varnix: the dialog, or with --headless the command-line front end. The options are parsed
// before Qt starts, so that --help, --version and bad options need no display.
#include <QApplication>

#include <cstdio>

#include "console/varnix_chart.h"
#include "console/varnix_headless.h"
#include "console/varnix_resources.h"
#include "console/varnix_window.h"
#include "net/socket_utils.h"

int main(int argc, char** argv) {
  VarnixHeadlessOptions options;
  std::string error;
  if (!ParseVarnixHeadlessOptions(argc > 0 ? argc - 1 : 0, argv + 1, options, error)) {
    std::fprintf(stderr, "Varnix: %s\nRun 'Varnix --help' for the options.\n", error.c_str());
    return kVarnixExitUsage;
  }
  if (options.help) {
    std::fprintf(stdout, "%s", VarnixHeadlessUsage().c_str());
    return kVarnixExitOk;
  }
  if (options.version) {
    std::fprintf(stdout, "%s\n", VarnixVersionText().c_str());
    return kVarnixExitOk;
  }
  if (options.headless) {
    CVarnixChartFileWriter chartWriter;
    return VarnixHeadlessMain(options, stdout, stderr, &chartWriter);
  }

  QApplication application(argc, argv);
  application.setApplicationName(QStringLiteral("Varnix"));
  application.setApplicationVersion(QString::fromUtf8(kVarnixVersion));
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
