#include "console/varnix_headless.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <map>
#include <vector>

#include "console/varnix_history.h"
#include "console/varnix_logic.h"
#include "console/varnix_resources.h"
#include "net/socket_utils.h"

namespace {

volatile std::sig_atomic_t g_stopSignal = 0;
volatile std::sig_atomic_t g_stopSignals = 0;  // a second one cuts the wait for the last payloads

extern "C" void OnStopSignal(int signalNumber) {
  g_stopSignal = signalNumber;
  g_stopSignals = g_stopSignals + 1;
}

// The controls as plain values; errors go to err at once. Used by the one thread that runs the
// headless front end.
class CHeadlessView : public IVarnixView {
 public:
  explicit CHeadlessView(std::FILE* err) : m_err(err) {}

  void SetItemText(int id, const std::string& text) override { m_texts[id] = text; }
  void EnableItem(int, bool) override {}
  void AddInterface(const std::string& text) override { m_interfaces.push_back(text); }
  void SelectInterface(int index) override { m_selected = index; }
  int GetSelectedInterface() override {
    return m_selected >= 0 && m_selected < static_cast<int>(m_interfaces.size()) ? m_selected
                                                                                 : -1;
  }
  std::string GetDestination() override { return m_destination; }
  void SetSpeedRange(int, int, int) override {}
  void ShowError(const std::string& text) override {
    std::fprintf(m_err, "Varnix: %s\n", text.c_str());
    std::fflush(m_err);
    m_failed = true;
  }
  void ShowAbout() override {}

  const std::vector<std::string>& Interfaces() const { return m_interfaces; }
  void SetDestination(const std::string& destination) { m_destination = destination; }
  std::string Text(int id) const {
    const auto it = m_texts.find(id);
    return it != m_texts.end() ? it->second : std::string();
  }
  bool Failed() const { return m_failed; }

