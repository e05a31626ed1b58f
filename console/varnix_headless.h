// The headless front end: the dialog's logic driven from the command line, its statistics
// printed once a second, for machines without a display and for scripts.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

struct VarnixHeadlessOptions {
  bool help = false;
  std::string interfaceAddress;  // empty: the first interface of the list
  std::string destination = "225.70.70.70";
  int speed = 2048;
  bool send = false;     // neither send nor receive: both
  bool receive = false;
  int seconds = 0;       // 0: until interrupted
  bool json = false;     // one JSON object per line instead of text
  std::string keyFile;   // the pre-shared key of authenticated streams: the file's bytes
};

// Exit statuses, also listed in the usage text.
enum VarnixExitStatus : int {
  kVarnixExitOk = 0,
  kVarnixExitEngineFailed = 1,  // the engine could not be created or opened
  kVarnixExitUsage = 2,
  kVarnixExitLost = 3,          // payloads were lost
};

// Parses the arguments after the program name; false with a message in error.
bool ParseVarnixHeadlessOptions(int argc, const char* const* argv, VarnixHeadlessOptions& options,
                                std::string& error);

std::string VarnixHeadlessUsage();

// Reads a key file of 16 to 64 bytes into key; false with a message (which never shows the key).
bool ReadVarnixKeyFile(const std::string& path, std::vector<unsigned char>& key, std::string& error);

// Runs until the given seconds have passed or SIGINT/SIGTERM arrives; returns the exit status.
// The library's Windows Sockets start-up is the caller's.
int RunVarnixHeadless(const VarnixHeadlessOptions& options, std::FILE* out, std::FILE* err);

// Parses and runs; the whole headless program.
int VarnixHeadlessMain(int argc, const char* const* argv, std::FILE* out, std::FILE* err);
