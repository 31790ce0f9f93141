/*
 * Checks the text WSAAddressToStringA makes of IPv4 and IPv6 addresses, and the errors for a short
 * buffer, an unknown family and a short address. Two helpers fill a zeroed sockaddr_storage, so
 * one table can hold both families and each test can pass it on as a plain socket address.
 */
#include <winsock2.h>
#include <gtest/gtest.h>
#include <cstring>
#include <string>

namespace {

sockaddr_storage ipv4(const char* text, unsigned short port) {
  sockaddr_storage storage{};
  auto* address = reinterpret_cast<sockaddr_in*>(&storage);
  address->sin_family = AF_INET;
  address->sin_port = htons(port);
  inet_pton(AF_INET, text, &address->sin_addr);
  return storage;
}

// The port goes in network byte order, the scope as it is: scope 3 must come out as "%3".
sockaddr_storage ipv6(const char* text, unsigned short port, uint32_t scope = 0) {
  sockaddr_storage storage{};
  auto* address = reinterpret_cast<sockaddr_in6*>(&storage);
  address->sin6_family = AF_INET6;
  address->sin6_port = htons(port);
  address->sin6_scope_id = scope;
  inet_pton(AF_INET6, text, &address->sin6_addr);
  return storage;
}

}  // namespace

TEST(WSAAddressToStringA, FormatsAsWinsockDoes) {
  // Port 0 leaves the port out. Any other follows a colon, with an IPv6 address in brackets to
  // keep its own colons apart.
  struct {
    sockaddr_storage address;
    const char* text;
  } cases[] = {
      {ipv4("192.168.1.10", 0), "192.168.1.10"},
      {ipv4("127.0.0.1", 6631), "127.0.0.1:6631"},
      {ipv6("::1", 0), "::1"},
      {ipv6("2001:db8::5", 443), "[2001:db8::5]:443"},
      {ipv6("fe80::1", 0, 3), "fe80::1%3"},
      {ipv6("::ffff:10.0.0.1", 0), "::ffff:10.0.0.1"},
  };
  for (auto& c : cases) {
    char text[256];
    // Room in the buffer going in, characters written coming out, so it is set anew for each case.
    DWORD length = sizeof text;
    ASSERT_EQ(WSAAddressToStringA(reinterpret_cast<LPSOCKADDR>(&c.address), sizeof c.address, nullptr, text, &length),
              0)
        << c.text;
    EXPECT_STREQ(text, c.text);
    EXPECT_EQ(length, std::strlen(c.text) + 1) << "the length counts the terminating null";
  }
}

TEST(WSAAddressToStringA, SmallBufferGivesTheLengthNeeded) {
  sockaddr_storage address = ipv4("10.1.2.3", 80);
  char text[4];
  DWORD length = sizeof text;
  EXPECT_EQ(WSAAddressToStringA(reinterpret_cast<LPSOCKADDR>(&address), sizeof address, nullptr, text, &length),
            SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAEFAULT);
  // The literal's size counts its null as well: 11 characters and 1 make 12, against a buffer of
  // 4.
  EXPECT_EQ(length, sizeof "10.1.2.3:80");
}

TEST(WSAAddressToStringA, RefusesBadAddresses) {
  sockaddr_storage unknown{};
  unknown.ss_family = AF_UNIX;
  sockaddr_storage shortened = ipv6("::1", 0);
  char text[256];
  DWORD length = sizeof text;
  EXPECT_EQ(WSAAddressToStringA(reinterpret_cast<LPSOCKADDR>(&unknown), sizeof unknown, nullptr, text, &length),
            SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAEINVAL);
  EXPECT_EQ(WSAAddressToStringA(reinterpret_cast<LPSOCKADDR>(&shortened), sizeof(sockaddr_in), nullptr, text, &length),
            SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAEFAULT);
}
