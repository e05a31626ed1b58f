#include "console/varnix_chart.h"

#include <QFontMetrics>
#include <QGuiApplication>
#include <QImage>
#include <QPainterPath>
#include <QPen>
#include <QString>

#include <algorithm>
#include <cmath>
#include <memory>

#if defined(VARNIX_HAVE_SVG)
#include <QSvgGenerator>
#endif

const VarnixSeriesStyle kVarnixSeriesStyles[kVarnixSeriesCount] = {
    {"Send total", qRgb(0x1f, 0x5f, 0xd6), 2.0, false},
    {"Send payload", qRgb(0x2c, 0xa0, 0x2c), 5.0, false},
    {"Receive payload", qRgb(0xff, 0x7f, 0x0e), 2.0, false},
    {"Lost packets/s", qRgb(0xd6, 0x27, 0x28), 2.0, true},
    {"Pending groups", qRgb(0x94, 0x67, 0xbd), 2.0, true},
};

namespace {

constexpr int kDivisions = 4;
constexpr int kPad = 6;
const QColor kFrame(0x80, 0x80, 0x80);
const QColor kGrid(0xe4, 0xe4, 0xe4);
const QColor kText(0x20, 0x20, 0x20);

// The smallest round step (1, 1.5, 2, 2.5, 3, 4, 5, 6 or 8 times a power of ten) that is at
// least value: the highest line then fills most of the height.
double NiceStep(double value) {
  if (!(value > 0)) return 1;
  const double power = std::pow(10.0, std::floor(std::log10(value)));
  for (double m : {1.0, 1.5, 2.0, 2.5, 3.0, 4.0, 5.0, 6.0, 8.0, 10.0})
    if (m * power >= value * (1 - 1e-9)) return m * power;
  return 10 * power;
}

QString Label(double value) { return QString::number(value, 'g', 4); }

struct Layout {
  QRect plot;
  int legendTop = 0;
  int lineHeight = 0;
};

Layout ComputeLayout(const QRect& bounds, const QFont& font) {
  const QFontMetrics metrics(font);
  Layout layout;
  layout.lineHeight = metrics.height();
  layout.legendTop = bounds.top() + kPad / 2;
  // A legend line, a line for the axis titles, the plot, a line for the time labels.
  const int left = bounds.left() + kPad + metrics.horizontalAdvance(QStringLiteral("0.0000"));
  const int right = bounds.right() - kPad - metrics.horizontalAdvance(QStringLiteral("00000"));
  const int top = layout.legendTop + 2 * layout.lineHeight + layout.lineHeight / 2 + kPad;
  const int bottom = bounds.bottom() - layout.lineHeight - kPad;
  layout.plot = QRect(QPoint(left, top), QPoint(std::max(left + 10, right), std::max(top + 10, bottom)));
  return layout;
}

}  // namespace

QRect VarnixChartPlotArea(const QRect& bounds, const QFont& font) {
  return ComputeLayout(bounds, font).plot;
}