 private:
  std::FILE* m_err;
  std::map<int, std::string> m_texts;
  std::vector<std::string> m_interfaces;
  int m_selected = 0;
  std::string m_destination;
  bool m_failed = false;
};

std::string Trimmed(const char* label) {
  std::string text(label);
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

// One side's four statistics as one line, with the dialog's captions.
void PrintStatistics(std::FILE* out, const CHeadlessView& view, unsigned seconds, bool send) {
  std::fprintf(out, "[%4u s] %-8s", seconds, send ? "send:" : "receive:");
  const char* separator = " ";
  for (const VarnixStatistic& statistic : kVarnixStatistics) {
    if (statistic.send != send) continue;
    std::fprintf(out, "%s%s %s", separator, Trimmed(statistic.label).c_str(),
                 view.Text(statistic.id).c_str());
    separator = ", ";
  }
  std::fprintf(out, "\n");
}

// What changed over one second of the engine's monitoring counters.
struct RepairDelta {
  unsigned long rounds = 0;
  unsigned long packets = 0;
  double PerRound() const { return rounds != 0 ? static_cast<double>(packets) / rounds : 0.0; }
};

RepairDelta RepairsSince(const VarnixFigures& now, const VarnixFigures& before) {
  RepairDelta delta;
  if (now.haveSenderStatistics) {
    const bool restarted = !before.haveSenderStatistics ||
                           now.sender.repairRounds < before.sender.repairRounds;
    delta.rounds = now.sender.repairRounds - (restarted ? 0 : before.sender.repairRounds);
    delta.packets = now.sender.repairPackets - (restarted ? 0 : before.sender.repairPackets);
  }
  return delta;
}

double Finite(double value) { return std::isfinite(value) ? value : 0.0; }

double Share(double part, double whole) { return whole != 0 ? part * 100 / whole : 0.0; }

// Bits per second over 2^20, the dialog's "Mbps".
double Mbps(double bytes, double seconds) {
  return seconds > 0 ? bytes * 8 / seconds / (1024.0 * 1024.0) : 0.0;
}

// The figures beside the eight statistics: repair traffic per round, the receiver's ring.
void PrintEngineLines(std::FILE* out, const VarnixFigures& figures, const RepairDelta& repairs,
                      unsigned seconds, bool send) {
  if (send && figures.haveSenderStatistics) {
    std::fprintf(out, "[%4u s] %-8s rounds %lu, repair packets %lu, %.2f per round\n", seconds,
                 "repair:", repairs.rounds, repairs.packets, repairs.PerRound());
  }
  if (!send && figures.haveReceiverStatistics) {
    const RMReceiverStatistics& r = figures.receiver;
    std::fprintf(out,
                 "[%4u s] %-8s %d of %d groups (%.2f%%), peak %d (%.2f%%), lost groups %lu "
                 "(%lu packets)\n",
                 seconds, "ring:", r.pendingGroups, r.groupCapacity,
                 Share(r.pendingGroups, r.groupCapacity), r.peakPendingGroups,
                 Share(r.peakPendingGroups, r.groupCapacity), r.lostGroups, r.lostPackets);
  }
}

// One line of JSON for one second: the numbers behind the statistics, per side. Names end in
// _total (since the activity started), _since_start (averages since then, as the dialog shows),
// _per_second or _last_second (over the last second) or _now (at the refresh).
void PrintJsonSecond(std::FILE* out, const VarnixFigures& figures, const VarnixSample& sample,
                     const RepairDelta& repairs, unsigned seconds, bool send, bool receive) {
  std::fprintf(out, "{\"type\":\"second\",\"second\":%u", seconds);
  if (send) {
    std::fprintf(out,
                 ",\"send\":{\"packets_total\":%lu,\"payload_packets_total\":%lu,"
                 "\"bytes_total\":%.0f,\"payload_bytes_total\":%.0f,\"mbps_since_start\":%.3f,"
                 "\"payload_mbps_since_start\":%.3f,\"mbps_last_second\":%.3f,"
                 "\"payload_mbps_last_second\":%.3f",
                 figures.sentPackets, figures.payloadCount, figures.sentBytes,
                 figures.payloadBytes, Mbps(figures.sentBytes, figures.sendSeconds),
                 Mbps(figures.payloadBytes, figures.sendSeconds), Finite(sample.sendMbps),
                 Finite(sample.sendPayloadMbps));
    if (figures.haveSenderStatistics) {
      std::fprintf(out,
                   ",\"repair_rounds_per_second\":%lu,\"repair_packets_per_second\":%lu,"
                   "\"repair_packets_per_round\":%.3f,\"repair_rounds_total\":%lu,"
                   "\"repair_packets_total\":%lu",
                   repairs.rounds, repairs.packets, repairs.PerRound(),
                   figures.sender.repairRounds, figures.sender.repairPackets);
    }
    std::fprintf(out, "}");
  }
  if (receive) {
    std::fprintf(out,
                 ",\"receive\":{\"payload_packets_total\":%lu,\"lost_packets_total\":%lu,"
                 "\"reported_lost_packets_total\":%lu,\"payload_bytes_total\":%.0f,"
                 "\"payload_mbps_since_start\":%.3f,\"payload_mbps_last_second\":%.3f,"
                 "\"lost_packets_per_second\":%.3f,\"pending_groups_now\":%d,"
                 "\"group_capacity\":%d",
                 figures.receivedCount, figures.lostCount, figures.reportedLostCount,
                 figures.receivedBytes, Mbps(figures.receivedBytes, figures.receiveSeconds),
                 Finite(sample.receivePayloadMbps), Finite(sample.lostPerSecond),
                 figures.pendingGroups, figures.groupCapacity);
    if (figures.haveReceiverStatistics) {
      const RMReceiverStatistics& r = figures.receiver;
      std::fprintf(out, ",\"peak_pending_groups_last_second\":%d,\"lost_groups_total\":%lu",
                   r.peakPendingGroups, r.lostGroups);
    }
    std::fprintf(out, "}");
  }
  std::fprintf(out, "}\n");
}

// Only what a JSON string may hold as it is; anything else becomes '?'. Addresses and versions
// are all that pass through here.
std::string JsonText(const std::string& text) {
  std::string quoted = "\"";
  for (char c : text)
    quoted += (c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20) ? '?' : c;
  return quoted + "\"";
}

bool ParseInt(const std::string& text, int minimum, int maximum, int& value) {
  if (text.empty()) return false;
  char* end = nullptr;
  const long parsed = std::strtol(text.c_str(), &end, 10);
  if (*end != '\0' || parsed < minimum || parsed > maximum) return false;
  value = static_cast<int>(parsed);
  return true;
}

std::string InterfaceList(const std::vector<std::string>& interfaces) {
  if (interfaces.empty()) return "none";
  std::string list;
  for (const std::string& address : interfaces) list += (list.empty() ? "" : ", ") + address;
  return list;
}

// Four decimal numbers 0..255 with dots between, nothing else: what the engine's Open parses
// as an address and a person means by one.
bool IsDottedQuad(const std::string& text) {
  int parts = 0;
  std::size_t i = 0;
  while (parts < 4) {
    std::size_t digits = 0;
    int value = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9' && digits < 3) {
      value = value * 10 + (text[i] - '0');
      ++i;
      ++digits;
    }
    if (digits == 0 || value > 255) return false;
    ++parts;
    if (parts < 4) {
      if (i >= text.size() || text[i] != '.') return false;
      ++i;
    }
  }
  return i == text.size();
}

bool EndsWith(const std::string& text, const char* suffix) {
  const std::size_t n = std::strlen(suffix);
  if (text.size() < n) return false;
  for (std::size_t i = 0; i < n; ++i) {
    const char c = text[text.size() - n + i];
    if ((c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c) != suffix[i]) return false;
  }
  return true;
}

using Options = VarnixHeadlessOptions;

// The options that stand alone.
struct FlagOption {
  const char* name;
  bool Options::*flag;
};
const FlagOption kFlagOptions[] = {
    {"--headless", &Options::headless}, {"--help", &Options::help}, {"-h", &Options::help},
    {"--version", &Options::version},   {"--send", &Options::send}, {"--receive", &Options::receive},
    {"--json", &Options::json},
};

// The options that take a value: each checks and stores it, or says what is wrong.
struct ValueOption {
  const char* name;
  bool (*apply)(const std::string& value, Options& options, std::string& error);
};
const ValueOption kValueOptions[] = {
    {"--interface",
     [](const std::string& value, Options& options, std::string& error) {
       if (!IsDottedQuad(value)) {
         error = "--interface takes an IPv4 address such as 10.0.0.1, not '" + value + "'";
         return false;
       }
       options.interfaceAddress = value;
       return true;
     }},
    {"--destination",
     [](const std::string& value, Options& options, std::string& error) {
       if (!IsDottedQuad(value)) {
         error = "--destination takes an IPv4 address such as 225.70.70.70, not '" + value + "'";
         return false;
       }
       options.destination = value;
       return true;
     }},
    {"--speed",
     [](const std::string& value, Options& options, std::string& error) {
       if (ParseInt(value, kVarnixSpeedMin, kVarnixSpeedMax, options.speed)) return true;
       error = "--speed takes a whole number of Kbps from 100 to 100000, not '" + value + "'";
       return false;
     }},
    {"--seconds",
     [](const std::string& value, Options& options, std::string& error) {
       if (ParseInt(value, 1, 100000000, options.seconds)) return true;
       error = "--seconds takes a whole number of at least 1, not '" + value + "'";
       return false;
     }},
    {"--key-file",
     [](const std::string& value, Options& options, std::string& error) {
       if (value.empty()) {
         error = "--key-file needs a path";
         return false;
       }
       options.keyFile = value;
       return true;
     }},
    {"--chart",
     [](const std::string& value, Options& options, std::string& error) {
       if (!EndsWith(value, ".png") && !EndsWith(value, ".svg")) {
         error = "--chart takes a file name ending in .png or .svg, not '" + value + "'";
         return false;
       }
       options.chart = value;
       return true;
     }},
};

// Once a second for the whole run, at least the dialog's minute; an open-ended run keeps its
// last hour.
std::size_t HistoryCapacity(int seconds) {
  if (seconds <= 0) return 3600;
  return static_cast<std::size_t>(seconds < 60 ? 60 : seconds > 86400 ? 86400 : seconds);
}

}  // namespace

