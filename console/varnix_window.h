// The Qt 6 Widgets front end: the Varnix dialog and its About box, laid out from the dialog
// template in dialog units of the dialog's font.
#pragma once

#include <QDialog>
#include <QFont>
#include <QIcon>
#include <QTimer>

#include <functional>
#include <map>
#include <memory>

#include "console/varnix_history.h"
#include "console/varnix_logic.h"

class QComboBox;
class QLineEdit;
class QSlider;

// The program icon, painted here at the usual sizes.
QIcon MakeVarnixIcon();

// Tahoma 8 where the system has it, otherwise the default sans family at 8 points.
QFont VarnixDialogFont();

// Dialog units to pixels for a font, as the Windows dialog manager converts them.
QRect VarnixDialogRect(const QFont& font, int x, int y, int cx, int cy);

// The chart of the last minute below the controls, drawn from a history it does not own.
// Window thread only.
class CVarnixChartWidget : public QWidget {
 public:
  CVarnixChartWidget(const CVarnixHistory& history, QWidget* parent);
  // Where the series are drawn, in the widget's coordinates.
  QRect PlotArea() const;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  const CVarnixHistory& m_history;
};

// The About box: icon, name and version, OK. Window thread only.
class CAboutDlg : public QDialog {
 public:
  explicit CAboutDlg(QWidget* parent = nullptr);
};

// The main dialog. Window thread only (the logic keeps its own lock for its other threads).
class CVarnixWindow : public QDialog, public IVarnixView {
 public:
  using LogicFactory = std::function<std::unique_ptr<CVarnixDlg>(IVarnixView&)>;

  // factory makes the logic (tests pass one with a fake engine); null gives the real one.
  explicit CVarnixWindow(LogicFactory factory = nullptr, QWidget* parent = nullptr);
  ~CVarnixWindow() override;

  // The dialog's initialisation; false when the engine could not be created (the error has
  // been shown). Call before showing the dialog.
  bool Initialize();

  // The control with a dialog id, or null.
  QWidget* Control(int id) const;
  CVarnixDlg& Logic() { return *m_logic; }
  const CVarnixHistory& History() const { return m_history; }
  CVarnixChartWidget* Chart() const { return m_pChart; }

  // IVarnixView
  void SetItemText(int id, const std::string& text) override;
  void EnableItem(int id, bool enable) override;
  void AddInterface(const std::string& text) override;
  void SelectInterface(int index) override;
  int GetSelectedInterface() override;
  std::string GetDestination() override;
  void SetSpeedRange(int minimum, int maximum, int position) override;
  void ShowError(const std::string& text) override;
  void ShowAbout() override;

  void done(int result) override;

 protected:
  void contextMenuEvent(QContextMenuEvent* event) override;

 private:
  void BuildControls();

  std::unique_ptr<CVarnixDlg> m_logic;
  std::map<int, QWidget*> m_controls;
  QComboBox* m_pInterfaces = nullptr;
  QLineEdit* m_pDestination = nullptr;
  QSlider* m_pSpeed = nullptr;
  CVarnixHistory m_history{60};
  CVarnixChartWidget* m_pChart = nullptr;
  QTimer m_timer;
  bool m_bDestroyed = false;
};