void PaintVarnixChart(QPainter& painter, const QRect& bounds, const CVarnixHistory& history,
                      const QFont& font) {
  painter.save();
  painter.setFont(font);
  painter.fillRect(bounds, Qt::white);
  const Layout layout = ComputeLayout(bounds, font);
  const QRect& plot = layout.plot;
  const QFontMetrics metrics(font);

  // Legend: a short line of each colour and its name, in one row.
  int x = bounds.left() + kPad;
  const int legendMiddle = layout.legendTop + layout.lineHeight / 2;
  for (const VarnixSeriesStyle& style : kVarnixSeriesStyles) {
    painter.setPen(QPen(QColor(style.colour), 3));
    painter.drawLine(x, legendMiddle, x + 14, legendMiddle);
    x += 18;
    painter.setPen(kText);
    const QString name = QString::fromUtf8(style.name);
    painter.drawText(QRect(x, layout.legendTop, metrics.horizontalAdvance(name) + 2, layout.lineHeight),
                     Qt::AlignLeft | Qt::AlignVCenter, name);
    x += metrics.horizontalAdvance(name) + 12;
  }

  // The scales: Mbps on the left, counts (packets per second, groups) on the right.
  double maxMbps = 0, maxCount = 0;
  for (const VarnixSample& sample : history.Samples()) {
    for (int s = 0; s < kVarnixSeriesCount; ++s) {
      const double v = VarnixSampleValue(sample, s);
      if (!std::isfinite(v)) continue;
      double& top = kVarnixSeriesStyles[s].countAxis ? maxCount : maxMbps;
      top = std::max(top, v);
    }
  }
  // A tenth to spare above the highest value, so that no line runs along the frame.
  const double mbpsStep = NiceStep(std::max(maxMbps * 1.1, 0.1) / kDivisions);
  const double countStep = std::max(1.0, NiceStep(std::max(maxCount * 1.1, 4.0) / kDivisions));
  const double mbpsTop = mbpsStep * kDivisions;
  const double countTop = countStep * kDivisions;

  const QRect titles(bounds.left() + kPad, layout.legendTop + layout.lineHeight + kPad / 2,
                     bounds.width() - 2 * kPad, layout.lineHeight);
  painter.setPen(kText);
  painter.drawText(titles, Qt::AlignLeft | Qt::AlignVCenter, QStringLiteral("Mbps"));
  painter.drawText(titles, Qt::AlignRight | Qt::AlignVCenter, QStringLiteral("packets/s, groups"));

  // Grid and labels.
  const std::size_t span = std::max<std::size_t>(60, history.Capacity());
  for (int i = 0; i <= kDivisions; ++i) {
    const int y = plot.bottom() - static_cast<int>(std::lround(plot.height() * i / double(kDivisions)));
    painter.setPen(kGrid);
    if (i != 0 && i != kDivisions) painter.drawLine(plot.left(), y, plot.right(), y);
    painter.setPen(kText);
    const QRect leftLabel(bounds.left(), y - layout.lineHeight / 2, plot.left() - bounds.left() - 3,
                          layout.lineHeight);
    painter.drawText(leftLabel, Qt::AlignRight | Qt::AlignVCenter, Label(mbpsStep * i));
    const QRect rightLabel(plot.right() + 4, y - layout.lineHeight / 2,
                           bounds.right() - plot.right() - 4, layout.lineHeight);
    painter.drawText(rightLabel, Qt::AlignLeft | Qt::AlignVCenter, Label(countStep * i));
  }
  const double timeStep = NiceStep(static_cast<double>(span) / kDivisions);
  for (double ago = 0; ago <= static_cast<double>(span) + 1e-9; ago += timeStep) {
    const int tx = plot.right() - static_cast<int>(std::lround(plot.width() * ago / span));
    painter.setPen(kGrid);
    if (ago != 0 && tx > plot.left()) painter.drawLine(tx, plot.top(), tx, plot.bottom());
    painter.setPen(kText);
    const QString text = ago == 0 ? QStringLiteral("now") : QStringLiteral("-%1 s").arg(Label(ago));
    painter.drawText(QRect(tx - 40, plot.bottom() + 2, 80, layout.lineHeight), Qt::AlignCenter, text);
  }
  painter.setPen(kFrame);
  painter.setBrush(Qt::NoBrush);
  painter.drawRect(plot);

  // The series, the newest sample at the right edge; a gap where a side was not running.
  painter.setRenderHint(QPainter::Antialiasing, true);
  const auto& samples = history.Samples();
  const std::size_t n = samples.size();
  for (int s = 0; s < kVarnixSeriesCount; ++s) {
    const VarnixSeriesStyle& style = kVarnixSeriesStyles[s];
    const double top = style.countAxis ? countTop : mbpsTop;
    QPen pen(QColor(style.colour), style.width, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    painter.setPen(pen);
    QPainterPath path;
    bool drawing = false;
    for (std::size_t i = 0; i < n; ++i) {
      const double v = VarnixSampleValue(samples[i], s);
      if (!std::isfinite(v)) {
        drawing = false;
        continue;
      }
      const double ago = static_cast<double>(n - 1 - i);
      const QPointF point(plot.right() - plot.width() * ago / span,
                          plot.bottom() - plot.height() * std::min(v, top) / top);
      if (drawing) {
        path.lineTo(point);
      } else {
        path.moveTo(point);
        // A run of one sample still shows as a dot.
        path.lineTo(point + QPointF(0.01, 0));
        drawing = true;
      }
    }
    painter.drawPath(path);
  }
  painter.restore();
}

QSize VarnixChartFileSize() { return QSize(960, 400); }

QFont VarnixChartFileFont() {
  QFont font(QStringLiteral("Sans Serif"));
  font.setStyleHint(QFont::SansSerif);
  font.setPixelSize(13);
  return font;
}

namespace {

bool IsSvg(const std::string& path) {
  return path.size() >= 4 && QString::fromStdString(path.substr(path.size() - 4)).toLower() == QStringLiteral(".svg");
}

// A GUI application for drawing text where none runs: the offscreen platform needs no display.
std::unique_ptr<QGuiApplication> StartOffscreenApplication() {
  if (QGuiApplication::instance() != nullptr) return nullptr;
  static int argc = 3;
  static char name[] = "Varnix", option[] = "-platform", platform[] = "offscreen";
  static char* argv[] = {name, option, platform, nullptr};
  return std::make_unique<QGuiApplication>(argc, argv);
}

}  // namespace

std::string CVarnixChartFileWriter::CheckFormat(const std::string& path) {
#if defined(VARNIX_HAVE_SVG)
  (void)path;
  return std::string();
#else
  return IsSvg(path) ? "this Varnix was built without Qt SVG; write a .png file" : std::string();
#endif
}

bool CVarnixChartFileWriter::Write(const std::string& path, const CVarnixHistory& history,
                                   std::string& error) {
  const std::unique_ptr<QGuiApplication> application = StartOffscreenApplication();
  const QSize size = VarnixChartFileSize();
  const QRect bounds(QPoint(0, 0), size);
  const QString file = QString::fromStdString(path);
  if (IsSvg(path)) {
#if defined(VARNIX_HAVE_SVG)
    QSvgGenerator generator;
    generator.setFileName(file);
    generator.setSize(size);
    generator.setViewBox(bounds);
    generator.setTitle(QStringLiteral("Varnix"));
    QPainter painter;
    if (!painter.begin(&generator)) {
      error = "cannot write the SVG file";
      return false;
    }
    PaintVarnixChart(painter, bounds, history, VarnixChartFileFont());
    painter.end();
    return true;
#else
    error = CheckFormat(path);
    return false;
#endif
  }
  QImage image(size, QImage::Format_RGB32);
  QPainter painter(&image);
  PaintVarnixChart(painter, bounds, history, VarnixChartFileFont());
  painter.end();
  if (!image.save(file, "PNG")) {
    error = "cannot write the PNG file";
    return false;
  }
  return true;
}
