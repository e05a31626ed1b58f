// The Qt dialog on the offscreen platform, on a fake engine (nothing reaches a network): its
// initial texts, the buttons, the slider, the timer, the About box, the Open failure message,
// and pictures of the dialog and the About box saved into the build tree.
#include <QApplication>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QSlider>
#include <QTimer>
#include <QToolButton>
#include <QGlyphRun>
#include <QRawFont>
#include <QTextLayout>
#include <QtTest>

#include <cmath>
#include <memory>

#include "console/varnix_resources.h"
#include "console/varnix_window.h"
#include "fake_engine.h"

namespace {

QString TextOf(QWidget* widget) {
  if (auto* label = qobject_cast<QLabel*>(widget)) return label->text();
  if (auto* button = qobject_cast<QAbstractButton*>(widget)) return button->text();
  if (auto* edit = qobject_cast<QLineEdit*>(widget)) return edit->text();
  return QStringLiteral("(no text)");
}

// Runs `check` on the next modal dialog once it shows, then closes it with its default button.
// The polling timer belongs to `owner`.
template <typename Check>
void WhenModalShows(QObject* owner, Check check) {
  auto* timer = new QTimer(owner);
  timer->setInterval(10);
  QObject::connect(timer, &QTimer::timeout, owner, [timer, check]() {
    QWidget* modal = QApplication::activeModalWidget();
    if (modal == nullptr) return;
    timer->stop();
    check(modal);
    if (auto* dialog = qobject_cast<QDialog*>(modal)) dialog->accept();
  });
  timer->start();
}

}  // namespace

class VarnixDialogTest : public QObject {
  Q_OBJECT

 private:
  std::unique_ptr<FakeEngine> m_engine;
  std::unique_ptr<CVarnixWindow> m_window;

  QWidget* Control(int id) { return m_window->Control(id); }
  QPushButton* Button(int id) { return qobject_cast<QPushButton*>(Control(id)); }

 private slots:
  void init() {
    m_engine = std::make_unique<FakeEngine>();
    FakeEngine* engine = m_engine.get();
    m_window = std::make_unique<CVarnixWindow>([engine](IVarnixView& view) {
      return std::unique_ptr<CVarnixDlg>(new CFakeVarnixDlg(view, *engine));
    });
    QVERIFY(m_window->Initialize());
    m_window->show();
    QVERIFY(QTest::qWaitForWindowExposed(m_window.get()));
  }

  void cleanup() {
    m_window->done(QDialog::Accepted);
    m_window.reset();
    m_engine.reset();
  }

  void showsTheInitialTextsAtTheTemplateSize() {
    QCOMPARE(m_window->windowTitle(), QStringLiteral("Varnix"));
    QVERIFY(!m_window->windowIcon().isNull());
    QCOMPARE(m_window->font().pointSize(), 8);
    // The template's 320 x 254, and the chart below it.
    const QRect size = VarnixDialogRect(m_window->font(), 0, 0, 320, kVarnixWindowHeightDlu);
    QCOMPARE(m_window->size(), size.size());
    QVERIFY(kVarnixWindowHeightDlu > 254);
    for (int i = 0; i < kVarnixControlCount; ++i)
      QVERIFY(kVarnixControls[i].y + kVarnixControls[i].cy <= 254);
    QWidget* chart = m_window->Chart();
    QVERIFY(chart != nullptr && chart->isVisible());
    QCOMPARE(chart->geometry(), VarnixDialogRect(m_window->font(), 7, 252, 306, 120));

    const struct {
      int id;
      const char* text;
    } texts[] = {
        {IDC_SEND, "Send"},           {IDC_RECEIVE, "Receive"},
        {IDC_SEND_PACKETS, "0"},      {IDC_PAYLOAD_PACKETS, "0"},
        {IDC_SEND_BANDWIDTH, "0.000 Mbps"}, {IDC_PAYLOAD_BANDWIDTH, "0.000 Mbps"},
        {IDC_RECEIVED_PACKETS, "0"},  {IDC_LOST_PACKETS, "0"},
        {IDC_RECEIVE_BANDWIDTH, "0.000 Mbps"}, {IDC_PENDING_GROUPS, "0 (0.00%)"},
        {IDC_DEST_IP, "225.70.70.70"}, {IDC_SPEED_LABEL, "Speed Limit (2048 Kbps)"},
    };
    for (const auto& t : texts) {
      QVERIFY2(Control(t.id) != nullptr, qPrintable(QString::number(t.id)));
      QCOMPARE(TextOf(Control(t.id)), QString::fromUtf8(t.text));
      QCOMPARE(Control(t.id)->property("controlId").toInt(), t.id);
      QVERIFY(Control(t.id)->isVisible());
    }
    QStringList captions;
    for (QLabel* label : m_window->findChildren<QLabel*>())
      if (!label->property("controlId").isValid()) captions << label->text();
    for (const char* caption :
         {"Local Ip Address:", "Destination Ip Address:", "Total Send Packets:",
          "Payload Packets:", "Total Bandwidth: ", "Payload Bandwidth:", "Total Received Packets:",
          "Total Lost Packets:", "Pending Groups:"})
      QVERIFY2(captions.contains(QString::fromUtf8(caption)), caption);
    QCOMPARE(captions.count(QStringLiteral("Payload Bandwidth:")), 2);
    QStringList groups;
    for (QGroupBox* group : m_window->findChildren<QGroupBox*>()) groups << group->title();
    QVERIFY(groups.contains(QStringLiteral("Ip Address")));

    auto* list = qobject_cast<QComboBox*>(Control(IDC_LOCAL_IP));
    QVERIFY(list != nullptr);
    QCOMPARE(list->count(), 2);
    QCOMPARE(list->itemText(0), QStringLiteral("10.11.12.13"));
    QCOMPARE(list->currentIndex(), 0);
    auto* slider = qobject_cast<QSlider*>(Control(IDC_SPEED));
    QVERIFY(slider != nullptr);
    QCOMPARE(slider->orientation(), Qt::Horizontal);
    QCOMPARE(slider->minimum(), 100);
    QCOMPARE(slider->maximum(), 100000);
    QCOMPARE(slider->value(), 2048);

    const QImage picture = m_window->grab().toImage();
    QVERIFY(picture.save(QStringLiteral(VARNIX_DIALOG_PNG)));
    QVERIFY(QFileInfo(QStringLiteral(VARNIX_DIALOG_PNG)).size() > 0);
  }

