// Our TOML writer judged by an independent reader: python's tomllib.
#include "base/temp_dir_for_test.hpp"
#include "config/json_form.hpp"
#include "base/command_for_test.hpp"
#include "config/test_support.hpp"
#include "config/toml_form.hpp"

#include <gtest/gtest.h>
#include <toml++/toml.h>

#include <limits>

namespace cv::config {
namespace {
using cv::test::run_command;
using testing::spit;
using cv::test::TempDir;

ReadResult<Config> read_text(const std::string& text) {
  toml::table t = toml::parse(text);
  return deserialize_config_toml(t);
}

// python's tomllib is the judge of what our writer produces: one run reads every file given and
// prints a JSON list of the documents.
nlohmann::json python_toml_to_json(const std::vector<std::filesystem::path>& files) {
  std::string cmd = "/usr/bin/python3 -c 'import tomllib,json,sys; "
                    "print(json.dumps([tomllib.load(open(f,\"rb\")) for f in sys.argv[1:]]))'";
  for (const auto& f : files) cmd += " '" + f.string() + "'";
  auto r = run_command(cmd + " 2>&1");
  EXPECT_EQ(r.status, 0) << r.out;
  return nlohmann::json::parse(r.out, nullptr, false);
}

TEST(TomlOracle, PythonTomllibReadsFloatsAsWeMeantThem) {
  const double values[] = {0.1,  1e300, -1e300, 5e-324, 1.7976931348623157e308, 2.5e-5, 123456789.0,
                           1e22, -0.0,  0.0,    0.3,    static_cast<double>(0.1f)};
  std::string doc = "v = [";
  for (double d : values) doc += toml_float(d) + ", ";
  doc += "]\n";
  TempDir dir;
  spit(dir / "f.toml", doc);
  auto parsed = python_toml_to_json({dir / "f.toml"})[0];
  ASSERT_EQ(parsed["v"].size(), std::size(values));
  for (size_t i = 0; i < std::size(values); ++i) {
    EXPECT_EQ(parsed["v"][i].get<double>(), values[i]) << toml_float(values[i]);
  }
}

TEST(TomlOracle, PythonTomllibAgreesWithOurJsonFormForTrickyValues) {
  const std::string tricky[] = {
      "",
      "'",
      "''",
      "'lead",
      "'''",
      "a'''b\\",
      "\\",
      "C:\\Program Files\\Corvane\\",
      "C:\\it's here",
      "end quote\\'",
      "\"\"\"",
      "q\"uo\"te",
      "tab\tand\\back",
      "ctl\x01\x1f\x7f",
      "cr\r\nlf",
      "\nstarts with line feed",
      "multi\nline\nwith \\ backslash",
      "multi\nline \"quoted\" \"\"\" end\"",
      "Grüße 日本 🎉",
      "trailing space ",
  };
  std::vector<Config> configs;
  for (const auto& s : tricky) {
    Config c;
    c.device.name = s;
    c.general.language = s;
    c.network.manual_hosts = {s};
    c.network.advertise_addresses = {s, "x", s};
    c.hotkeys = {{s, s}, {"k", s}};
    c.files.target_dir = s;
    c.layout.placement = {{s, 1, -1, 1}};
    configs.push_back(c);
  }
  Config big;
  big.network.port = 65535;
  big.input.switch_delay_ms = std::numeric_limits<std::uint32_t>::max();
  big.input.corner_margin_px = std::numeric_limits<std::int32_t>::min();
  big.focus.target_monitor = std::numeric_limits<std::int32_t>::max();
  big.layout.revision = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  big.layout.placement = {{"a", std::numeric_limits<std::uint32_t>::max(), std::numeric_limits<std::int32_t>::min(),
                           std::numeric_limits<std::int32_t>::max()}};
  const float volumes[] = {0.1f, 0.7f, -2.5f, 3.4028235e38f, 1e30f, 1e-30f, 1e-45f, 0.0f, 123456.0f};
  for (float v : volumes) {
    big.audio.laptop_to_pc.volume = v;
    configs.push_back(big);
  }

  TempDir dir;
  std::vector<std::filesystem::path> files;
  std::vector<std::string> texts;
  for (size_t i = 0; i < configs.size(); ++i) {
    auto text = serialize_config_toml(configs[i]);
    ASSERT_TRUE(text);
    files.push_back(dir / ("c" + std::to_string(i) + ".toml"));
    spit(files.back(), *text);
    texts.push_back(*text);
  }
  const auto theirs = python_toml_to_json(files);
  ASSERT_EQ(theirs.size(), configs.size());
  for (size_t i = 0; i < configs.size(); ++i) {
    EXPECT_EQ(theirs[i], config_to_json(configs[i])) << texts[i];
    auto ours = read_text(texts[i]);
    ASSERT_TRUE(ours) << ours.error().display();
    EXPECT_EQ(*ours, configs[i]) << texts[i];
  }
}

}  // namespace
}  // namespace cv::config
