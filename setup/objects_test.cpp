#include "setup/objects.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include <nlohmann/json.hpp>

#include "base/command_for_test.hpp"

namespace cv::setup {
namespace {

#if !defined(_WIN32)
// The command's exit code; its output goes to `out`.
int run(const std::string& cmd, std::string* out) {
  auto r = test::run_command(cmd);
  *out = std::move(r.out);
  return r.status;
}
#endif

// The host's python3, xmllint and iconv are the independent readers: native build only.
#if !defined(_WIN32)
TEST(SetupTaskXml, XmllintReadsBothPrincipalFormsAndEscapes) {
  const std::string dir = "C:\\Tom & Jerry <x>";
  const std::string any = task_xml(dir + "\\corvane-agent.exe", dir, std::nullopt);
  const std::string user = task_xml(dir + "\\corvane-agent.exe", dir, std::string("DOM\\a&b<c"));
  EXPECT_EQ(any.find("<UserId>"), std::string::npos);
  EXPECT_EQ(any.find("<LogonType>"), std::string::npos);
  EXPECT_NE(any.find("    <Principal id=\"Author\">\n      <GroupId>S-1-5-32-545</GroupId>\n"), std::string::npos);
  EXPECT_NE(any.find("<Command>C:\\Tom &amp; Jerry &lt;x&gt;\\corvane-agent.exe</Command>"), std::string::npos);
  EXPECT_TRUE(any.ends_with("</Task>\n"));
  // The UTF-16 file as schtasks reads it, read back by iconv and xmllint.
  const std::string base = ::testing::TempDir() + "/task";
  std::ofstream(base + "-16.xml", std::ios::binary) << task_xml_file_bytes(user);
  std::string utf8;
  ASSERT_EQ(run("iconv -f UTF-16 -t UTF-8 " + base + "-16.xml", &utf8), 0);
  EXPECT_EQ(utf8, user);
  std::string ids;
  ASSERT_EQ(run("xmllint --xpath \"string(//*[local-name()='LogonTrigger']/*[local-name()='UserId'])\" " + base + "-16.xml", &ids), 0);
  EXPECT_EQ(ids, "DOM\\a&b<c\n");
  std::string cmd;
  ASSERT_EQ(run("xmllint --xpath \"string(//*[local-name()='WorkingDirectory'])\" " + base + "-16.xml", &cmd), 0);
  EXPECT_EQ(cmd, dir + "\n");
}
#endif

TEST(SetupFirewall, NetshArguments) {
  EXPECT_EQ(netsh_delete_rule_args(),
            (std::vector<std::string>{"advfirewall", "firewall", "delete", "rule", "name=Corvane (UDP 47820 + mDNS)"}));
  const auto domain = netsh_add_rule_args("C:\\P\\corvane-agent.exe", true);
  EXPECT_EQ(domain[9], "profile=private,domain");
  EXPECT_EQ(netsh_add_rule_args("x", false)[9], "profile=private");
  EXPECT_EQ(domain.back(), "enable=yes");
  EXPECT_EQ(domain[11], "program=C:\\P\\corvane-agent.exe");
}

TEST(SetupNetwork, ReportTable) {
  using C = NetworkCategory;
  EXPECT_EQ(network_category(7), C::Unknown);
  EXPECT_EQ(network_report_json({}),
            "{\n  \"connected\": 0,\n  \"has_domain\": false,\n  \"has_public\": false,\n  \"networks\": [],\n"
            "  \"peer_traffic_allowed\": false\n}");
  const struct {
    std::vector<NetworkEntry> nets;
    bool domain, pub, allowed;
  } cases[] = {
      {{{"Home", C::Private}, {"Corp", C::Domain}}, true, false, true},
      {{{"Home", C::Private}, {"Cafe", C::Public}}, false, true, false},
      {{{"", network_category(3)}}, false, false, true},
  };
  for (const auto& c : cases) {
    const auto j = nlohmann::json::parse(network_report_json(c.nets));
    EXPECT_EQ(j["connected"], c.nets.size());
    EXPECT_EQ(j["has_domain"], c.domain);
    EXPECT_EQ(j["has_public"], c.pub);
    EXPECT_EQ(j["peer_traffic_allowed"], c.allowed);
  }
  EXPECT_NE(network_report_json({{"Caf\xC3\xA9", C::Public}}).find("{\n      \"category\": \"Public\",\n      \"name\": \"Caf\xC3\xA9\"\n"),
            std::string::npos);
}

TEST(SetupService, PathCorrectionAndWriteCheck) {
  EXPECT_FALSE(service_path_needs_correction("\"C:\\P\\corvane-service.exe\"", "\"c:\\p\\CORVANE-SERVICE.EXE\""));
  EXPECT_TRUE(service_path_needs_correction("\"D:\\Old\\corvane-service.exe\"", "\"C:\\P\\corvane-service.exe\""));
  EXPECT_TRUE(service_path_needs_correction("C:\\P\\corvane-service.exe", "\"C:\\P\\corvane-service.exe\""));
  const struct {
    std::vector<AccessEntry> acl;
    bool writable;
  } cases[] = {
      {{{"S-1-5-18", 0x1F01FF}, {"S-1-5-32-544", 0x1F01FF}, {"S-1-5-32-545", 0x1200A9}}, false},
      {{{"S-1-5-32-545", 0x0002}}, true},        // Users may create files
      {{{"S-1-5-11", 0x1301BF}}, true},          // Authenticated Users: modify
      {{{"S-1-5-4", 0x00040000}}, true},         // Interactive: WRITE_DAC
      {{{"S-1-1-0", 0x10000000}}, true},         // Everyone: GENERIC_ALL
      {{{"S-1-1-0", 0x0002, true}}, false},      // inherit only: not this object
      {{{"S-1-5-21-1-2-3-1001", 0x1F01FF}}, false},  // one named account is not "users"
  };
  for (const auto& c : cases) EXPECT_EQ(grants_write_to_users(c.acl), c.writable) << c.acl[0].sid;
}

}  // namespace
}  // namespace cv::setup
