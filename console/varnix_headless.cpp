#include "console/varnix_headless.h"

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <map>
#include <vector>

#include "console/varnix_logic.h"
#include "console/varnix_resources.h"
#include "net/socket_utils.h"

namespace {

volatile std::sig_atomic_t g_stopSignal = 0;

extern "C" void OnStopSignal(int signalNumber) { g_stopSignal = signalNumber; }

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

// One line of JSON for one second: the numbers behind the statistics, per side.
void PrintJsonSecond(std::FILE* out, const VarnixFigures& figures, const RepairDelta& repairs,
                     unsigned seconds, bool send, bool receive) {
  std::fprintf(out, "{\"type\":\"second\",\"second\":%u", seconds);
  if (send) {
    std::fprintf(out,
                 ",\"send\":{\"packets\":%lu,\"payload_packets\":%lu,\"bytes\":%.0f,"
                 "\"payload_bytes\":%.0f,\"mbps\":%.3f,\"payload_mbps\":%.3f",
                 figures.sentPackets, figures.payloadCount, figures.sentBytes,
                 figures.payloadBytes, Mbps(figures.sentBytes, figures.sendSeconds),
                 Mbps(figures.payloadBytes, figures.sendSeconds));
    if (figures.haveSenderStatistics) {
      std::fprintf(out,
                   ",\"repair_rounds\":%lu,\"repair_packets\":%lu,\"repair_packets_per_round\":%.3f,"
                   "\"repair_rounds_total\":%lu,\"repair_packets_total\":%lu",
                   repairs.rounds, repairs.packets, repairs.PerRound(),
                   figures.sender.repairRounds, figures.sender.repairPackets);
    }
    std::fprintf(out, "}");
  }
  if (receive) {
    std::fprintf(out,
                 ",\"receive\":{\"packets\":%lu,\"lost_packets\":%lu,\"payload_bytes\":%.0f,"
                 "\"payload_mbps\":%.3f,\"pending_groups\":%d,\"group_capacity\":%d",
                 figures.receivedCount, figures.lostCount, figures.receivedBytes,
                 Mbps(figures.receivedBytes, figures.receiveSeconds), figures.pendingGroups,
                 figures.groupCapacity);
    if (figures.haveReceiverStatistics) {
      const RMReceiverStatistics& r = figures.receiver;
      std::fprintf(out, ",\"peak_pending_groups\":%d,\"lost_groups\":%lu,\"unrepaired_packets\":%lu",
                   r.peakPendingGroups, r.lostGroups, r.lostPackets);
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

}  // namespace

std::string VarnixHeadlessUsage() {
  return "Usage: Varnix                 open the dialog (needs a display)\n"
         "       Varnix --headless [--interface ADDR] [--destination GROUP] [--speed KBPS]\n"
         "                         [--send] [--receive] [--seconds N] [--json]\n"
         "                         [--key-file PATH]\n"
         "       Varnix --help\n"
         "\n"
         "Varnix sends numbered test payloads through a reliable multicast sender and/or\n"
         "receives them, counting the payload numbers that never arrived. Without a window\n"
         "(--headless) it prints the dialog's eight statistics once a second, with the\n"
         "sender's repair packets per round and the receiver's ring occupancy and lost\n"
         "groups beside them, and a summary at the end.\n"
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
         "  --key-file PATH      authenticate the stream with the pre-shared key that is the\n"
         "                       file's content, 16 to 64 bytes; both ends need the same\n"
         "  --help               show this text\n"
         "\n"
         "Exit status: 0 done without loss; 1 the engine could not be created or opened;\n"
         "2 bad options; 3 payloads were lost.\n"
         "\n"
         "The default interface is this machine's first network: Varnix then puts real\n"
         "multicast on the wire. Give --interface, or run it in a private network namespace.\n";
}

bool ParseVarnixHeadlessOptions(int argc, const char* const* argv, VarnixHeadlessOptions& options,
                                std::string& error) {
  options = VarnixHeadlessOptions();
  bool headless = false;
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
    auto takeValue = [&]() {
      if (hasValue) return true;
      if (i + 1 >= argc) {
        error = argument + " needs a value";
        return false;
      }
      value = argv[++i];
      return true;
    };
    const bool flag = argument == "--headless" || argument == "--send" ||
                      argument == "--receive" || argument == "--json" || argument == "--help" ||
                      argument == "-h";
    if (flag && hasValue) {
      error = argument + " takes no value";
      return false;
    }
    if (argument == "--headless") {
      headless = true;
    } else if (argument == "--help" || argument == "-h") {
      options.help = true;
    } else if (argument == "--send") {
      options.send = true;
    } else if (argument == "--receive") {
      options.receive = true;
    } else if (argument == "--json") {
      options.json = true;
    } else if (argument == "--interface") {
      if (!takeValue()) return false;
      if (value.empty()) {
        error = "--interface needs an address";
        return false;
      }
      options.interfaceAddress = value;
    } else if (argument == "--destination") {
      if (!takeValue()) return false;
      if (value.empty()) {
        error = "--destination needs an address";
        return false;
      }
      options.destination = value;
    } else if (argument == "--speed") {
      if (!takeValue()) return false;
      if (!ParseInt(value, kVarnixSpeedMin, kVarnixSpeedMax, options.speed)) {
        error = "--speed takes a whole number of Kbps from 100 to 100000, not '" + value + "'";
        return false;
      }
    } else if (argument == "--key-file") {
      if (!takeValue()) return false;
      if (value.empty()) {
        error = "--key-file needs a path";
        return false;
      }
      options.keyFile = value;
    } else if (argument == "--seconds") {
      if (!takeValue()) return false;
      if (!ParseInt(value, 1, 100000000, options.seconds)) {
        error = "--seconds takes a whole number of at least 1, not '" + value + "'";
        return false;
      }
    } else {
      error = "unknown option '" + argument + "'";
      return false;
    }
  }
  if (!headless && !options.help) {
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

int RunVarnixHeadless(const VarnixHeadlessOptions& options, std::FILE* out, std::FILE* err) {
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
  void (*previousInt)(int) = std::signal(SIGINT, OnStopSignal);
  void (*previousTerm)(int) = std::signal(SIGTERM, OnStopSignal);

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
    const RepairDelta repairs = RepairsSince(figures, previous);
    previous = figures;
    if (options.json) {
      PrintJsonSecond(out, figures, repairs, elapsedSeconds, options.send, options.receive);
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

  if (dialog.IsSending()) dialog.OnSendClicked();
  if (dialog.IsReceiving()) {
    // Let the payloads still on their way arrive: until all have come or none came for 1 s.
    DWORD last = dialog.GetReceivedCount();
    DWORD quietSince = GetTickCount();
    const DWORD drainStart = quietSince;
    while (options.send && dialog.GetReceivedCount() < dialog.GetPayloadCount() &&
           static_cast<DWORD>(GetTickCount() - quietSince) < 1000 &&
           static_cast<DWORD>(GetTickCount() - drainStart) < 5000) {
      Sleep(50);
      if (dialog.GetReceivedCount() != last) {
        last = dialog.GetReceivedCount();
        quietSince = GetTickCount();
      }
    }
    dialog.OnReceiveClicked();
  }
  std::signal(SIGINT, previousInt);
  std::signal(SIGTERM, previousTerm);

  const DWORD lost = dialog.GetLostCount();
  const int status = options.receive && lost != 0 ? kVarnixExitLost : kVarnixExitOk;
  if (options.json) {
    std::fprintf(out, "{\"type\":\"summary\",\"seconds\":%.1f,\"interrupted\":%s", ranSeconds,
                 g_stopSignal != 0 ? "true" : "false");
    if (options.send) {
      std::fprintf(out, ",\"sent_payloads\":%u,\"sent_payload_bytes\":%.0f",
                   static_cast<unsigned>(dialog.GetPayloadCount()), dialog.GetPayloadBytes());
      if (previous.haveSenderStatistics)
        std::fprintf(out, ",\"repair_rounds\":%lu,\"repair_packets\":%lu",
                     previous.sender.repairRounds, previous.sender.repairPackets);
    }
    if (options.receive) {
      std::fprintf(out, ",\"received_payloads\":%u,\"lost_payloads\":%u",
                   static_cast<unsigned>(dialog.GetReceivedCount()), static_cast<unsigned>(lost));
      if (previous.haveReceiverStatistics)
        std::fprintf(out, ",\"lost_groups\":%lu,\"unrepaired_packets\":%lu",
                     previous.receiver.lostGroups, previous.receiver.lostPackets);
    }
    std::fprintf(out, ",\"exit_status\":%d}\n", status);
    std::fflush(out);
    dialog.OnDestroy();
    return status;
  }
  std::fprintf(out, "Summary: ran %.1f s%s", ranSeconds,
               g_stopSignal != 0 ? " (interrupted)" : "");
  if (options.send)
    std::fprintf(out, "; sent %u payloads (%.0f bytes)",
                 static_cast<unsigned>(dialog.GetPayloadCount()), dialog.GetPayloadBytes());
  if (options.receive)
    std::fprintf(out, "; received %u payloads; lost %u payloads",
                 static_cast<unsigned>(dialog.GetReceivedCount()), static_cast<unsigned>(lost));
  std::fprintf(out, "\n");
  std::fflush(out);
  dialog.OnDestroy();
  return status;
}

int VarnixHeadlessMain(int argc, const char* const* argv, std::FILE* out, std::FILE* err) {
  VarnixHeadlessOptions options;
  std::string error;
  if (!ParseVarnixHeadlessOptions(argc > 0 ? argc - 1 : 0, argv + 1, options, error)) {
    std::fprintf(err, "Varnix: %s\nRun 'Varnix --help' for the options.\n", error.c_str());
    return kVarnixExitUsage;
  }
  if (options.help) {
    std::fprintf(out, "%s", VarnixHeadlessUsage().c_str());
    return kVarnixExitOk;
  }
  CSocketUtils::Initialize();
  const int status = RunVarnixHeadless(options, out, err);
  CSocketUtils::Uninitialize();
  return status;
}
