// The chart as a person sees it: pictures drawn from a history, read back pixel by pixel, and
// the files a headless run writes with --chart (in a private network namespace).
#include "console/varnix_chart.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>

#include <cmath>
#include <string>

#if defined(VARNIX_HAVE_SVG)
#include <QSvgRenderer>
#endif

#include "tests/console/chart_pixels.h"
#include "tests/console/run_varnix.h"
#include "tests/netns/netns.h"

namespace {

VarnixFigures Second(int n, bool sending, bool receiving) {
  VarnixFigures f;
  f.tick = static_cast<DWORD>(1000 * n);
  f.sending = sending;
  f.sendSeconds = n;
  f.sentBytes = 250000.0 * n;
  f.payloadBytes = 200000.0 * n;
  f.receiving = receiving;
  f.receiveSeconds = n;
  f.receivedBytes = 190000.0 * n;
  f.lostCount = static_cast<unsigned long>(3 * n);
  f.pendingGroups = 2 + n % 3;
  return f;
}

QImage Draw(const CVarnixHistory& history) {
  QImage image(VarnixChartFileSize(), QImage::Format_RGB32);
  QPainter painter(&image);
  PaintVarnixChart(painter, image.rect(), history, VarnixChartFileFont());
  painter.end();
  return image;
}

QRect FilePlotArea() {
  return VarnixChartPlotArea(QRect(QPoint(0, 0), VarnixChartFileSize()), VarnixChartFileFont());
}

TEST(VarnixChart, EverySeriesIsDrawnInsideThePlotAreaAndOnlyWhileItsSideRuns) {
  CVarnixHistory empty;
  const SeriesPixels none = CountSeriesPixels(Draw(empty), FilePlotArea());
  for (int s = 0; s < kVarnixSeriesCount; ++s) EXPECT_EQ(none.count[s], 0) << none.Describe().toStdString();

  CVarnixHistory both;
  for (int n = 1; n <= 20; ++n) both.Add(Second(n, true, true));
  const SeriesPixels all = CountSeriesPixels(Draw(both), FilePlotArea());
  SCOPED_TRACE(all.Describe().toStdString());
  const QRect plot = FilePlotArea();
  for (int s = 0; s < kVarnixSeriesCount; ++s) {
    EXPECT_GT(all.count[s], 50) << kVarnixSeriesStyles[s].name;
    // Every series has values well above zero here: its line is off the bottom of the plot.
    EXPECT_LT(all.top[s], plot.bottom() - plot.height() / 10) << kVarnixSeriesStyles[s].name;
  }

  CVarnixHistory receiving;
  for (int n = 1; n <= 20; ++n) receiving.Add(Second(n, false, true));
  const SeriesPixels receiveOnly = CountSeriesPixels(Draw(receiving), FilePlotArea());
  SCOPED_TRACE(receiveOnly.Describe().toStdString());
  EXPECT_EQ(receiveOnly.count[kVarnixSeriesSendMbps], 0);
  EXPECT_EQ(receiveOnly.count[kVarnixSeriesSendPayloadMbps], 0);
  EXPECT_GT(receiveOnly.count[kVarnixSeriesReceivePayloadMbps], 50);
}

#if defined(VARNIX_PATH) && !defined(_WIN32)

class VarnixChartProgramTest : public ::testing::Test {
 protected:
  void SetUp() override { KESTRUM_REQUIRE_NETNS(); }
};

// The files of a four-second run, kept in the build tree: a valid image of the chart's size with
// all five series in its plot area, the bandwidths in the upper two thirds.
TEST_F(VarnixChartProgramTest, AHeadlessRunDrawsItsChartIntoAPngAndAnSvgFile) {
  kestrum::netns::TestNetwork network;
  kestrum::netns::Host& host = network.AddHost(1);
  ASSERT_TRUE(network.Ok()) << network.Error();
  const QRect plot = FilePlotArea();
  std::vector<std::string> files = {VARNIX_CHART_FILES ".png"};
#if defined(VARNIX_HAVE_SVG)
  files.push_back(VARNIX_CHART_FILES ".svg");
#endif
  for (const std::string& file : files) {
    QFile::remove(QString::fromStdString(file));
    const RunResult run = RunVarnix(host, "--headless --interface " + host.Address() +
                                              " --seconds 4 --chart " + file);
    SCOPED_TRACE(file + ":\n" + run.output);
    ASSERT_EQ(run.status, 0);
    QImage image;
    if (file.compare(file.size() - 4, 4, ".png") == 0) {
      ASSERT_TRUE(image.load(QString::fromStdString(file), "PNG"));
    } else {
#if defined(VARNIX_HAVE_SVG)
      QSvgRenderer svg(QString::fromStdString(file));
      ASSERT_TRUE(svg.isValid());
      EXPECT_EQ(svg.viewBox(), QRect(QPoint(0, 0), VarnixChartFileSize()));
      image = QImage(VarnixChartFileSize(), QImage::Format_RGB32);
      image.fill(Qt::white);
      QPainter painter(&image);
      svg.render(&painter);
#endif
    }
    EXPECT_EQ(image.size(), VarnixChartFileSize());
    const SeriesPixels pixels = CountSeriesPixels(image, plot);
    std::printf("%s: plot area %dx%d at (%d,%d): %s\n", file.c_str(), plot.width(), plot.height(),
                plot.x(), plot.y(), pixels.Describe().toUtf8().constData());
    for (int s = 0; s < kVarnixSeriesCount; ++s)
      EXPECT_GT(pixels.count[s], 10) << kVarnixSeriesStyles[s].name;
    for (int s : {kVarnixSeriesSendMbps, kVarnixSeriesSendPayloadMbps, kVarnixSeriesReceivePayloadMbps})
      EXPECT_LT(pixels.top[s], plot.bottom() - plot.height() / 3) << kVarnixSeriesStyles[s].name;
  }
}

#endif

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // Fonts need a GUI application; the offscreen platform needs no display.
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QGuiApplication application(argc, argv);
  return RUN_ALL_TESTS();
}