  void buttonsToggleToStopAndBack() {
    QWidget* list = Control(IDC_LOCAL_IP);
    QWidget* edit = Control(IDC_DEST_IP);
    QWidget* slider = Control(IDC_SPEED);

    QTest::mouseClick(Button(IDC_SEND), Qt::LeftButton);
    QCOMPARE(Button(IDC_SEND)->text(), QStringLiteral("Stop"));
    QVERIFY(!list->isEnabled() && !edit->isEnabled() && !slider->isEnabled());
    QVERIFY(m_engine->sender.WaitAccepted(1));

    QTest::mouseClick(Button(IDC_RECEIVE), Qt::LeftButton);
    QCOMPARE(Button(IDC_RECEIVE)->text(), QStringLiteral("Stop"));
    QVERIFY(m_engine->receiver.open);

    QTest::mouseClick(Button(IDC_SEND), Qt::LeftButton);
    QCOMPARE(Button(IDC_SEND)->text(), QStringLiteral("Send"));
    QVERIFY(!list->isEnabled() && !edit->isEnabled());
    QVERIFY(slider->isEnabled());

    QTest::mouseClick(Button(IDC_RECEIVE), Qt::LeftButton);
    QCOMPARE(Button(IDC_RECEIVE)->text(), QStringLiteral("Receive"));
    QVERIFY(list->isEnabled() && edit->isEnabled() && slider->isEnabled());
    QCOMPARE(m_engine->sender.closes, 1);
    QCOMPARE(m_engine->receiver.closes, 1);
  }

  void enterInTheDestinationEditStartsNothing() {
    auto* edit = qobject_cast<QLineEdit*>(Control(IDC_DEST_IP));
    edit->setFocus();
    QTest::keyClick(edit, Qt::Key_Return);
    QCOMPARE(Button(IDC_SEND)->text(), QStringLiteral("Send"));
    QCOMPARE(Button(IDC_RECEIVE)->text(), QStringLiteral("Receive"));
    QVERIFY(m_window->isVisible());
  }

  void sliderUpdatesTheSpeedLabelAndTheNextOpen() {
    auto* slider = qobject_cast<QSlider*>(Control(IDC_SPEED));
    slider->setValue(5000);
    QCOMPARE(TextOf(Control(IDC_SPEED_LABEL)), QStringLiteral("Speed Limit (5000 Kbps)"));
    slider->setFocus();
    QTest::keyClick(slider, Qt::Key_Right);
    QCOMPARE(TextOf(Control(IDC_SPEED_LABEL)), QStringLiteral("Speed Limit (5001 Kbps)"));
    QTest::mouseClick(Button(IDC_RECEIVE), Qt::LeftButton);
    QCOMPARE(m_engine->receiver.openArgs.rate, 5001.0f);
  }

