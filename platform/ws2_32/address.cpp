// WSAAddressToStringA: numeric address text as Winsock writes it.
#include <cstring>
#include <string>
#include <winsock2.h>

INT WSAAddressToStringA(LPSOCKADDR address, DWORD addressLength, LPWSAPROTOCOL_INFOA protocolInfo,
                        LPSTR addressString, LPDWORD addressStringLength) {
  if (address == nullptr || addressStringLength == nullptr) {
    WSASetLastError(WSAEFAULT);
    return SOCKET_ERROR;
  }
  socklen_t length;
  unsigned port;
  switch (address->sa_family) {
    case AF_INET:
      length = sizeof(sockaddr_in);
      port = ntohs(reinterpret_cast<const sockaddr_in*>(address)->sin_port);
      break;
    case AF_INET6:
      length = sizeof(sockaddr_in6);
      port = ntohs(reinterpret_cast<const sockaddr_in6*>(address)->sin6_port);
      break;
    default:
      WSASetLastError(WSAEINVAL);
      return SOCKET_ERROR;
  }
  if (addressLength < length) {
    WSASetLastError(WSAEFAULT);
    return SOCKET_ERROR;
  }
  char host[INET6_ADDRSTRLEN];
  std::string hostText;
  if (address->sa_family == AF_INET) {
    if (inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, host, sizeof host) == nullptr) {
      WSASetLastError(WSAEINVAL);
      return SOCKET_ERROR;
    }
    hostText = host;
  } else {
    const auto* address6 = reinterpret_cast<const sockaddr_in6*>(address);
    if (inet_ntop(AF_INET6, &address6->sin6_addr, host, sizeof host) == nullptr) {
      WSASetLastError(WSAEINVAL);
      return SOCKET_ERROR;
    }
    hostText = host;
    // Winsock writes the scope as a number ("fe80::1%2").
    if (address6->sin6_scope_id != 0) hostText += "%" + std::to_string(address6->sin6_scope_id);
  }
  std::string text;
  if (port == 0)
    text = hostText;
  else if (address->sa_family == AF_INET6)
    text = "[" + hostText + "]:" + std::to_string(port);
  else
    text = hostText + ":" + std::to_string(port);

  const DWORD needed = static_cast<DWORD>(text.size() + 1);
  if (addressString == nullptr || *addressStringLength < needed) {
    *addressStringLength = needed;
    WSASetLastError(WSAEFAULT);
    return SOCKET_ERROR;
  }
  std::memcpy(addressString, text.c_str(), needed);
  *addressStringLength = needed;
  return 0;
}
