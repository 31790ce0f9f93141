// WSAAddressToStringA: numeric address text as Winsock writes it.
#include <cstring>
#include <string>
#include <winsock2.h>

// Turns an IPv4 or IPv6 socket address into text. The switch picks out host, port and scope,
// inet_ntop writes the host, and a nonzero scope and port are appended. The text is complete
// before the caller's buffer is considered, so a short buffer is answered with the exact size
// needed.
INT WSAAddressToStringA(LPSOCKADDR address, DWORD addressLength, LPWSAPROTOCOL_INFOA protocolInfo,
                        LPSTR addressString, LPDWORD addressStringLength) {
  if (address == nullptr || addressStringLength == nullptr) {
    WSASetLastError(WSAEFAULT);
    return SOCKET_ERROR;
  }
  socklen_t length;
  unsigned port;
  const void* host;
  uint32_t scope = 0;
  switch (address->sa_family) {
    case AF_INET: {
      const auto* address4 = reinterpret_cast<const sockaddr_in*>(address);
      length = sizeof(sockaddr_in);
      port = ntohs(address4->sin_port);
      host = &address4->sin_addr;
      break;
    }
    case AF_INET6: {
      const auto* address6 = reinterpret_cast<const sockaddr_in6*>(address);
      length = sizeof(sockaddr_in6);
      port = ntohs(address6->sin6_port);
      host = &address6->sin6_addr;
      scope = address6->sin6_scope_id;
      break;
    }
    default:
      WSASetLastError(WSAEINVAL);
      return SOCKET_ERROR;
  }
  if (addressLength < length) {
    WSASetLastError(WSAEFAULT);
    return SOCKET_ERROR;
  }
  // Large enough for either family; the scope is appended later, to the string.
  char hostBuffer[INET6_ADDRSTRLEN];
  if (inet_ntop(address->sa_family, host, hostBuffer, sizeof hostBuffer) == nullptr) {
    WSASetLastError(WSAEINVAL);
    return SOCKET_ERROR;
  }
  std::string hostText = hostBuffer;
  // Winsock writes the scope as a number ("fe80::1%2").
  if (scope != 0) hostText += "%" + std::to_string(scope);
  std::string text;
  // Brackets keep the port's colon apart from those inside an IPv6 host, so without a port they
  // are left out.
  if (port == 0)
    text = hostText;
  else if (address->sa_family == AF_INET6)
    text = "[" + hostText + "]:" + std::to_string(port);
  else
    text = hostText + ":" + std::to_string(port);

  // Includes the terminator: "[::1]:80" has 8 characters and needs 9.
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