  void timerShowsTheStatisticsEverySecond() {
    m_engine->sender.sentPackets = 4321;
    m_engine->receiver.pending = 12;
    QTest::mouseClick(Button(IDC_SEND), Qt::LeftButton);
    QTest::mouseClick(Button(IDC_RECEIVE), Qt::LeftButton);
    QTRY_COMPARE_WITH_TIMEOUT(TextOf(Control(IDC_SEND_PACKETS)), QStringLiteral("4321"), 10000);
    QTRY_COMPARE_WITH_TIMEOUT(TextOf(Control(IDC_PENDING_GROUPS)), QStringLiteral("12 (1.00%)"),
                              10000);
  }

  void aboutBoxIsOneVisibleClickAway() {
    auto* about = m_window->findChild<QToolButton*>(QStringLiteral("aboutButton"));
    QVERIFY(about != nullptr && about->isVisible());
    QString text;
    bool hasOk = false;
    WhenModalShows(m_window.get(), [&](QWidget* modal) {
      if (auto* name = modal->findChild<QLabel*>(QStringLiteral("aboutText"))) text = name->text();
      auto* ok = modal->findChild<QPushButton*>(QStringLiteral("IDOK"));
      hasOk = ok != nullptr && ok->text() == QStringLiteral("OK");
      modal->grab().save(QStringLiteral(VARNIX_ABOUT_PNG));
    });
    QTest::mouseClick(about, Qt::LeftButton);
    QCOMPARE(text, QStringLiteral("Varnix, Version ") + QString::fromUtf8(kVarnixVersion));
    QVERIFY(hasOk);
  }

  // The system menu's text has CJK characters: laid out in the dialog's font (and the menus'),
  // each character must come from a font that has it (glyph 0 is the empty box), whichever font
  // the system falls back to.
  void theAboutMenuTextHasAGlyphForEveryCharacter() {
    const QString text = QString::fromUtf8(kVarnixAboutMenuText).remove(QLatin1Char('&'));
    for (const QFont& font : {m_window->font(), QApplication::font("QMenu")}) {
      QTextLayout layout(text, font);
      layout.beginLayout();
      layout.createLine();
      layout.endLayout();
      const QList<QGlyphRun> runs = layout.glyphRuns();
      QVERIFY(!runs.isEmpty());
      QStringList families;
      for (const QGlyphRun& run : runs) {
        families << run.rawFont().familyName();
        for (quint32 glyph : run.glyphIndexes())
          QVERIFY2(glyph != 0, qPrintable(font.family() + QStringLiteral(": a box in ") +
                                          run.rawFont().familyName()));
      }
      for (const QChar c : text) {
        if (c.isSpace()) continue;
        bool covered = false;
        for (const QGlyphRun& run : runs) covered = covered || run.rawFont().supportsCharacter(c);
        QVERIFY2(covered, qPrintable(QStringLiteral("no font has U+%1").arg(c.unicode(), 4, 16, QLatin1Char('0'))));
      }
      qInfo("'%s' in %s: drawn with %s", qPrintable(text), qPrintable(font.family()),
            qPrintable(families.join(QStringLiteral(", "))));
    }
  }

  void chartShowsTheSecondsOfTheTimer() {
    m_engine->receiver.pending = 12;
    QTest::mouseClick(Button(IDC_RECEIVE), Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(m_window->History().Samples().size() >= 2, 10000);
    QCOMPARE(m_window->History().Last().pendingGroups, 12.0);
    QVERIFY(std::isnan(m_window->History().Last().sendMbps));
  }

  void failedOpenShowsAnErrorAndKeepsSendStopped() {
    m_engine->sender.openResult = 0;
    QString message;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    WhenModalShows(m_window.get(), [&](QWidget* modal) {
      if (auto* box = qobject_cast<QMessageBox*>(modal)) {
        message = box->text();
        icon = box->icon();
      }
    });
    QTest::mouseClick(Button(IDC_SEND), Qt::LeftButton);
    QVERIFY2(message.startsWith(QStringLiteral("Open Sender failed!")), qPrintable(message));
    QCOMPARE(icon, QMessageBox::Critical);
    QCOMPARE(Button(IDC_SEND)->text(), QStringLiteral("Send"));
    QVERIFY(Control(IDC_SPEED)->isEnabled());
    std::lock_guard<std::mutex> lock(m_engine->sender.mutex);
    QCOMPARE(m_engine->sender.sendCalls, 0ul);
  }
};

int main(int argc, char** argv) {
  // No display is needed or used.
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication application(argc, argv);
  VarnixDialogTest test;
  return QTest::qExec(&test, argc, argv);
}

#include "varnix_dialog_test.moc"
