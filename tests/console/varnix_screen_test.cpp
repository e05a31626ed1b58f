// The dialog as a person sees it: on an X server, with the real engine in a private network
// namespace (tests/console/on_private_display.sh makes both), Send and Receive are clicked, and
// after a few seconds a screenshot of the screen must show every series of the chart in its
// plot area. The screenshot is kept in the build tree.
#include <QApplication>
#include <QComboBox>
#include <QPushButton>
#include <QScreen>
#include <QtTest>

#include <cmath>

#include "console/varnix_resources.h"
#include "console/varnix_window.h"
#include "net/socket_utils.h"
#include "tests/console/chart_pixels.h"

class VarnixScreenTest : public QObject {
  Q_OBJECT

 private slots:
  void theChartShowsEverySeriesAfterAFewSecondsOfSendAndReceive() {
    const QByteArray interface = qgetenv("VARNIX_TEST_INTERFACE");
    QVERIFY2(!interface.isEmpty(), "run me through on_private_display.sh");
    QCOMPARE(QGuiApplication::platformName(), QStringLiteral("xcb"));

    CVarnixWindow window;
    QVERIFY(window.Initialize());
    window.move(0, 0);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    auto* list = qobject_cast<QComboBox*>(window.Control(IDC_LOCAL_IP));
    QCOMPARE(list->currentText(), QString::fromLatin1(interface));

    QTest::mouseClick(qobject_cast<QPushButton*>(window.Control(IDC_RECEIVE)), Qt::LeftButton);
    QTest::mouseClick(qobject_cast<QPushButton*>(window.Control(IDC_SEND)), Qt::LeftButton);
    QCOMPARE(qobject_cast<QPushButton*>(window.Control(IDC_SEND))->text(), QStringLiteral("Stop"));
    // Five seconds in which payloads arrived.
    auto secondsReceived = [&window] {
      int seconds = 0;
      for (const VarnixSample& sample : window.History().Samples())
        if (std::isfinite(sample.receivePayloadMbps) && sample.receivePayloadMbps > 0) ++seconds;
      return seconds;
    };
    QTRY_VERIFY_WITH_TIMEOUT(secondsReceived() >= 5, 60000);

    // Painted now and on the server before the shot: requests on one connection keep order.
    CVarnixChartWidget* chart = window.Chart();
    chart->repaint();
    const QImage shot = window.screen()->grabWindow(0).toImage();
    QVERIFY(!shot.isNull());
    QVERIFY(shot.save(QStringLiteral(VARNIX_SCREEN_PNG)));
    const QRect plot = chart->PlotArea().translated(chart->mapToGlobal(QPoint(0, 0)));
    QVERIFY(shot.rect().contains(plot));
    const SeriesPixels pixels = CountSeriesPixels(shot, plot);
    qInfo("screenshot %dx%d, plot area %dx%d at (%d,%d): %s", shot.width(), shot.height(),
          plot.width(), plot.height(), plot.x(), plot.y(), qPrintable(pixels.Describe()));
    for (int s = 0; s < kVarnixSeriesCount; ++s)
      QVERIFY2(pixels.count[s] > 10, kVarnixSeriesStyles[s].name);
    // The bandwidths stand well off the bottom: the lines carry the run's figures.
    for (int s : {kVarnixSeriesSendMbps, kVarnixSeriesSendPayloadMbps, kVarnixSeriesReceivePayloadMbps})
      QVERIFY2(pixels.top[s] < plot.bottom() - plot.height() / 3, kVarnixSeriesStyles[s].name);

    QTest::mouseClick(qobject_cast<QPushButton*>(window.Control(IDC_SEND)), Qt::LeftButton);
    QTest::mouseClick(qobject_cast<QPushButton*>(window.Control(IDC_RECEIVE)), Qt::LeftButton);
    window.done(QDialog::Accepted);
  }
};

int main(int argc, char** argv) {
  QApplication application(argc, argv);
  CSocketUtils::Initialize();
  VarnixScreenTest test;
  const int result = QTest::qExec(&test, argc, argv);
  CSocketUtils::Uninitialize();
  return result;
}

#include "varnix_screen_test.moc"