std::string VarnixVersionText() { return std::string("Varnix ") + kVarnixVersion; }

std::string VarnixHeadlessUsage() {
  return "Usage: Varnix                 open the dialog (needs a display)\n"
         "       Varnix --headless [--interface ADDR] [--destination GROUP] [--speed KBPS]\n"
         "                         [--send] [--receive] [--seconds N] [--json] [--chart FILE]\n"
         "                         [--key-file PATH]\n"
         "       Varnix --help | --version\n"
         "\n"
         "Varnix sends numbered test payloads through a reliable multicast sender and/or\n"
         "receives them, counting the payload numbers that never arrived. Without a window\n"
         "(--headless) it prints the dialog's eight statistics once a second, with the\n"
         "sender's repair packets per round and the receiver's ring occupancy and lost\n"
         "groups beside them, and a summary at the end. When it both sends and receives,\n"
         "the summary compares the payloads handed to the sender with those delivered.\n"
         "\n"
         "  --headless           run without a window\n"
         "  --interface ADDR     the local interface to send and receive on, given by its\n"
         "                       address; one of this machine's multicast interfaces\n"
         "                       (default: the first of them)\n"
         "  --destination GROUP  the destination group address, port 8000 (default\n"
         "                       225.70.70.70)\n"
         "  --speed KBPS         the speed limit in Kbps, 100 to 100000 (default 2048)\n"
         "  --send               send test payloads\n"
         "  --receive            receive test payloads and count the lost ones\n"
         "                       (with neither --send nor --receive: both)\n"
         "  --seconds N          stop after N seconds (default: run until interrupted,\n"
         "                       Ctrl-C)\n"
         "  --json               print one JSON object per line instead: one per second\n"
         "                       (\"type\":\"second\") and a summary (\"type\":\"summary\")\n"
         "  --chart FILE         at the end, draw the run's chart (bandwidths, lost packets\n"
         "                       per second, pending groups) into FILE, .png or .svg\n"
         "  --key-file PATH      authenticate the stream with the pre-shared key that is the\n"
         "                       file's content, 16 to 64 bytes; both ends need the same\n"
         "  --help               show this text\n"
         "  --version            show the version\n"
         "\n"
         "Exit status: 0 done without loss; 1 the engine could not be created or opened,\n"
         "or the chart not written; 2 bad options; 3 payloads were lost (reported lost,\n"
         "skipped, or handed to the sender and never delivered); 4 a receive-only run\n"
         "received nothing.\n"
         "\n"
         "The default interface is this machine's first network: Varnix then puts real\n"
         "multicast on the wire. Give --interface, or run it in a private network namespace.\n";
}

