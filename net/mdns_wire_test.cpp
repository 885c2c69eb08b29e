#include "net/mdns_wire.hpp"

#include <gtest/gtest.h>

using namespace cv::net::mdns;

namespace {
using Bytes = std::vector<std::uint8_t>;
Bytes header(std::uint16_t flags, std::uint16_t qd, std::uint16_t an) {
  return {0, 0, static_cast<std::uint8_t>(flags >> 8), static_cast<std::uint8_t>(flags), 0, static_cast<std::uint8_t>(qd),
          0, static_cast<std::uint8_t>(an), 0, 0, 0, 0};
}
void append(Bytes& b, std::initializer_list<int> v) {
  for (int x : v) b.push_back(static_cast<std::uint8_t>(x));
}
}  // namespace

TEST(MdnsWire, QueryRoundTrip) {
  auto q = build_query({{"_corvane._udp.local.", kTypePtr, 1, false}, {"a\\.b.local.", kTypeSrv, 1, true}});
  auto m = parse_message(q);
  ASSERT_TRUE(m);
  EXPECT_FALSE(m->response);
  ASSERT_EQ(m->questions.size(), 2u);
  EXPECT_EQ(m->questions[0].name, "_corvane._udp.local.");
  EXPECT_EQ(m->questions[0].type, kTypePtr);
  EXPECT_EQ(m->questions[1].name, "a\\.b.local.");  // a dot inside a label stays distinct
  EXPECT_TRUE(m->questions[1].unicast_response);
  EXPECT_TRUE(build_query({{std::string(64, 'x') + ".local.", kTypeA, 1, false}}).empty());  // label > 63
}

TEST(MdnsWire, ResponseRecordsWithCompression) {
  Bytes p = header(0x8400, 0, 3);
  // PTR _x._udp.local. -> inst._x._udp.local. (compressed back to the owner name)
  const std::size_t owner = p.size();
  append(p, {2, '_', 'x', 4, '_', 'u', 'd', 'p', 5, 'l', 'o', 'c', 'a', 'l', 0});
  append(p, {0, 12, 0, 1, 0, 0, 0, 120, 0, 7, 4, 'i', 'n', 's', 't', 0xc0, static_cast<int>(owner)});
  const std::size_t inst = p.size() - 7;
  // SRV at inst: port 47820, target h.local.
  append(p, {0xc0, static_cast<int>(inst), 0, 33, 0x80, 1, 0, 0, 0, 120, 0, 10, 0, 0, 0, 0, 0xba, 0xcc, 1, 'h', 0xc0,
             static_cast<int>(owner + 8)});
  // A for the same owner
  append(p, {0xc0, static_cast<int>(owner), 0, 1, 0, 1, 0, 0, 0, 0, 0, 4, 10, 0, 0, 7});
  auto m = parse_message(p);
  ASSERT_TRUE(m);
  ASSERT_EQ(m->records.size(), 3u);
  EXPECT_EQ(m->records[0].target, "inst._x._udp.local.");
  EXPECT_EQ(m->records[1].name, "inst._x._udp.local.");
  EXPECT_EQ(m->records[1].port, 47820);
  EXPECT_EQ(m->records[1].target, "h.local.");
  EXPECT_EQ(m->records[2].ttl, 0u);
  EXPECT_EQ(m->records[2].address[3], 7);
}

TEST(MdnsWire, HostilePacketsAreRefused) {
  std::vector<Bytes> bad;
  Bytes loop = header(0x8400, 1, 0);
  append(loop, {0xc0, 12, 0, 1, 0, 1});  // pointer to itself
  bad.push_back(loop);
  Bytes forward = header(0x8400, 1, 0);
  append(forward, {0xc0, 40, 0, 1, 0, 1});  // pointer forwards, past the end
  bad.push_back(forward);
  Bytes truncated = header(0x8400, 0, 1);
  append(truncated, {1, 'a', 0, 0, 1, 0, 1, 0, 0, 0, 1, 0, 4, 10});  // rdlength past the end
  bad.push_back(truncated);
  bad.push_back(header(0x8400, 200, 0));  // more records than we keep
  Bytes long_name = header(0, 1, 0);
  for (int i = 0; i < 5; ++i) {
    long_name.push_back(60);
    long_name.insert(long_name.end(), 60, 'a');
  }
  append(long_name, {0, 0, 1, 0, 1});
  bad.push_back(long_name);
  Bytes big_txt = header(0x8400, 0, 1);
  append(big_txt, {1, 'a', 0, 0, 16, 0, 1, 0, 0, 0, 1, 0x10, 0});  // 4096 bytes of TXT
  big_txt.insert(big_txt.end(), 4096, 1);
  bad.push_back(big_txt);
  bad.push_back({1, 2, 3});
  for (size_t i = 0; i < bad.size(); ++i) EXPECT_FALSE(parse_message(bad[i])) << i;
}

TEST(MdnsWire, Txt) {
  auto raw = build_txt({{"id", "x"}, {"name", ""}});
  ASSERT_TRUE(raw);
  Bytes with_bare = *raw;
  append(with_bare, {0, 3, 'k', 'e', 'y'});
  auto entries = parse_txt(with_bare);
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->size(), 3u);
  EXPECT_EQ((*entries)[0].value, "x");
  EXPECT_TRUE((*entries)[1].has_value);
  EXPECT_EQ((*entries)[2].key, "key");
  EXPECT_FALSE((*entries)[2].has_value);
  EXPECT_FALSE(parse_txt(Bytes{5, 'a'}));
  EXPECT_FALSE(build_txt({{"name", std::string(251, 'n')}}));
}
