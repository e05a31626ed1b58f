// Client utilities against their anchors, measured in the same run:
// - URLs parsed and built back per second over 100 000 generated URLs: CURLParser against
//   uriparser and libcurl's URL API (target: at least 2x each);
// - latency of an asynchronous resolve of a hosts-file name: CHostNameResolver against a direct
//   getaddrinfo (target: at most 2x) and c-ares. The resolves run in a private namespace whose
//   hosts file holds the name and whose DNS server is nobody, so no query leaves the machine.
//   client_bench [resolve [ours|getaddrinfo]]
// With "resolve" only the resolves run, and with a side only that side's, as for counting
// system calls and switches per resolve.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "bench/client/peers.h"
#include "client/host_name_resolver.h"
#include "client/url_parser.h"
#include "platform/platform.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr char kMarker[] = "KESTRUM_CLIENT_BENCH_RESOLVE";
constexpr char kName[] = "bench.kestrum.test";
constexpr char kAddress[] = "10.78.0.1";

// xorshift64*, fixed seed: the same URL set every run.
struct Random {
  uint64_t state = 0x9E3779B97F4A7C15ull;
  uint32_t Next() {
    state ^= state >> 12;
    state ^= state << 25;
    state ^= state >> 27;
    return static_cast<uint32_t>((state * 0x2545F4914F6CDD1Dull) >> 32);
  }
  uint32_t Below(uint32_t n) { return Next() % n; }
};

std::string Word(Random& random, int shortest, int longest) {
  static const char kLetters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::string word;
  const int length = shortest + static_cast<int>(random.Below(static_cast<uint32_t>(longest - shortest + 1)));
  for (int i = 0; i < length; ++i) word += kLetters[random.Below(i == 0 ? 26 : 36)];
  return word;
}

std::vector<std::string> MakeUrls(size_t count) {
  static const char* const kSchemes[] = {"kvtp", "http", "https", "rtsp", "ftp"};
  static const char* const kTlds[] = {"com", "org", "net", "test", "example"};
  Random random;
  std::vector<std::string> urls;
  urls.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    std::string url = std::string(kSchemes[random.Below(5)]) + "://";
    if (random.Below(10) < 6) {
      const int labels = 1 + static_cast<int>(random.Below(3));
      for (int l = 0; l < labels; ++l) url += Word(random, 3, 12) + ".";
      url += kTlds[random.Below(5)];
    } else {
      url += std::to_string(1 + random.Below(223)) + "." + std::to_string(random.Below(256)) + "." +
             std::to_string(random.Below(256)) + "." + std::to_string(1 + random.Below(254));
    }
    if (random.Below(2) == 0) url += ":" + std::to_string(1 + random.Below(65535));
    const int segments = 1 + static_cast<int>(random.Below(4));
    for (int s = 0; s < segments; ++s) url += "/" + Word(random, 1, 10);
    if (random.Below(4) == 0) url += "/";
    urls.push_back(url);
  }
  return urls;
}

