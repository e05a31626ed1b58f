// WSAAsyncGetHostByName and WSACancelAsyncRequest over the system resolver.
//
// A name that the hosts file answers is looked up on the caller's thread, since that neither
// blocks nor leaves the machine; its message is posted before the call returns. Other requests
// wait in one queue served by a pool of threads made on demand. A lookup that the
// system resolver cannot interrupt runs to its end after a cancel, its result dropped; its
// thread no longer counts against the slots of live lookups, so names that never answer cannot
// hold back the lookups that come after them.
// The request's buffer is written and the message posted under the table's mutex, so that a
// cancel that succeeded has seen the last of the buffer.
#include <condition_variable>
#include <cstring>
#include <deque>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "platform/posix/hosts_file.h"
#include "platform/posix/internal.h"
#include "platform/posix/sys_hosts.h"

namespace kestrum::platform {
namespace {

// Threads on lookups that someone still waits for; the pool keeps this many when idle.
constexpr int kLiveSlots = 4;
// All threads, those that run out given-up lookups included: many names that never answer
// are needed to reach it, and then new lookups wait for the system resolver to give up.
constexpr int kMaxThreads = 64;
constexpr size_t kMaxOutstanding = 1024;

struct Request {
  uintptr_t id;
  HWND window;
  UINT message;
  std::string name;
  char* buffer;
  int length;
};

// Threads: callers of the two calls and the pool. Guarded by mu.
struct LookupTable {
  std::mutex mu;
  std::condition_variable queued;
  std::deque<uintptr_t> waiting;                  // ids in arrival order, not yet taken
  std::unordered_map<uintptr_t, Request> live;    // waiting or running
  std::unordered_set<uintptr_t> running;          // taken by a thread and not given up
  uintptr_t next_id = 1;
  int threads = 0;
  int idle = 0;
  int abandoned = 0;  // threads whose lookup was given up while it ran
};

LookupTable& Table() {
  static LookupTable* table = new LookupTable;  // its threads may outlive static destruction
  return *table;
}

// Lays the entry out in the Windows manner: the hostent, its two pointer arrays, the addresses,
// then the strings. Returns the bytes it takes; writes nothing unless they fit in `length`.
size_t LayOut(const sys::HostEntry& entry, char* buffer, size_t length) {
  const size_t pointers = (entry.aliases.size() + 1) + (entry.addresses.size() + 1);
  size_t needed = sizeof(hostent) + pointers * sizeof(char*) + entry.addresses.size() * 4;
  needed += entry.name.size() + 1;
  for (const std::string& alias : entry.aliases) needed += alias.size() + 1;
  if (needed > length) return needed;

  hostent* host = reinterpret_cast<hostent*>(buffer);
  char** aliases = reinterpret_cast<char**>(buffer + sizeof(hostent));
  char** addresses = aliases + entry.aliases.size() + 1;
  char* cursor = reinterpret_cast<char*>(addresses + entry.addresses.size() + 1);
  for (size_t i = 0; i < entry.addresses.size(); ++i) {
    std::memcpy(cursor, &entry.addresses[i], 4);
    addresses[i] = cursor;
    cursor += 4;
  }
  addresses[entry.addresses.size()] = nullptr;
  auto put = [&cursor](const std::string& text) {
    char* start = cursor;
    std::memcpy(cursor, text.c_str(), text.size() + 1);
    cursor += text.size() + 1;
    return start;
  };
  host->h_name = put(entry.name);
  for (size_t i = 0; i < entry.aliases.size(); ++i) aliases[i] = put(entry.aliases[i]);
  aliases[entry.aliases.size()] = nullptr;
  host->h_aliases = aliases;
  host->h_addrtype = AF_INET;
  host->h_length = 4;
  host->h_addr_list = addresses;
  return needed;
}

// Writes the request's buffer and posts its message.
// REQUIRES: table.mu is held by this thread, for a request a cancel can still reach.
void Reply(const Request& request, int resolverError, const sys::HostEntry& entry) {
  size_t used = 0;
  int error = 0;
  if (resolverError != 0) {
    error = WSABASEERR + 1000 + resolverError;
  } else {
    used = LayOut(entry, request.buffer, static_cast<size_t>(request.length));
    if (used > static_cast<size_t>(request.length)) error = WSAENOBUFS;
  }
  const unsigned replyLength = used > 0xFFFF ? 0xFFFF : static_cast<unsigned>(used);
  PostMessageA(request.window, request.message, static_cast<WPARAM>(request.id),
               WSAMAKEASYNCREPLY(replyLength, static_cast<unsigned>(error)));
}

void Serve();

// Starts a thread when a waiting request finds none idle and a live slot is free.
// REQUIRES: table.mu is held by this thread.
void StartThreadIfNeeded(LookupTable& table) {
  if (table.idle >= static_cast<int>(table.waiting.size())) return;
  if (table.threads - table.abandoned >= kLiveSlots || table.threads >= kMaxThreads) return;
  try {
    std::thread(Serve).detach();
    ++table.threads;
  } catch (const std::system_error&) {
    // The threads there are serve the queue.
  }
}

void Serve() {
  LookupTable& table = Table();
  std::unique_lock<std::mutex> lock(table.mu);
  for (;;) {
    // Threads beyond the live slots were made for lookups that were given up: they leave.
    if (table.waiting.empty() && table.threads > kLiveSlots) {
      --table.threads;
      return;
    }
    ++table.idle;
    table.queued.wait(lock, [&] { return !table.waiting.empty(); });
    --table.idle;
    const uintptr_t id = table.waiting.front();
    table.waiting.pop_front();
    table.running.insert(id);
    const std::string name = table.live.at(id).name;
    lock.unlock();

    sys::HostEntry entry;
    const int resolver_error = sys::LookupHost(name.c_str(), &entry);

    lock.lock();
    if (table.running.erase(id) == 0) {  // cancelled while it ran
      --table.abandoned;
      continue;
    }
    auto it = table.live.find(id);
    const Request request = it->second;
    table.live.erase(it);
    Reply(request, resolver_error, entry);
  }
}

}  // namespace
}  // namespace kestrum::platform

