// Winsock TCP/IP extensions. The address helpers the system uses
// (WSAAddressToStringA) are declared in winsock2.h, as on Windows; the BSD
// resolver calls (getaddrinfo, getnameinfo, inet_pton) keep their Linux names.
#pragma once
#include <winsock2.h>
