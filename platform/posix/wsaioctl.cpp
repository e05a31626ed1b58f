// WSAIoctl: the interface list, the extension lookup and the two mode controls.
#include <cstring>

#include "platform/posix/overlapped.h"
#include "platform/posix/sys_net.h"

using namespace kestrum::platform;

static_assert(sizeof(INTERFACE_INFO) == 76, "INTERFACE_INFO has the Windows size");

namespace {

int Fail(int error) {
  SetError(static_cast<DWORD>(error));
  return SOCKET_ERROR;
}

void PutAddress(sockaddr_gen& field, uint32_t address) {
  std::memset(&field, 0, sizeof field);
  field.AddressIn.sin_family = AF_INET;
  field.AddressIn.sin_addr.s_addr = address;
}

}  // namespace

namespace {

bool Known(DWORD code) {
  return code == SIO_GET_INTERFACE_LIST || code == static_cast<DWORD>(FIONBIO) ||
         code == static_cast<DWORD>(FIONREAD) || code == SIO_GET_EXTENSION_FUNCTION_POINTER;
}

// The control itself, done at once; the size it returns is written on success only.
int Control(SOCKET s, DWORD code, LPVOID in, DWORD inLength, LPVOID out, DWORD outLength, LPDWORD returned) {
  switch (code) {
    case SIO_GET_INTERFACE_LIST: {
      std::vector<kestrum::sys::Interface> interfaces;
      if (!kestrum::sys::ListInterfaces(interfaces)) return Fail(WSAENETDOWN);
      const DWORD needed = static_cast<DWORD>(interfaces.size() * sizeof(INTERFACE_INFO));
      if (out == nullptr || outLength < needed) return Fail(WSAEFAULT);
      auto* records = static_cast<INTERFACE_INFO*>(out);
      for (size_t i = 0; i < interfaces.size(); ++i) {
        records[i].iiFlags = interfaces[i].flags;
        PutAddress(records[i].iiAddress, interfaces[i].address);
        PutAddress(records[i].iiBroadcastAddress, interfaces[i].broadcast);
        PutAddress(records[i].iiNetmask, interfaces[i].netmask);
      }
      *returned = needed;
      return 0;
    }
    case static_cast<DWORD>(FIONBIO):
    case static_cast<DWORD>(FIONREAD): {
      if (code == static_cast<DWORD>(FIONBIO) && (in == nullptr || inLength < sizeof(uint32_t))) {
        return Fail(WSAEFAULT);
      }
      if (code == static_cast<DWORD>(FIONREAD) && (out == nullptr || outLength < sizeof(uint32_t))) {
        return Fail(WSAEFAULT);
      }
      u_long argument = 0;
      if (code == static_cast<DWORD>(FIONBIO)) {
        uint32_t value;
        std::memcpy(&value, in, sizeof value);
        argument = value;
      }
      if (ioctlsocket(s, static_cast<long>(code), &argument) != 0) return SOCKET_ERROR;
      if (code == static_cast<DWORD>(FIONREAD)) {
        const uint32_t value = static_cast<uint32_t>(argument);
        std::memcpy(out, &value, sizeof value);
        *returned = sizeof value;
      }
      return 0;
    }
    case SIO_GET_EXTENSION_FUNCTION_POINTER: {
      if (in == nullptr || inLength < sizeof(GUID) || out == nullptr || outLength < sizeof(void*)) {
        return Fail(WSAEFAULT);
      }
      const GUID connect = WSAID_CONNECTEX;
      const GUID disconnect = WSAID_DISCONNECTEX;
      void* function = nullptr;
      if (std::memcmp(in, &connect, sizeof connect) == 0) {
        function = reinterpret_cast<void*>(ConnectExFunction());
      } else if (std::memcmp(in, &disconnect, sizeof disconnect) == 0) {
        function = reinterpret_cast<void*>(DisconnectExFunction());
      } else {
        return Fail(WSAEINVAL);
      }
      std::memcpy(out, &function, sizeof function);
      *returned = sizeof function;
      return 0;
    }
    default:
      return Fail(WSAEOPNOTSUPP);
  }
}

}  // namespace

int WINAPI WSAIoctl(SOCKET s, DWORD code, LPVOID in, DWORD inLength, LPVOID out, DWORD outLength,
                    LPDWORD returned, LPWSAOVERLAPPED overlapped,
                    LPWSAOVERLAPPED_COMPLETION_ROUTINE routine) {
  if (!LookupSocket(s)) return SOCKET_ERROR;
  if (routine != nullptr) return Fail(WSAEOPNOTSUPP);
  if (returned == nullptr) return Fail(WSAEFAULT);
  if (overlapped == nullptr) {
    *returned = 0;
    const int result = Control(s, code, in, inLength, out, outLength, returned);
    if (result == 0) SetError(0);  // Winsock clears the last error of a control that succeeds
    return result;
  }
  // With an OVERLAPPED a control done at once still queues its (empty) packet; one this layer
  // does not know pends and completes with ERROR_NOT_SUPPORTED. A failure leaves *returned.
  const CompletionTarget target = TargetOf(LookupSocket(s));
  if (!Known(code)) {
    MarkPending(overlapped);
    DeliverCompletion(target, overlapped, 0, ERROR_NOT_SUPPORTED);
    return Fail(WSA_IO_PENDING);
  }
  DWORD size = 0;
  if (Control(s, code, in, inLength, out, outLength, &size) != 0) return SOCKET_ERROR;
  *returned = size;
  DeliverCompletion(target, overlapped, 0, 0);
  SetError(0);
  return 0;
}
