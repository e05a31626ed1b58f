// The command line of Varnix and its headless front end: the dialog's logic driven from the
// command line, its statistics printed once a second, for machines without a display and for
// scripts. Everything here is parsed and checked before any toolkit starts.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

class CVarnixHistory;

struct VarnixHeadlessOptions {
  bool help = false;
  bool version = false;
  bool headless = false;         // false (and no other option): the dialog
  std::string interfaceAddress;  // empty: the first interface of the list
  std::string destination = "225.70.70.70";
  int speed = 2048;
  bool send = false;     // neither send nor receive: both
  bool receive = false;
  int seconds = 0;       // 0: until interrupted
  bool json = false;     // one JSON object per line instead of text
  std::string chart;     // a .png or .svg file for the run's chart; empty: none
  std::string keyFile;   // the pre-shared key of authenticated streams: the file's bytes
};

// Exit statuses, also listed in the usage text.
enum VarnixExitStatus : int {
  kVarnixExitOk = 0,
  kVarnixExitEngineFailed = 1,  // the engine could not be created or opened, or the chart written
  kVarnixExitUsage = 2,
  kVarnixExitLost = 3,          // payloads were lost: skipped, reported lost or never delivered
  kVarnixExitNothingReceived = 4,  // a receive-only run received no payload
};

// Parses the arguments after the program name; false with a message in error. No arguments
// means the dialog.
bool ParseVarnixHeadlessOptions(int argc, const char* const* argv, VarnixHeadlessOptions& options,
                                std::string& error);

std::string VarnixHeadlessUsage();
// "Varnix <version>" and the library's, one line.
std::string VarnixVersionText();

// What a run's payloads came to, from the counts at its end.
struct VarnixVerdict {
  bool known = false;            // both sides ran, so sent and received can be compared
  unsigned long neverArrived = 0;    // handed to the sender, never delivered
  unsigned long reportedLost = 0;    // of those, reported lost by the receiver (OnDataLost)
  unsigned long unreported = 0;      // of those, neither delivered nor reported lost
  int status = kVarnixExitOk;
};
// sent: payloads handed to the sender; dropped: those still queued when it closed; skipped:
// payload numbers the loss checker skipped; reported: data packets reported lost.
VarnixVerdict JudgeVarnixRun(bool send, bool receive, unsigned long sent, unsigned long dropped,
                             unsigned long received, unsigned long skipped,
                             unsigned long reported);

// Draws the run's chart into a file; the program supplies one built on its toolkit.
class IVarnixChartWriter {
 public:
  virtual ~IVarnixChartWriter() = default;
  // Empty when files of this name's kind can be drawn, otherwise why not.
  virtual std::string CheckFormat(const std::string& path) = 0;
  virtual bool Write(const std::string& path, const CVarnixHistory& history,
                     std::string& error) = 0;
};

// Reads a key file of 16 to 64 bytes into key; false with a message (which never shows the key).
bool ReadVarnixKeyFile(const std::string& path, std::vector<unsigned char>& key, std::string& error);

// Runs until the given seconds have passed or SIGINT/SIGTERM arrives; returns the exit status.
// The library's Windows Sockets start-up is the caller's. chartWriter may be null when no
// chart was asked for.
int RunVarnixHeadless(const VarnixHeadlessOptions& options, std::FILE* out, std::FILE* err,
                      IVarnixChartWriter* chartWriter = nullptr);

// Checks the chart file (it is created, empty) and runs; the parsed headless program.
int VarnixHeadlessMain(const VarnixHeadlessOptions& options, std::FILE* out, std::FILE* err,
                       IVarnixChartWriter* chartWriter = nullptr);
