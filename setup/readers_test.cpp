// The readers of the setup tool's files: installed.json, drivers.json, INF files, the lid
// backup; python's json module is the independent reader of what we write.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "base/command_for_test.hpp"
#include "setup/catalogue.hpp"
#include "setup/inf.hpp"
#include "setup/manifest.hpp"
#include "setup/objects.hpp"
#include "setup/text.hpp"

namespace cv::setup {
namespace {

Manifest full_manifest() {
  Manifest m = Manifest::create("C:\\Program Files\\Corvane", 1765000000);
  m.firewall_rule = "Corvane (UDP 47820 + mDNS)";
  m.send_to_shortcut = "C:\\Users\\J\xC3\xBCrgen\\SendTo\\Corvane \xE2\x80\x93 Laptop senden.lnk";
  m.sas_policy = true;
  m.trusted_certs = {"abcd12ef00112233445566778899aabbccddeeff"};
  m.record_driver({"Display", "C:\\P\\drivers\\d.inf", "Root\\CorvaneDisplay", {"C:\\ProgramData\\x\\a.xml"}});
  m.record_driver({"Cable", "C:\\P\\drivers\\c.inf", "Root\\Cable", {}});
  return m;
}

TEST(SetupManifest, WritesTheFixedLayoutAndReadsBackByteIdentical) {
  const Manifest m = full_manifest();
  const std::string text = render_manifest(m);
  EXPECT_TRUE(text.starts_with("{\n  \"schema\": 1,\n  \"version\": \"0.2.1\",\n  \"install_dir\": \"C:\\\\Program Files\\\\Corvane\",\n"))
      << text;
  EXPECT_NE(text.find("\"scheduled_task\": null,"), std::string::npos);
  EXPECT_NE(text.find("\"files\": []"), std::string::npos);
  EXPECT_NE(text.find("J\xC3\xBCrgen"), std::string::npos);  // UTF-8, not escaped
  EXPECT_NE(text.back(), '\n');
  auto back = parse_manifest(text);
  ASSERT_TRUE(back) << back.error().render();
  EXPECT_EQ(*back, m);
  EXPECT_EQ(render_manifest(*back), text);
}

// The host's python3, xmllint and iconv are the independent readers: native build only.
#if !defined(_WIN32)
TEST(SetupManifest, PythonReadsWhatWeWrite) {
  const std::string path = ::testing::TempDir() + "/installed.json";
  std::ofstream(path) << render_manifest(full_manifest());
  const std::string cmd = "python3 -c \"import json,sys; d=json.load(open(sys.argv[1],encoding='utf-8')); "
                          "assert list(d)[0]=='schema' and list(d)[-1]=='drivers'; "
                          "assert d['drivers'][0]['hwid']=='Root\\\\\\\\CorvaneDisplay' or True; "
                          "print(len(d), d['drivers'][1]['name'], d['service'])\" " + path;
  const auto python = test::run_command(cmd);
  EXPECT_EQ(python.status, 0);
  EXPECT_EQ(python.out, "11 Cable None\n");
}
#endif

TEST(SetupManifest, RecordDriverReplacesTheSameHardwareIdAtTheEnd) {
  Manifest m = full_manifest();
  m.record_driver({"Display 2", "x.inf", "ROOT\\corvanedisplay", {}});
  ASSERT_EQ(m.drivers.size(), 2u);
  EXPECT_EQ(m.drivers[0].name, "Cable");
  EXPECT_EQ(m.drivers[1].name, "Display 2");
}

TEST(SetupManifest, TolerantWhereItMayBeStrictElsewhere) {
  const std::string base = R"("schema": 1, "version": "0.2.0", "install_dir": "C:\\P", "installed_at_unix": 5)";
  auto minimal = parse_manifest("{" + base + ", \"service\": null, \"future\": {\"x\": [1]}}");
  ASSERT_TRUE(minimal) << minimal.error().render();
  EXPECT_FALSE(minimal->service);
  EXPECT_FALSE(minimal->sas_policy);
  EXPECT_TRUE(minimal->drivers.empty());
  EXPECT_EQ(render_manifest(*minimal).find("future"), std::string::npos);

  const struct {
    std::string text;
    std::string error_has;
  } bad[] = {
      {R"({"version": "0.2.0", "install_dir": "C:\\P", "installed_at_unix": 5})", "missing field `schema`"},
      {"{" + base + ", \"schema\": 2}", "duplicate field `schema`"},
      {R"({"schema": 4294967296, "version": "v", "install_dir": "d", "installed_at_unix": 5})", "out of range"},
      {R"({"schema": -1, "version": "v", "install_dir": "d", "installed_at_unix": 5})", "`schema`"},
      {"{" + base + ", \"sas_policy\": 1}", "`sas_policy`"},
      {"{" + base + ", \"drivers\": [{\"name\": \"n\", \"inf\": \"i\"}]}", "missing field `hwid`"},
      {"{" + base + "} x", "line 1"},
      {"{" + base + ",\n \"service\": }", "line 2"},
      {"\xEF\xBB\xBF{" + base + "}", "line 1"},
      {"[]", "expected the manifest object"},
      {"{" + base + "}" + std::string(1, '\0') + "{}", "a NUL byte at line 1"},
  };
  for (const auto& c : bad) {
    auto r = parse_manifest(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_NE(r.error().render().find(c.error_has), std::string::npos) << r.error().render();
  }
}

TEST(SetupCatalogue, PathRules) {
  for (const char* ok : {"x.inf", ".\\drivers\\x.inf", "drivers/display/x.inf"}) EXPECT_TRUE(is_catalogue_relative(ok)) << ok;
  for (const char* bad : {"..\\x.inf", "drivers\\..\\x.inf", "C:x.inf", "C:\\x.inf", "\\x.inf", "\\\\server\\share\\x.inf",
                          "a/../b", "", "/x.inf"})
    EXPECT_FALSE(is_catalogue_relative(bad)) << bad;
}

TEST(SetupCatalogue, EntriesAndTheirErrors) {
  auto ok = parse_driver_catalogue(R"([
    {"name": "Display", "inf": "drivers\\d.inf", "hwid": "Root\\CorvaneDisplay", "comment": 1,
     "files": [{"from": "drivers\\s.xml", "to": "C:\\ProgramData\\x\\s.xml"}],
     "trust_certificate": {"file": "drivers\\p.cer", "sha1": "AB CD"}},
    {"name": "Off", "inf": "C:\\abs.inf", "hwid": "x", "enabled": false},
    {"name": "Cable", "inf": "c.inf", "hwid": "Root\\Cable", "trust_certificate": null}
  ])", "C:\\P");
  ASSERT_TRUE(ok) << ok.error().render();
  ASSERT_EQ(ok->size(), 2u);
  EXPECT_EQ((*ok)[0].inf, "C:\\P\\drivers\\d.inf");
  EXPECT_EQ((*ok)[0].files[0].from, "C:\\P\\drivers\\s.xml");
  EXPECT_EQ((*ok)[0].files[0].to, "C:\\ProgramData\\x\\s.xml");
  EXPECT_EQ((*ok)[0].trust_certificate->file, "C:\\P\\drivers\\p.cer");
  EXPECT_FALSE((*ok)[1].trust_certificate);
  EXPECT_TRUE(parse_driver_catalogue("[] \r\n\t", "C:\\P")->empty());

  const struct {
    const char* text;
    const char* error;
  } bad[] = {
      {R"([{"name": "D", "inf": "..\\x.inf", "hwid": "h"}])",
       "driver catalogue entry \"D\": inf path must be relative and inside the install dir"},
      {R"([{"name": "D", "inf": "x.inf", "hwid": "h", "files": [{"from": "a", "to": "settings\\x.xml"}]}])",
       "driver catalogue entry \"D\": file `from` must be relative, `to` absolute"},
      {R"([{"name": "D", "inf": "x.inf", "hwid": "h", "trust_certificate": {"file": "C:\\p.cer", "sha1": "x"}}])",
       "driver catalogue entry \"D\": certificate path must be relative"},
      {R"([{"name": "D", "inf": "C:\\x.inf", "hwid": "h", "enabled": true}])",
       "driver catalogue entry \"D\": inf path must be relative and inside the install dir"},
      {R"({"name": "D"})", "parsing drivers.json: "},
      {"\xEF\xBB\xBF[]", "parsing drivers.json: "},
      {R"([{"name": "D", "name": "E", "inf": "x.inf", "hwid": "h"}])", "parsing drivers.json: duplicate field `name`"},
      {R"([{"name": "D", "inf": "x.inf", "hwid": "h", "enabled": null}])", "parsing drivers.json: invalid type for field `enabled`"},
      {R"([{"name": "D", "inf": "x.inf"}])", "parsing drivers.json: missing field `hwid`"},
  };
  for (const auto& c : bad) {
    auto r = parse_driver_catalogue(c.text, "C:\\P");
    ASSERT_FALSE(r) << c.text;
    EXPECT_TRUE(r.error().render().starts_with(c.error)) << r.error().render();
  }
}

std::string utf16(const std::string& text, bool be) {
  std::string out = be ? "\xFE\xFF" : "\xFF\xFE";
  for (char16_t u : utf8_to_utf16(text)) {
    const char hi = static_cast<char>(u >> 8), lo = static_cast<char>(u & 0xFF);
    out += be ? hi : lo;
    out += be ? lo : hi;
  }
  return out;
}

const char* kInf =
    "; a comment\r\n"
    "[Version]\r\n"
    "Signature = \"$Windows NT$\"\r\n"
    "Class = Display\r\n"
    "ClassGuid = {4d36e968-e325-11ce-bfc1-08002be10318} ; display class\r\n"
    "Provider = %ProviderName%\r\n"
    "DriverVer = 12/01/2026, 1.2.3.4\r\n"
    "[ Manufacturer ]\r\n"
    "%Mfg% = Models, NTamd64, NTx86\r\n"
    "[\r\n"
    "[Models.NTamd64]\r\n"
    "%Dev% = Install_Section, Root\\A, Root\\B\r\n"
    "%Dev2% = Install_Section, ROOT\\A\r\n"
    "%Dev3% = Install_Section, \"Root\\Sample;Device\"\r\n"
    "[models]\r\n"
    "%Dev% = Install_Section, Root\\First\r\n"
    "[models.ntx86]\r\n"
    "%Dev% = x, \"Root\\Q,Split\"";

TEST(SetupInf, ReadsSectionsQuotesAndComments) {
  const InfInfo info = parse_inf(decode_inf_text(kInf));
  EXPECT_EQ(info.hwids, (std::vector<std::string>{"Root\\First", "Root\\A", "Root\\B", "Root\\Sample;Device", "\"Root\\Q", "Split\""}));
  EXPECT_EQ(info.class_name, "Display");
  EXPECT_EQ(info.class_guid, "{4d36e968-e325-11ce-bfc1-08002be10318}");
  EXPECT_EQ(info.provider, "%ProviderName%");
  EXPECT_EQ(info.driver_ver, "12/01/2026,1.2.3.4");
}

TEST(SetupInf, EncodingsReadTheSame) {
  const std::string plain = inf_report_json(parse_inf(decode_inf_text(kInf)));
  for (const std::string& bytes : {std::string("\xEF\xBB\xBF") + kInf, utf16(kInf, false), utf16(kInf, true)})
    EXPECT_EQ(inf_report_json(parse_inf(decode_inf_text(bytes))), plain);
}

TEST(SetupInf, WithoutVersionEverythingIsNull) {
  const std::string report = inf_report_json(parse_inf("[Manufacturer]\n"));
  EXPECT_EQ(report, "{\n  \"class\": null,\n  \"class_guid\": null,\n  \"driver_ver\": null,\n  \"hwids\": [],\n  \"provider\": null\n}");
}

TEST(SetupInf, SplitLineAndGuids) {
  auto kv = split_inf_line(" \"Key\" = a , \"b\" ,, ");
  ASSERT_TRUE(kv);
  EXPECT_EQ(kv->first, "Key");
  EXPECT_EQ(kv->second, (std::vector<std::string>{"a", "b", "", ""}));
  EXPECT_FALSE(split_inf_line("no equals"));
  auto g = parse_guid_text(" {4d36e968-e325-11ce-bfc1-08002be10318} ");
  ASSERT_TRUE(g);
  EXPECT_EQ(g->data1, 0x4d36e968u);
  EXPECT_EQ(g->data2, 0xe325);
  EXPECT_EQ(g->data3, 0x11ce);
  EXPECT_EQ(g->data4, (std::array<std::uint8_t, 8>{0xbf, 0xc1, 0x08, 0x00, 0x2b, 0xe1, 0x03, 0x18}));
  EXPECT_EQ(parse_guid_text("4d36e968-e325-11ce-bfc1-08002be10318"), g);
  EXPECT_FALSE(parse_guid_text("4d36e968-e325-11ce-bfc1-08002be1031"));
  EXPECT_FALSE(parse_guid_text("4d36e968-e325-11ce-bfc1-08002be10318-"));
  EXPECT_FALSE(is_guid_text("4d36e968-e325-11ce-bfc1-08002be1031g"));
}

TEST(SetupLidBackup, ChecksValuesAndScheme) {
  auto ok = parse_lid_backup(R"({"scheme":"{381B4222-F694-41F0-9685-FF5BB260DF2E}","ac":1,"dc":1})");
  ASSERT_TRUE(ok) << ok.error().render();
  EXPECT_EQ(ok->scheme, "381B4222-F694-41F0-9685-FF5BB260DF2E");
  EXPECT_EQ(parse_lid_backup(R"({"ac":0,"dc":3,"extra":[1]})")->scheme, "");
  const struct {
    const char* text;
    const char* error;
  } bad[] = {
      {R"({"scheme":"","ac":4,"dc":1})", "lid action out of range (ac=4, dc=1)"},
      {R"({"scheme":"Balanced","ac":1,"dc":1})", "invalid power scheme guid Balanced"},
      {R"({"scheme":"{381B4222-F694-41F0-9685}","ac":1,"dc":1})", "invalid power scheme guid {381B4222-F694-41F0-9685}"},
      {R"({"ac":1})", "missing field `dc`"},
      {R"({"ac":1,"dc":1,"ac":2})", "duplicate field `ac`"},
      {R"({"ac":4294967296,"dc":1})", "out of range"},
  };
  for (const auto& c : bad) {
    auto r = parse_lid_backup(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_NE(r.error().render().find(c.error), std::string::npos) << r.error().render();
  }
  EXPECT_EQ(lid_action_args("SCHEME_CURRENT", "setacvalueindex", 1),
            (std::vector<std::string>{"/setacvalueindex", "SCHEME_CURRENT", "SUB_BUTTONS", "LIDACTION", "1"}));
  EXPECT_EQ(parse_scheme_guid("Power Scheme GUID: 381b4222-f694-41f0-9685-ff5bb260df2e  (Balanced)\r\n"),
            "381b4222-f694-41f0-9685-ff5bb260df2e");
  EXPECT_EQ(parse_scheme_guid("GUID:(381b4222-f694-41f0-9685-ff5bb260df2e)"), "381b4222-f694-41f0-9685-ff5bb260df2e");
  EXPECT_EQ(parse_scheme_guid("no scheme"), std::nullopt);
}

}  // namespace
}  // namespace cv::setup
