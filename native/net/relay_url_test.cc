#include "net/relay_url.h"

#include <gtest/gtest.h>

#include <string>

namespace ov {
namespace {

RelayUrl Accept(const std::wstring& url) {
  RelayUrl parsed;
  std::string error;
  EXPECT_TRUE(ParseRelayUrl(url, parsed, error)) << error;
  return parsed;
}

std::string Refuse(const std::wstring& url) {
  RelayUrl parsed;
  std::string error;
  EXPECT_FALSE(ParseRelayUrl(url, parsed, error));
  return error;
}

TEST(RelayUrlTest, LoopbackPlainWebSocketGoesToLoopbackAddress) {
  const RelayUrl url = Accept(L"ws://localhost:8080/ws");
  EXPECT_EQ(url.host, L"127.0.0.1");
  EXPECT_EQ(url.port, 8080);
  EXPECT_FALSE(url.secure);
  EXPECT_TRUE(url.loopback);
  EXPECT_EQ(url.path, L"/ws");

  EXPECT_EQ(Accept(L"ws://127.0.0.1/").port, 80);
  EXPECT_EQ(Accept(L"ws://[::1]:9000/x").host, L"[::1]");
  EXPECT_TRUE(Accept(L"ws://LocalHost:1/").loopback);
  EXPECT_EQ(Accept(L"ws://LocalHost:1/").host, L"127.0.0.1");
}

TEST(RelayUrlTest, PlainWebSocketRefusedOffLoopback) {
  for (const wchar_t* url : {L"ws://relay.example.com/ws", L"ws://127.0.0.2/ws", L"ws://localhost.example.com/",
                             L"ws://10.0.0.1:8080/ws"}) {
    EXPECT_EQ(Refuse(url), "Unencrypted WebSocket connections are permitted only on loopback");
  }
}

TEST(RelayUrlTest, SecureUrlsKeepTheirHostAndDefaultPort) {
  const RelayUrl url = Accept(L"wss://relay.example.com/ws");
  EXPECT_EQ(url.host, L"relay.example.com");
  EXPECT_EQ(url.port, 443);
  EXPECT_TRUE(url.secure);
  EXPECT_FALSE(url.loopback);
  // A certificate names "localhost", so a secure loopback URL keeps the name.
  const RelayUrl local = Accept(L"wss://localhost:8443/ws");
  EXPECT_EQ(local.host, L"localhost");
  EXPECT_TRUE(local.loopback);
  EXPECT_EQ(local.port, 8443);
}

TEST(RelayUrlTest, SchemeIgnoresCase) {
  EXPECT_TRUE(Accept(L"WSS://relay.example.com/ws").secure);
  EXPECT_TRUE(Accept(L"WsS://relay.example.com/ws").secure);
  EXPECT_FALSE(Accept(L"WS://localhost:1/ws").secure);
  for (const wchar_t* url : {L"https://relay.example.com/ws", L"wss:/relay.example.com/ws", L"wss:relay",
                             L" wss://relay.example.com/ws", L"ftp://x"}) {
    EXPECT_EQ(Refuse(url), "Relay URL must start with wss://");
  }
}

TEST(RelayUrlTest, MissingPathRequestsRootAndQueryIsKept) {
  EXPECT_EQ(Accept(L"wss://relay.example.com").path, L"/");
  EXPECT_EQ(Accept(L"wss://relay.example.com:444").path, L"/");
  EXPECT_EQ(Accept(L"wss://relay.example.com?v=2").path, L"/?v=2");
  EXPECT_EQ(Accept(L"wss://relay.example.com/ws?v=2&x").path, L"/ws?v=2&x");
}

TEST(RelayUrlTest, CredentialsAndMalformedAuthoritiesRefused) {
  for (const wchar_t* url : {L"wss://user:pass@relay.example.com/ws", L"wss://user@relay.example.com/ws",
                             L"wss://:pass@relay.example.com/ws", L"ws://user:pw@localhost:8080/ws",
                             L"wss:///ws", L"wss://", L"wss://:443/ws", L"wss://relay.example.com:0/ws",
                             L"wss://relay.example.com:65536/ws", L"wss://relay.example.com:12a/ws",
                             L"wss://relay.example.com:1:2/ws", L"wss://[::1/ws", L"wss://[::1]x/ws",
                             L"wss://rel ay.example.com/ws", L"wss://relay.example.com/w s",
                             L"wss://relay.example.com/w\tx", L"wss://r\u00e9lay.example.com/ws",
                             L"wss://relay.example.com/\u00e9"}) {
    EXPECT_EQ(Refuse(url), "Invalid relay URL or embedded credentials") << std::string(url, url + wcslen(url));
  }
  // An empty user information part carries no credentials.
  EXPECT_EQ(Accept(L"wss://@relay.example.com/ws").host, L"relay.example.com");
  EXPECT_EQ(Accept(L"wss://relay.example.com:/ws").port, 443);
}

TEST(RelayUrlTest, FragmentsLineBreaksNulAndLengthRefused) {
  const std::wstring withNul(L"wss://relay.example.com/ws\0x", 29);
  for (const std::wstring& url :
       {std::wstring(L"wss://relay.example.com/ws#top"), std::wstring(L"wss://relay.example.com#"),
        std::wstring(L"#wss://relay.example.com/ws"), std::wstring(L"wss://relay.example.com/ws\r\n"),
        std::wstring(L"wss://relay.example.com/\nws"), withNul, std::wstring()}) {
    EXPECT_EQ(Refuse(url), "Invalid relay URL");
  }
  std::wstring longest = L"wss://relay.example.com/";
  longest.append(kMaxRelayUrlChars - longest.size(), L'a');
  EXPECT_EQ(Accept(longest).path.size(), kMaxRelayUrlChars - 23);
  EXPECT_EQ(Refuse(longest + L"a"), "Invalid relay URL");
}

TEST(RelayUrlTest, RefusalLeavesOutputUntouched) {
  RelayUrl parsed;
  parsed.host = L"unchanged";
  std::string error;
  EXPECT_FALSE(ParseRelayUrl(L"ws://example.com/", parsed, error));
  EXPECT_EQ(parsed.host, L"unchanged");
}

}  // namespace
}  // namespace ov
