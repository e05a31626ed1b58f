// The Varnix dialog's resources, toolkit-free: control ids, fixed texts and the layout of both
// dialogs in dialog units, shared by the Qt dialog and the headless front end. Constant data.
#pragma once

enum VarnixResourceId : int {
  IDD_ABOUTBOX = 100,
  IDS_ABOUTBOX = 101,
  IDS_CREATE_FAILED = 102,
  IDD_VARNIX_DIALOG = 102,
  IDR_MAINFRAME = 128,

  IDM_ABOUTBOX = 0x0010,  // system menu command that opens the About box
  IDC_ABOUT_OK = 1,       // the About box's OK button

  IDC_SEND = 1000,
  IDC_RECEIVE = 1001,
  IDC_SEND_PACKETS = 1002,
  IDC_PAYLOAD_PACKETS = 1003,
  IDC_SEND_BANDWIDTH = 1004,
  IDC_PAYLOAD_BANDWIDTH = 1005,
  IDC_RECEIVED_PACKETS = 1006,
  IDC_LOST_PACKETS = 1007,
  IDC_LOCAL_IP = 1008,
  IDC_DEST_IP = 1009,
  IDC_SPEED = 1010,
  IDC_SPEED_LABEL = 1011,
  IDC_RECEIVE_BANDWIDTH = 1012,
  IDC_PENDING_GROUPS = 1013,

  IDC_STATIC = -1,  // a control without an id
};

// Strings and fixed texts.
extern const char* const kVarnixCaption;          // "Varnix"
extern const char* const kVarnixAboutMenuText;    // string IDS_ABOUTBOX
extern const char* const kVarnixCreateFailed;     // string IDS_CREATE_FAILED
extern const char* const kVarnixSpeedFormat;      // label IDC_SPEED_LABEL, formatted with the speed
extern const char* const kVarnixDefaultDestination;
extern const char* const kVarnixAboutCaption;
extern const char* const kVarnixAboutText;        // name and version
extern const char* const kVarnixVersion;

constexpr int kVarnixDialogWidthDlu = 320;
constexpr int kVarnixDialogHeightDlu = 254;
constexpr int kVarnixFontPoints = 8;
// The chart of the last minute sits below the template's controls, which keep their places; the
// window grows by its height.
constexpr int kVarnixChartXDlu = 7;
constexpr int kVarnixChartYDlu = 252;
constexpr int kVarnixChartWidthDlu = 306;
constexpr int kVarnixChartHeightDlu = 120;
constexpr int kVarnixWindowHeightDlu = kVarnixChartYDlu + kVarnixChartHeightDlu + 5;
extern const char* const kVarnixFontFamily;       // wanted where the system has it

constexpr int kVarnixDefaultSpeed = 2048;
constexpr int kVarnixSpeedMin = 100;
constexpr int kVarnixSpeedMax = 100000;
constexpr unsigned short kVarnixPort = 8000;
constexpr unsigned int kVarnixTimerId = 1;
constexpr unsigned int kVarnixTimerPeriodMs = 1000;

enum class VarnixControlKind { GroupBox, Label, DropDownList, Edit, Slider, PushButton };

// One control of a dialog template: where it sits, in dialog units, and its initial text.
struct VarnixControl {
  int id;
  VarnixControlKind kind;
  const char* text;
  int x, y, cx, cy;
};

// The main dialog's controls in tab order.
extern const VarnixControl kVarnixControls[];
extern const int kVarnixControlCount;

// The eight statistics: the label beside each and its control, send side first.
struct VarnixStatistic {
  int id;
  const char* label;
  bool send;  // a send statistic, else a receive one
};
extern const VarnixStatistic kVarnixStatistics[8];

// The control with this id, or null.
const VarnixControl* FindVarnixControl(int id);
