#include "console/varnix_window.h"

#include <QApplication>
#include <QComboBox>
#include <QContextMenuEvent>
#include <QFontDatabase>
#include <QFontMetrics>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QSlider>
#include <QToolButton>

#include "console/varnix_chart.h"
#include "console/varnix_resources.h"

namespace {

QString FromUtf8(const char* text) { return QString::fromUtf8(text); }
QString FromUtf8(const std::string& text) { return QString::fromStdString(text); }

QPixmap PaintIcon(int size) {
  QPixmap pixmap(size, size);
  pixmap.fill(Qt::transparent);
  QPainter painter(&pixmap);
  painter.setRenderHint(QPainter::Antialiasing);
  const qreal s = size;
  QLinearGradient background(0, 0, s, s);
  background.setColorAt(0, QColor(0x1b, 0x6c, 0xa8));
  background.setColorAt(1, QColor(0x0b, 0x2f, 0x55));
  painter.setPen(Qt::NoPen);
  painter.setBrush(background);
  painter.drawRoundedRect(QRectF(0.5, 0.5, s - 1, s - 1), s * 0.18, s * 0.18);

  // One source at the bottom, three waves spreading to many receivers: multicast.
  const QPointF source(s * 0.5, s * 0.80);
  painter.setBrush(Qt::NoBrush);
  const QColor waves[3] = {QColor(0xff, 0xff, 0xff), QColor(0xc8, 0xe6, 0xff),
                           QColor(0xff, 0xc8, 0x57)};
  for (int i = 0; i < 3; ++i) {
    const qreal radius = s * (0.20 + 0.17 * i);
    QPen pen(waves[i], qMax<qreal>(1.2, s * 0.075), Qt::SolidLine, Qt::RoundCap);
    painter.setPen(pen);
    painter.drawArc(QRectF(source.x() - radius, source.y() - radius, 2 * radius, 2 * radius),
                    40 * 16, 100 * 16);
  }
  painter.setPen(Qt::NoPen);
  painter.setBrush(QColor(0xff, 0xff, 0xff));
  painter.drawEllipse(source, s * 0.08, s * 0.08);
  return pixmap;
}

}  // namespace

QIcon MakeVarnixIcon() {
  QIcon icon;
  for (int size : {16, 24, 32, 48, 64}) icon.addPixmap(PaintIcon(size));
  return icon;
}

QFont VarnixDialogFont() {
  QFont font = QApplication::font();
  if (QFontDatabase::families().contains(FromUtf8(kVarnixFontFamily)))
    font.setFamily(FromUtf8(kVarnixFontFamily));
  else
    font.setStyleHint(QFont::SansSerif);
  font.setPointSize(kVarnixFontPoints);
  return font;
}

QRect VarnixDialogRect(const QFont& font, int x, int y, int cx, int cy) {
  // The dialog base units: the average width of the Latin letters and the font's height.
  const QFontMetrics metrics(font);
  const int width =
      metrics.horizontalAdvance(QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"));
  const int baseX = (width / 26 + 1) / 2;
  const int baseY = metrics.height();
  auto mapX = [baseX](int v) { return (v * baseX + 2) / 4; };
  auto mapY = [baseY](int v) { return (v * baseY + 4) / 8; };
  return QRect(mapX(x), mapY(y), mapX(cx), mapY(cy));
}

CVarnixChartWidget::CVarnixChartWidget(const CVarnixHistory& history, QWidget* parent)
    : QWidget(parent), m_history(history) {}

QRect CVarnixChartWidget::PlotArea() const { return VarnixChartPlotArea(rect(), font()); }

void CVarnixChartWidget::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  PaintVarnixChart(painter, rect(), m_history, font());
}