bool ParseVarnixHeadlessOptions(int argc, const char* const* argv, VarnixHeadlessOptions& options,
                                std::string& error) {
  options = VarnixHeadlessOptions();
  bool anyRunOption = false;
  for (int i = 0; i < argc; ++i) {
    std::string argument = argv[i];
    std::string value;
    bool hasValue = false;
    const std::size_t equals = argument.find('=');
    if (argument.compare(0, 2, "--") == 0 && equals != std::string::npos) {
      value = argument.substr(equals + 1);
      argument.resize(equals);
      hasValue = true;
    }
    bool known = false;
    for (const FlagOption& flag : kFlagOptions) {
      if (argument != flag.name) continue;
      if (hasValue) {
        error = argument + " takes no value";
        return false;
      }
      options.*flag.flag = true;
      known = true;
    }
    for (const ValueOption& option : kValueOptions) {
      if (argument != option.name) continue;
      if (!hasValue) {
        if (i + 1 >= argc) {
          error = argument + " needs a value";
          return false;
        }
        value = argv[++i];
      }
      if (!option.apply(value, options, error)) return false;
      known = true;
    }
    if (!known) {
      error = "unknown option '" + argument + "'";
      return false;
    }
    if (argument != "--help" && argument != "-h" && argument != "--version" &&
        argument != "--headless")
      anyRunOption = true;
  }
  if (anyRunOption && !options.headless && !options.help && !options.version) {
    error = "the options need --headless";
    return false;
  }
  if (!options.send && !options.receive) options.send = options.receive = true;
  return true;
}

