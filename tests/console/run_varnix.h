// Runs the Varnix program inside a test host's namespace and reads what it printed. Linux only
// (namespaces); the program's path comes from the build (VARNIX_PATH).
#pragma once

#if defined(VARNIX_PATH) && !defined(_WIN32)

#include <sys/wait.h>

#include <cstdio>
#include <regex>
#include <string>

#include "tests/netns/netns.h"

struct RunResult {
  int status = -1;
  std::string output;
};

// Runs Varnix with the arguments inside the host's namespace; standard error joins the output,
// or is dropped.
inline RunResult RunVarnix(const kestrum::netns::Host& host, const std::string& arguments,
                           bool withErrors = true) {
  RunResult result;
  // The bound only guards against a hung program; a run takes a few seconds.
  const std::string command = "timeout -s KILL 120 '" VARNIX_PATH "' " + arguments +
                              (withErrors ? " 2>&1" : " 2>/dev/null");
  const bool ran = host.Run([&] {
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return;
    char buffer[4096];
    size_t got;
    while ((got = fread(buffer, 1, sizeof(buffer), pipe)) > 0) result.output.append(buffer, got);
    const int status = pclose(pipe);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  });
  if (!ran) result.output = "could not enter the namespace";
  return result;
}

// The first number the pattern's group catches, or all bits set when it does not match.
inline unsigned long Count(const std::string& text, const char* pattern) {
  std::smatch match;
  if (!std::regex_search(text, match, std::regex(pattern))) return 0xFFFFFFFFul;
  return std::stoul(match[1]);
}

#endif