CAboutDlg::CAboutDlg(QWidget* parent) : QDialog(parent) {
  setWindowTitle(FromUtf8(kVarnixAboutCaption));
  setFont(VarnixDialogFont());
  setObjectName(QStringLiteral("IDD_ABOUTBOX"));
  auto place = [this](QWidget* widget, int x, int y, int cx, int cy) {
    widget->setGeometry(VarnixDialogRect(font(), x, y, cx, cy));
  };
  auto* icon = new QLabel(this);
  icon->setObjectName(QStringLiteral("IDR_MAINFRAME"));
  place(icon, 11, 14, 21, 20);
  icon->setPixmap(MakeVarnixIcon().pixmap(icon->size()));
  auto* name = new QLabel(FromUtf8(kVarnixAboutText), this);
  name->setObjectName(QStringLiteral("aboutText"));
  place(name, 40, 18, 119, 8);
  auto* ok = new QPushButton(QStringLiteral("OK"), this);
  ok->setObjectName(QStringLiteral("IDOK"));
  ok->setProperty("controlId", IDC_ABOUT_OK);
  ok->setDefault(true);
  place(ok, 113, 41, 50, 14);
  connect(ok, &QPushButton::clicked, this, &QDialog::accept);
  setFixedSize(VarnixDialogRect(font(), 0, 0, 170, 62).size());
}

CVarnixWindow::CVarnixWindow(LogicFactory factory, QWidget* parent) : QDialog(parent) {
  setObjectName(QStringLiteral("IDD_VARNIX_DIALOG"));
  setWindowTitle(FromUtf8(kVarnixCaption));
  setWindowFlags(Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                 Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint);
  // Both the big and the small window icon.
  setWindowIcon(MakeVarnixIcon());
  setFont(VarnixDialogFont());
  BuildControls();
  m_logic = factory ? factory(*this) : std::make_unique<CVarnixDlg>(*this);
  m_timer.setInterval(static_cast<int>(kVarnixTimerPeriodMs));
  connect(&m_timer, &QTimer::timeout, this, [this] {
    m_logic->OnTimer(kVarnixTimerId);
    m_history.Add(m_logic->GetFigures());
    m_pChart->update();
  });
}

CVarnixWindow::~CVarnixWindow() {
  m_timer.stop();
  if (!m_bDestroyed) m_logic->OnDestroy();
}

void CVarnixWindow::BuildControls() {
  const QFont dialogFont = font();
  setFixedSize(VarnixDialogRect(dialogFont, 0, 0, kVarnixDialogWidthDlu, kVarnixWindowHeightDlu)
                   .size());
  for (int i = 0; i < kVarnixControlCount; ++i) {
    const VarnixControl& control = kVarnixControls[i];
    const QString text = FromUtf8(control.text);
    QWidget* widget = nullptr;
    QRect rect = VarnixDialogRect(dialogFont, control.x, control.y, control.cx, control.cy);
    switch (control.kind) {
      case VarnixControlKind::GroupBox:
        widget = new QGroupBox(text, this);
        break;
      case VarnixControlKind::Label:
        widget = new QLabel(text, this);
        break;
      case VarnixControlKind::DropDownList: {
        m_pInterfaces = new QComboBox(this);
        m_pInterfaces->setEditable(false);
        // The template's height is the dropped list's; the closed box is one line.
        rect.setHeight(VarnixDialogRect(dialogFont, 0, 0, 0, 14).height());
        widget = m_pInterfaces;
        break;
      }
      case VarnixControlKind::Edit:
        m_pDestination = new QLineEdit(text, this);
        widget = m_pDestination;
        break;
      case VarnixControlKind::Slider:
        m_pSpeed = new QSlider(Qt::Horizontal, this);
        m_pSpeed->setRange(kVarnixSpeedMin, kVarnixSpeedMax);
        m_pSpeed->setValue(kVarnixDefaultSpeed);
        m_pSpeed->setSingleStep(1);
        m_pSpeed->setPageStep(1000);
        widget = m_pSpeed;
        break;
      case VarnixControlKind::PushButton: {
        auto* button = new QPushButton(text, this);
        // Enter in the address edit must not start or stop an activity.
        button->setAutoDefault(false);
        widget = button;
        break;
      }
    }
    widget->setGeometry(rect);
    if (control.id != IDC_STATIC) {
      widget->setProperty("controlId", control.id);
      widget->setObjectName(QStringLiteral("control%1").arg(control.id));
      m_controls[control.id] = widget;
    }
  }

  m_pChart = new CVarnixChartWidget(m_history, this);
  m_pChart->setObjectName(QStringLiteral("chart"));
  m_pChart->setGeometry(VarnixDialogRect(dialogFont, kVarnixChartXDlu, kVarnixChartYDlu,
                                         kVarnixChartWidthDlu, kVarnixChartHeightDlu));

  // Linux has no system menu: the About box is one click away in the dialog's corner (and in
  // its context menu).
  auto* about = new QToolButton(this);
  about->setObjectName(QStringLiteral("aboutButton"));
  about->setText(QStringLiteral("?"));
  about->setToolTip(FromUtf8(kVarnixAboutMenuText).remove(QStringLiteral("(&A)")));
  about->setGeometry(VarnixDialogRect(dialogFont, 290, 17, 16, 14));
  connect(about, &QToolButton::clicked, this, [this] { m_logic->OnSysCommand(IDM_ABOUTBOX); });

  connect(static_cast<QPushButton*>(m_controls[IDC_SEND]), &QPushButton::clicked, this,
          [this] { m_logic->OnSendClicked(); });
  connect(static_cast<QPushButton*>(m_controls[IDC_RECEIVE]), &QPushButton::clicked, this,
          [this] { m_logic->OnReceiveClicked(); });
  connect(m_pSpeed, &QSlider::valueChanged, this, [this](int value) {
    if (m_logic) m_logic->OnHScroll(value);
  });
}

