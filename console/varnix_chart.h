// The chart of the last seconds, drawn with QPainter on any paint device: the dialog's widget,
// an image or an SVG file. Toolkit: Qt GUI only. Any one thread at a time; the files need a
// QGuiApplication, which the file writer starts on the offscreen platform when there is none.
#pragma once

#include <QFont>
#include <QPainter>
#include <QRect>
#include <QRgb>
#include <QSize>

#include <string>

#include "console/varnix_headless.h"
#include "console/varnix_history.h"

struct VarnixSeriesStyle {
  const char* name;
  QRgb colour;       // used by this series only, so that a picture can be read back
  qreal width;       // the send payload line is wider, so that the receive line over it shows
  bool countAxis;    // drawn on the right-hand axis (counts), else on the left (Mbps)
};
extern const VarnixSeriesStyle kVarnixSeriesStyles[kVarnixSeriesCount];

// Where the series are drawn inside a chart of these bounds drawn with this font.
QRect VarnixChartPlotArea(const QRect& bounds, const QFont& font);

void PaintVarnixChart(QPainter& painter, const QRect& bounds, const CVarnixHistory& history,
                      const QFont& font);

// The size and font of the chart files.
QSize VarnixChartFileSize();
QFont VarnixChartFileFont();

// Writes PNG files, and SVG files where Qt SVG was found at build time. Main thread.
class CVarnixChartFileWriter : public IVarnixChartWriter {
 public:
  std::string CheckFormat(const std::string& path) override;
  bool Write(const std::string& path, const CVarnixHistory& history, std::string& error) override;
};