using namespace kestrum::platform;

HANDLE WINAPI WSAAsyncGetHostByName(HWND window, UINT message, const char* name, char* buffer,
                                    int bufferLength) {
  if (WSAStartupCount() <= 0) {
    SetError(WSANOTINITIALISED);
    return nullptr;
  }
  if (name == nullptr || buffer == nullptr || bufferLength < 0) {
    SetError(WSAEFAULT);
    return nullptr;
  }
  LookupTable& table = Table();
  if (kestrum::sys::HostsFileAnswers(name)) {
    kestrum::sys::HostEntry entry;
    const int resolverError = kestrum::sys::LookupHost(name, &entry);
    std::lock_guard<std::mutex> lock(table.mu);
    const uintptr_t id = table.next_id++;
    Reply(Request{id, window, message, name, buffer, bufferLength}, resolverError, entry);
    return reinterpret_cast<HANDLE>(id);
  }
  std::lock_guard<std::mutex> lock(table.mu);
  if (table.live.size() >= kMaxOutstanding) {
    SetError(WSAENOBUFS);
    return nullptr;
  }
  const uintptr_t id = table.next_id++;
  table.live.emplace(id, Request{id, window, message, name, buffer, bufferLength});
  table.waiting.push_back(id);
  StartThreadIfNeeded(table);
  if (table.threads == 0) {
    table.live.erase(id);
    table.waiting.pop_back();
    SetError(WSAENOBUFS);
    return nullptr;
  }
  table.queued.notify_one();
  return reinterpret_cast<HANDLE>(id);
}

int WINAPI WSACancelAsyncRequest(HANDLE request) {
  if (WSAStartupCount() <= 0) {
    SetError(WSANOTINITIALISED);
    return SOCKET_ERROR;
  }
  const uintptr_t id = reinterpret_cast<uintptr_t>(request);
  LookupTable& table = Table();
  std::lock_guard<std::mutex> lock(table.mu);
  if (table.live.erase(id) == 0) {
    SetError(id != 0 && id < table.next_id ? WSAEALREADY : WSAEINVAL);
    return SOCKET_ERROR;
  }
  if (table.running.erase(id) != 0) {
    // Its thread runs on until the system resolver gives up: what waits gets another.
    ++table.abandoned;
    StartThreadIfNeeded(table);
    return 0;
  }
  for (auto it = table.waiting.begin(); it != table.waiting.end(); ++it) {
    if (*it == id) {
      table.waiting.erase(it);
      break;
    }
  }
  return 0;
}
