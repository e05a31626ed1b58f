// Reads a picture of the chart back: how many pixels of each series' colour lie inside an area,
// and how high each series reaches. Antialiased edges fade towards the background, so a pixel
// counts when each channel is within a small distance of the colour.
#pragma once

#include <QImage>
#include <QRect>
#include <QString>

#include <array>

#include "console/varnix_chart.h"

struct SeriesPixels {
  std::array<int, kVarnixSeriesCount> count{};
  std::array<int, kVarnixSeriesCount> top{};  // the highest row with the colour, or -1

  QString Describe() const {
    QString text;
    for (int s = 0; s < kVarnixSeriesCount; ++s)
      text += QStringLiteral("%1%2: %3 px (top row %4)")
                  .arg(s != 0 ? QStringLiteral(", ") : QString())
                  .arg(QString::fromUtf8(kVarnixSeriesStyles[s].name))
                  .arg(count[s])
                  .arg(top[s]);
    return text;
  }
};

inline SeriesPixels CountSeriesPixels(const QImage& picture, const QRect& area, int tolerance = 24) {
  const QImage image = picture.convertToFormat(QImage::Format_RGB32);
  SeriesPixels pixels;
  pixels.top.fill(-1);
  const QRect inside = area.intersected(image.rect());
  for (int y = inside.top(); y <= inside.bottom(); ++y) {
    const QRgb* row = reinterpret_cast<const QRgb*>(image.constScanLine(y));
    for (int x = inside.left(); x <= inside.right(); ++x) {
      for (int s = 0; s < kVarnixSeriesCount; ++s) {
        const QRgb want = kVarnixSeriesStyles[s].colour;
        if (qAbs(qRed(row[x]) - qRed(want)) <= tolerance &&
            qAbs(qGreen(row[x]) - qGreen(want)) <= tolerance &&
            qAbs(qBlue(row[x]) - qBlue(want)) <= tolerance) {
          ++pixels.count[s];
          if (pixels.top[s] < 0) pixels.top[s] = y;
          break;
        }
      }
    }
  }
  return pixels;
}