size_t OursParseBuild(const std::vector<std::string>& urls) {
  CURLParser parser;
  char built[807];
  size_t total = 0;
  for (const std::string& url : urls) {
    if (!parser.SetURL(url.c_str()) || !parser.GetURL(built)) return 0;
    total += std::strlen(built);
  }
  return total;
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Best of `rounds` alternating runs of each function: the same machine state for all.
std::vector<double> PairedMinimum(const std::vector<std::function<void()>>& fns, int rounds) {
  std::vector<double> best(fns.size(), 1e300);
  for (int r = 0; r < rounds; ++r) {
    for (size_t i = 0; i < fns.size(); ++i) {
      const auto t0 = Clock::now();
      fns[i]();
      best[i] = std::min(best[i], Seconds(Clock::now() - t0));
    }
  }
  return best;
}

bool UrlPart() {
  const std::vector<std::string> urls = MakeUrls(100000);
  size_t sink = 0;
  const size_t ours = OursParseBuild(urls), uri = kestrum::bench::UriparserParseBuild(urls),
               curl = kestrum::bench::CurlParseBuild(urls);
  if (ours == 0 || uri == 0 || curl == 0) {
    std::printf("URL set not accepted by every parser (ours %zu, uriparser %zu, curl %zu bytes)\n", ours, uri, curl);
    return false;
  }
  const std::vector<double> t = PairedMinimum(
      {[&] { sink += OursParseBuild(urls); }, [&] { sink += kestrum::bench::UriparserParseBuild(urls); },
       [&] { sink += kestrum::bench::CurlParseBuild(urls); }},
      7);
  const double n = static_cast<double>(urls.size());
  std::printf("URLs parsed and built back per second, %zu URLs, best of 7 alternating rounds:\n", urls.size());
  std::printf("  CURLParser   %12.0f /s\n", n / t[0]);
  std::printf("  uriparser    %12.0f /s   CURLParser is %.1fx (target 2x)%s\n", n / t[1], t[1] / t[0],
              t[1] / t[0] >= 2.0 ? "" : "  below target");
  std::printf("  libcurl URL  %12.0f /s   CURLParser is %.1fx (target 2x)%s\n", n / t[2], t[2] / t[0],
              t[2] / t[0] >= 2.0 ? "" : "  below target");
  std::printf("  (checksum %zu)\n", sink % 1000);
  return t[1] / t[0] >= 2.0 && t[2] / t[0] >= 2.0;
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

bool ResolvePart(const char* side) {
  // The static library has no load hook that starts Windows Sockets, so start it here.
  WSADATA data;
  if (WSAStartup(MAKEWORD(2, 2), &data) != 0) return false;
  CHostNameResolver resolver;
  CHostNameResolverCallback callback;
  kestrum::bench::AresResolver ares;
  const uint32_t expected = inet_addr(kAddress);
  if (!resolver.Create() || !ares.Ok()) {
    std::printf("cannot start the resolvers\n");
    return false;
  }
  auto ours = [&] {
    callback.m_dwAddress = INADDR_NONE;
    resolver.Resolve(&callback, kName, 5000);
    WaitForSingleObject(callback.m_hEvent, INFINITE);
    return static_cast<uint32_t>(callback.m_dwAddress);
  };
  auto direct = [&] { return kestrum::bench::GetaddrinfoResolve(kName); };
  auto cares = [&] { return ares.Resolve(kName); };
  auto blocking = [&] { return static_cast<uint32_t>(CHostNameResolver::Resolve(kName, 5000)); };
  const std::vector<std::function<uint32_t()>> fns = {ours, direct, cares, blocking};
  const char* const names[] = {"CHostNameResolver", "getaddrinfo", "c-ares", "blocking Resolve"};
  for (size_t i = 0; i < fns.size(); ++i) {
    const uint32_t found = fns[i]();
    if (found != expected) {
      std::printf("%s did not find %s in the namespace's hosts file (gave %08x)\n", names[i], kName,
                  static_cast<unsigned>(found));
      return false;
    }
  }
  if (side != nullptr) {
    const bool oursOnly = std::strcmp(side, "ours") == 0;
    for (int r = 0; r < 10000; ++r) fns[oursOnly ? 0 : 1]();
    std::printf("10000 resolves by %s\n", oursOnly ? names[0] : names[1]);
    return true;
  }
  // Interleaved single resolves; the median of each is its latency.
  constexpr int kRounds = 400;
  std::vector<std::vector<double>> samples(fns.size());
  for (int r = 0; r < kRounds; ++r) {
    for (size_t i = 0; i < fns.size(); ++i) {
      if (i == 3 && r % 4 != 0) continue;  // the blocking form starts a thread each time: fewer
      const auto t0 = Clock::now();
      fns[i]();
      samples[i].push_back(Seconds(Clock::now() - t0) * 1e6);
    }
  }
  const double m0 = Median(samples[0]), m1 = Median(samples[1]), m2 = Median(samples[2]), m3 = Median(samples[3]);
  std::printf("Resolve latency of a hosts-file name, median of %d interleaved resolves:\n", kRounds);
  std::printf("  CHostNameResolver (async)   %8.1f us   %.2fx getaddrinfo (target at most 2x)%s\n", m0, m0 / m1,
              m0 / m1 <= 2.0 ? "" : "  above target");
  std::printf("  getaddrinfo (direct)        %8.1f us\n", m1);
  std::printf("  c-ares                      %8.1f us   CHostNameResolver is %.2fx c-ares\n", m2, m0 / m2);
  std::printf("  blocking Resolve (thread and window per call) %8.1f us\n", m3);
  return m0 / m1 <= 2.0;
}

}  // namespace

int main(int argc, char** argv) {
  const bool resolveOnly = argc > 1 && std::strcmp(argv[1], "resolve") == 0;
  if (std::getenv(kMarker) != nullptr) return ResolvePart(resolveOnly && argc > 2 ? argv[2] : nullptr) ? 0 : 3;
  const bool urlsMet = resolveOnly || UrlPart();
  std::fflush(stdout);  // before the child's lines
  std::string why;
  const int status = kestrum::bench::RunInPrivateNameService(argc, argv, kName, kAddress, kMarker, &why);
  if (status < 0) std::printf("Resolve latency not measured: %s\n", why.c_str());
  std::printf("%s\n", urlsMet && status == 0 ? "All targets met." : "Some targets not met.");
  return 0;
}
