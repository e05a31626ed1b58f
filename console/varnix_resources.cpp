#include "console/varnix_resources.h"

const char* const kVarnixCaption = "Varnix";
const char* const kVarnixAboutMenuText = "\xE5\x85\xB3\xE4\xBA\x8E Varnix(&A)...";  // UTF-8
const char* const kVarnixCreateFailed = "Create Sender & Receiver failed!";
const char* const kVarnixSpeedFormat = "Speed Limit (%d Kbps)";
const char* const kVarnixDefaultDestination = "225.70.70.70";
const char* const kVarnixAboutCaption = "About Varnix";
// One version for the library and the program, the project's.
const char* const kVarnixAboutText = "Varnix, Version " VARNIX_VERSION;
const char* const kVarnixVersion = VARNIX_VERSION;
const char* const kVarnixFontFamily = "Tahoma";

using K = VarnixControlKind;

// Two statistics columns under the address group; each statistic is a caption line with its
// value indented on the line below, so that the longest texts fit in half the width.
const VarnixControl kVarnixControls[] = {
    {IDC_STATIC, K::GroupBox, "Ip Address", 7, 4, 306, 86},
    {IDC_STATIC, K::Label, "Local Ip Address:", 15, 19, 84, 8},
    {IDC_LOCAL_IP, K::DropDownList, "", 102, 17, 150, 100},
    {IDC_STATIC, K::Label, "Destination Ip Address:", 15, 37, 84, 8},
    {IDC_DEST_IP, K::Edit, "225.70.70.70", 102, 35, 150, 14},
    {IDC_SPEED_LABEL, K::Label, "Speed Limit (2048 Kbps)", 15, 56, 200, 8},
    {IDC_SPEED, K::Slider, "", 11, 67, 298, 16},

    {IDC_STATIC, K::GroupBox, "", 7, 94, 150, 153},
    {IDC_SEND, K::PushButton, "Send", 15, 105, 60, 14},
    {IDC_STATIC, K::Label, "Total Send Packets:", 15, 127, 134, 8},
    {IDC_SEND_PACKETS, K::Label, "0", 23, 137, 126, 8},
    {IDC_STATIC, K::Label, "Payload Packets:", 15, 155, 134, 8},
    {IDC_PAYLOAD_PACKETS, K::Label, "0", 23, 165, 126, 8},
    {IDC_STATIC, K::Label, "Total Bandwidth: ", 15, 183, 134, 8},
    {IDC_SEND_BANDWIDTH, K::Label, "0.000 Mbps", 23, 193, 126, 8},
    {IDC_STATIC, K::Label, "Payload Bandwidth:", 15, 211, 134, 8},
    {IDC_PAYLOAD_BANDWIDTH, K::Label, "0.000 Mbps", 23, 221, 126, 8},

    {IDC_STATIC, K::GroupBox, "", 163, 94, 150, 153},
    {IDC_RECEIVE, K::PushButton, "Receive", 171, 105, 60, 14},
    {IDC_STATIC, K::Label, "Total Received Packets:", 171, 127, 134, 8},
    {IDC_RECEIVED_PACKETS, K::Label, "0", 179, 137, 126, 8},
    {IDC_STATIC, K::Label, "Total Lost Packets:", 171, 155, 134, 8},
    {IDC_LOST_PACKETS, K::Label, "0", 179, 165, 126, 8},
    {IDC_STATIC, K::Label, "Payload Bandwidth:", 171, 183, 134, 8},
    {IDC_RECEIVE_BANDWIDTH, K::Label, "0.000 Mbps", 179, 193, 126, 8},
    {IDC_STATIC, K::Label, "Pending Groups:", 171, 211, 134, 8},
    {IDC_PENDING_GROUPS, K::Label, "0 (0.00%)", 179, 221, 126, 8},
};
const int kVarnixControlCount = static_cast<int>(sizeof(kVarnixControls) / sizeof(kVarnixControls[0]));

const VarnixStatistic kVarnixStatistics[8] = {
    {IDC_SEND_PACKETS, "Total Send Packets:", true},
    {IDC_PAYLOAD_PACKETS, "Payload Packets:", true},
    {IDC_SEND_BANDWIDTH, "Total Bandwidth: ", true},
    {IDC_PAYLOAD_BANDWIDTH, "Payload Bandwidth:", true},
    {IDC_RECEIVED_PACKETS, "Total Received Packets:", false},
    {IDC_LOST_PACKETS, "Total Lost Packets:", false},
    {IDC_RECEIVE_BANDWIDTH, "Payload Bandwidth:", false},
    {IDC_PENDING_GROUPS, "Pending Groups:", false},
};

const VarnixControl* FindVarnixControl(int id) {
  if (id == IDC_STATIC) return nullptr;
  for (int i = 0; i < kVarnixControlCount; ++i)
    if (kVarnixControls[i].id == id) return &kVarnixControls[i];
  return nullptr;
}