bool ReadVarnixKeyFile(const std::string& path, std::vector<unsigned char>& key, std::string& error) {
  key.assign(65, 0);
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) {
    error = "cannot read the key file " + path;
    return false;
  }
  const std::size_t length = std::fread(key.data(), 1, key.size(), file);
  std::fclose(file);
  if (length < 16 || length > 64) {
    std::fill(key.begin(), key.end(), static_cast<unsigned char>(0));
    error = "the key file " + path + " must hold 16 to 64 bytes";
    return false;
  }
  key.resize(length);
  return true;
}

VarnixVerdict JudgeVarnixRun(bool send, bool receive, unsigned long sent, unsigned long dropped,
                             unsigned long received, unsigned long skipped,
                             unsigned long reported) {
  VarnixVerdict verdict;
  verdict.reportedLost = reported;
  if (send && receive) {
    verdict.known = true;
    verdict.neverArrived = sent > received ? sent - received : 0;
    const unsigned long reportedOfThem = reported < verdict.neverArrived ? reported : verdict.neverArrived;
    verdict.unreported = verdict.neverArrived - reportedOfThem;
    if (verdict.neverArrived != 0 || skipped != 0 || reported != 0) verdict.status = kVarnixExitLost;
  } else if (receive) {
    if (received == 0)
      verdict.status = kVarnixExitNothingReceived;
    else if (skipped != 0 || reported != 0)
      verdict.status = kVarnixExitLost;
  } else if (send && dropped != 0) {
    verdict.status = kVarnixExitLost;
  }
  return verdict;
}

