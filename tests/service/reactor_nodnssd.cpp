// Without the DNS-SD service the print service does not start.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <chrono>
#include "core/stderr_capture.h"
#include "service/reactor_support.h"

namespace {

TEST(ReactorWithoutDNSSD, StartUpFailsAfterTenTries) {
  // The DNS-SD library cannot be loaded, as on a computer without it.
  setenv("PB_AVAHI_CLIENT_LIB", "/nonexistent/libavahi-client.so.3", 1);
  reactortest::openDatabase();
  stderrCapture log;
  const auto started = std::chrono::steady_clock::now();
  {
    reactortest::testReactor service;
    EXPECT_FALSE(service.initialize());
    EXPECT_EQ(service.dnsService, nullptr);
  }
  const auto seconds =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count() /
      1000.0;
  const std::string text = log.finish();
  EXPECT_GE(seconds, 9.5);
  EXPECT_LT(seconds, 30);
  const size_t bonjour = text.find("unable to create connection to Bonjour service");
  const size_t sockets = text.find("unable to setup sockets");
  ASSERT_NE(bonjour, std::string::npos) << text;
  ASSERT_NE(sockets, std::string::npos) << text;
  EXPECT_LT(bonjour, sockets);

  // The listeners went with the reactor: the port is free again.
  SOCKET fd = ::socket(AF_INET, SOCK_STREAM, 0);
  const int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_port = htons(pressbridge::reactor::servicePort);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
  closesocket(fd);
}

}  // namespace