bool CVarnixWindow::Initialize() {
  if (!m_logic->OnInitDialog()) return false;
  m_timer.start();
  return true;
}

QWidget* CVarnixWindow::Control(int id) const {
  const auto it = m_controls.find(id);
  return it != m_controls.end() ? it->second : nullptr;
}

void CVarnixWindow::SetItemText(int id, const std::string& text) {
  QWidget* widget = Control(id);
  if (auto* label = qobject_cast<QLabel*>(widget))
    label->setText(FromUtf8(text));
  else if (auto* button = qobject_cast<QPushButton*>(widget))
    button->setText(FromUtf8(text));
  else if (auto* edit = qobject_cast<QLineEdit*>(widget))
    edit->setText(FromUtf8(text));
}

void CVarnixWindow::EnableItem(int id, bool enable) {
  if (QWidget* widget = Control(id)) widget->setEnabled(enable);
}

void CVarnixWindow::AddInterface(const std::string& text) { m_pInterfaces->addItem(FromUtf8(text)); }

void CVarnixWindow::SelectInterface(int index) { m_pInterfaces->setCurrentIndex(index); }

int CVarnixWindow::GetSelectedInterface() { return m_pInterfaces->currentIndex(); }

std::string CVarnixWindow::GetDestination() { return m_pDestination->text().toStdString(); }

void CVarnixWindow::SetSpeedRange(int minimum, int maximum, int position) {
  m_pSpeed->setRange(minimum, maximum);
  m_pSpeed->setValue(position);
}

void CVarnixWindow::ShowError(const std::string& text) {
  QMessageBox::critical(this, FromUtf8(kVarnixCaption), FromUtf8(text));
}

void CVarnixWindow::ShowAbout() {
  CAboutDlg about(this);
  about.setWindowIcon(windowIcon());
  about.exec();
}

void CVarnixWindow::done(int result) {
  // The dialog's destruction: stop both activities, kill the timer, release the engine.
  m_timer.stop();
  if (!m_bDestroyed) {
    m_bDestroyed = true;
    m_logic->OnDestroy();
  }
  QDialog::done(result);
}

void CVarnixWindow::contextMenuEvent(QContextMenuEvent* event) {
  QMenu menu(this);
  QAction* about = menu.addAction(FromUtf8(kVarnixAboutMenuText));
  about->setData(IDM_ABOUTBOX);
  if (QAction* chosen = menu.exec(event->globalPos()))
    m_logic->OnSysCommand(chosen->data().toUInt());
}