int RunVarnixHeadless(const VarnixHeadlessOptions& options, std::FILE* out, std::FILE* err,
                      IVarnixChartWriter* chartWriter) {
  CHeadlessView view(err);
  CVarnixDlg dialog(view);
  if (!dialog.OnInitDialog()) {
    dialog.OnDestroy();
    return kVarnixExitEngineFailed;
  }
  if (!options.keyFile.empty()) {
    std::vector<unsigned char> key;
    std::string error;
    const bool read = ReadVarnixKeyFile(options.keyFile, key, error);
    const bool set = read && dialog.SetStreamKey(key.data(), static_cast<unsigned long>(key.size()));
    // The engine keeps its own copy.
    std::fill(key.begin(), key.end(), static_cast<unsigned char>(0));
    if (!set) {
      std::fprintf(err, "Varnix: %s\n", read ? "the engine refused the key" : error.c_str());
      dialog.OnDestroy();
      return read ? kVarnixExitEngineFailed : kVarnixExitUsage;
    }
  }

  const std::vector<std::string>& interfaces = view.Interfaces();
  int index = 0;
  if (!options.interfaceAddress.empty()) {
    index = -1;
    for (std::size_t i = 0; i < interfaces.size(); ++i)
      if (interfaces[i] == options.interfaceAddress) index = static_cast<int>(i);
    if (index < 0) {
      std::fprintf(err, "Varnix: %s is not one of this machine's multicast interfaces (%s)\n",
                   options.interfaceAddress.c_str(), InterfaceList(interfaces).c_str());
      dialog.OnDestroy();
      return kVarnixExitUsage;
    }
  } else if (interfaces.empty()) {
    std::fprintf(err, "Varnix: this machine lists no multicast interface that is up\n");
  }
  view.SelectInterface(index);
  view.SetDestination(options.destination);
  dialog.OnHScroll(options.speed);

  if (options.json) {
    std::fprintf(out,
                 "{\"type\":\"start\",\"version\":%s,\"interface\":%s,\"destination\":%s,"
                 "\"port\":%u,\"speed_kbps\":%d,\"send\":%s,\"receive\":%s,\"seconds\":%d}\n",
                 JsonText(kVarnixVersion).c_str(), JsonText(dialog.GetLocalAddressText()).c_str(),
                 JsonText(options.destination).c_str(), static_cast<unsigned>(kVarnixPort),
                 options.speed, options.send ? "true" : "false", options.receive ? "true" : "false",
                 options.seconds);
  } else {
    std::fprintf(out, "Varnix %s: interface %s, destination %s port %u, speed %d Kbps, %s%s%s\n",
                 kVarnixVersion, dialog.GetLocalAddressText().c_str(), options.destination.c_str(),
                 static_cast<unsigned>(kVarnixPort), options.speed,
                 options.send && options.receive ? "sending and receiving"
                 : options.send                  ? "sending"
                                                 : "receiving",
                 options.seconds > 0 ? ", for " : ", until interrupted",
                 options.seconds > 0 ? (std::to_string(options.seconds) + " s").c_str() : "");
  }
  std::fflush(out);

  // The receiver first, so that it sees the stream from its first payload.
  if (options.receive) dialog.OnReceiveClicked();
  if (!view.Failed() && options.send) dialog.OnSendClicked();
  if (view.Failed()) {
    dialog.OnDestroy();
    return kVarnixExitEngineFailed;
  }

  g_stopSignal = 0;
  g_stopSignals = 0;
  void (*previousInt)(int) = std::signal(SIGINT, OnStopSignal);
  void (*previousTerm)(int) = std::signal(SIGTERM, OnStopSignal);

  CVarnixHistory history(HistoryCapacity(options.seconds));
  const DWORD start = GetTickCount();
  unsigned elapsedSeconds = 0;
  VarnixFigures previous;
  while (g_stopSignal == 0 &&
         (options.seconds == 0 || elapsedSeconds < static_cast<unsigned>(options.seconds))) {
    const DWORD due = start + (elapsedSeconds + 1) * kVarnixTimerPeriodMs;
    const DWORD now = GetTickCount();
    const DWORD left = static_cast<DWORD>(due - now);
    if (left != 0 && left <= kVarnixTimerPeriodMs) {
      // Short naps keep Ctrl-C prompt.
      Sleep(left < 100 ? left : 100);
      continue;
    }
    ++elapsedSeconds;
    dialog.OnTimer(kVarnixTimerId);
    const VarnixFigures figures = dialog.GetFigures();
    history.Add(figures);
    const RepairDelta repairs = RepairsSince(figures, previous);
    previous = figures;
    if (options.json) {
      PrintJsonSecond(out, figures, history.Last(), repairs, elapsedSeconds, options.send,
                      options.receive);
    } else {
      if (options.send) {
        PrintStatistics(out, view, elapsedSeconds, true);
        PrintEngineLines(out, figures, repairs, elapsedSeconds, true);
      }
      if (options.receive) {
        PrintStatistics(out, view, elapsedSeconds, false);
        PrintEngineLines(out, figures, repairs, elapsedSeconds, false);
      }
    }
    std::fflush(out);
  }
  const double ranSeconds = static_cast<DWORD>(GetTickCount() - start) / 1000.0;

  // No more payloads; what the sender still holds leaves before it closes.
  unsigned long dropped = 0;
  if (dialog.IsSending()) dropped = dialog.FinishSending(dialog.DrainBoundMs());
  if (dialog.IsReceiving() && dialog.IsSending()) {
    // The sender stays open meanwhile, so that its repair rounds can mend the last groups: wait
    // until every payload was delivered or reported lost, nothing changed for 2 s (10 s at
    // most), or a second Ctrl-C came.
    auto accounted = [&dialog] { return dialog.GetReceivedCount() + dialog.GetReportedLostCount(); };
    DWORD last = accounted();
    DWORD quietSince = GetTickCount();
    const DWORD drainStart = quietSince;
    while (accounted() < dialog.GetPayloadCount() && g_stopSignals < 2 &&
           static_cast<DWORD>(GetTickCount() - quietSince) < 2000 &&
           static_cast<DWORD>(GetTickCount() - drainStart) < 10000) {
      Sleep(20);
      if (accounted() != last) {
        last = accounted();
        quietSince = GetTickCount();
      }
    }
  }
  if (dialog.IsSending()) dialog.OnSendClicked();
  if (dialog.IsReceiving()) dialog.OnReceiveClicked();
  std::signal(SIGINT, previousInt);
  std::signal(SIGTERM, previousTerm);

  const unsigned long sent = dialog.GetPayloadCount();
  const unsigned long received = dialog.GetReceivedCount();
  const unsigned long skipped = dialog.GetLostCount();
  const VarnixVerdict verdict = JudgeVarnixRun(options.send, options.receive, sent, dropped,
                                               received, skipped, dialog.GetReportedLostCount());
  int status = verdict.status;
  std::string chartError;
  if (!options.chart.empty() &&
      (chartWriter == nullptr || !chartWriter->Write(options.chart, history, chartError))) {
    std::fprintf(err, "Varnix: the chart could not be written to %s: %s\n", options.chart.c_str(),
                 chartWriter == nullptr ? "no chart writer" : chartError.c_str());
    if (status == kVarnixExitOk) status = kVarnixExitEngineFailed;
  }
  if (options.json) {
    std::fprintf(out, "{\"type\":\"summary\",\"seconds\":%.1f,\"interrupted\":%s", ranSeconds,
                 g_stopSignal != 0 ? "true" : "false");
    if (options.send) {
      std::fprintf(out,
                   ",\"sent_payloads_total\":%lu,\"sent_payload_bytes_total\":%.0f,"
                   "\"dropped_at_close_payloads_total\":%lu",
                   sent, dialog.GetPayloadBytes(), dropped);
      if (previous.haveSenderStatistics)
        std::fprintf(out, ",\"repair_rounds_total\":%lu,\"repair_packets_total\":%lu",
                     previous.sender.repairRounds, previous.sender.repairPackets);
    }
    if (options.receive) {
      std::fprintf(out,
                   ",\"received_payloads_total\":%lu,\"skipped_payloads_total\":%lu,"
                   "\"lost_reported_payloads_total\":%lu",
                   received, skipped, verdict.reportedLost);
      if (previous.haveReceiverStatistics)
        std::fprintf(out, ",\"lost_groups_total\":%lu", previous.receiver.lostGroups);
    }
    if (verdict.known)
      std::fprintf(out, ",\"never_arrived_payloads_total\":%lu,\"lost_unreported_payloads_total\":%lu",
                   verdict.neverArrived, verdict.unreported);
    std::fprintf(out, ",\"exit_status\":%d}\n", status);
  } else {
    std::fprintf(out, "Summary: ran %.1f s%s", ranSeconds,
                 g_stopSignal != 0 ? " (interrupted)" : "");
    if (options.send) {
      std::fprintf(out, "; sent %lu payloads (%.0f bytes)", sent, dialog.GetPayloadBytes());
      if (dropped != 0) std::fprintf(out, ", %lu still queued at close", dropped);
    }
    if (options.receive) {
      std::fprintf(out, "; received %lu payloads", received);
      if (verdict.known)
        std::fprintf(out, "; %lu never arrived; lost %lu reported, %lu unreported", verdict.neverArrived,
                     verdict.reportedLost, verdict.unreported);
      else
        std::fprintf(out, "; lost %lu reported", verdict.reportedLost);
      std::fprintf(out, "; %lu payload numbers skipped", skipped);
    }
    std::fprintf(out, "\n");
  }
  std::fflush(out);
  dialog.OnDestroy();
  return status;
}

int VarnixHeadlessMain(const VarnixHeadlessOptions& options, std::FILE* out, std::FILE* err,
                       IVarnixChartWriter* chartWriter) {
  if (!options.chart.empty()) {
    // Checked before anything opens, so that a run is not spent for a chart that cannot be kept.
    std::string why = chartWriter != nullptr ? chartWriter->CheckFormat(options.chart)
                                             : "this Varnix draws no charts";
    if (why.empty()) {
      if (std::FILE* file = std::fopen(options.chart.c_str(), "wb"))
        std::fclose(file);
      else
        why = std::string("cannot create it: ") + std::strerror(errno);
    }
    if (!why.empty()) {
      std::fprintf(err, "Varnix: --chart %s: %s\nRun 'Varnix --help' for the options.\n",
                   options.chart.c_str(), why.c_str());
      return kVarnixExitUsage;
    }
  }
  CSocketUtils::Initialize();
  const int status = RunVarnixHeadless(options, out, err, chartWriter);
  CSocketUtils::Uninitialize();
  return status;
}
