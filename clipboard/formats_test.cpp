// The conversions between mime bytes and Windows clipboard formats, with python's html.parser
// and pathlib as independent judges where they apply.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "base/command_for_test.hpp"
#include "base/temp_dir_for_test.hpp"
#include "clipboard/formats.hpp"

// The oracles (python3, pngcheck) are programs of the build machine: the Windows build's run
// of these tests has none to start, and the portable code they judge is the native build's.
#ifdef _WIN32
#define NEEDS_BUILD_MACHINE_TOOLS() GTEST_SKIP() << "needs the build machine's python3 and pngcheck"
#else
#define NEEDS_BUILD_MACHINE_TOOLS() (void)0
#endif

namespace cv::clipboard {
namespace {

Bytes b(std::string_view s) { return Bytes(s.begin(), s.end()); }
std::string s(const Bytes& v) { return std::string(v.begin(), v.end()); }

// Runs a python snippet with `input` as its standard input file; its standard output.
std::string python(const std::string& code, const Bytes& input) {
  test::TempDir dir;
  const auto in = dir.path() / "in", prog = dir.path() / "p.py";
  std::ofstream(in, std::ios::binary).write(reinterpret_cast<const char*>(input.data()), static_cast<std::streamsize>(input.size()));
  std::ofstream(prog) << code;
  return test::output_of("python3 " + prog.string() + " < " + in.string());
}

struct HtmlCase {
  std::string name, input;
  std::string end_html, start_frag, end_frag;  // 10-digit header values
  std::string doc;                              // the document after the header
};

TEST(CfHtml, BuildsTheHeaderAndMarkers) {
  const std::vector<HtmlCase> cases = {
      {"empty", "", "0000000173", "0000000139", "0000000139",
       "<html><body>\r\n<!--StartFragment--><!--EndFragment-->\r\n</body></html>"},
      {"no body tag", "<b>x</b>", "0000000181", "0000000139", "0000000147",
       "<html><body>\r\n<!--StartFragment--><b>x</b><!--EndFragment-->\r\n</body></html>"},
      {"upper case with attribute", "<HTML><BODY class=\"a\">hi</BODY></HTML>", "0000000181", "0000000147", "0000000149",
       "<HTML><BODY class=\"a\"><!--StartFragment-->hi<!--EndFragment--></BODY></HTML>"},
      {"no closing body", "<body>tail", "0000000153", "0000000131", "0000000135",
       "<body><!--StartFragment-->tail<!--EndFragment-->"},
      {"markers already there", "<p><!--StartFragment-->a<!--EndFragment--></p>", "0000000151", "0000000128", "0000000129",
       "<p><!--StartFragment-->a<!--EndFragment--></p>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto out = build_cf_html(b(c.input));
    const std::string header = "Version:0.9\r\nStartHTML:0000000105\r\nEndHTML:" + c.end_html + "\r\nStartFragment:" + c.start_frag +
                               "\r\nEndFragment:" + c.end_frag + "\r\n";
    EXPECT_EQ(s(out), header + c.doc + std::string(1, '\0'));
    EXPECT_EQ(header.size(), 105u);
  }
  EXPECT_EQ(build_cf_html({}).size(), 174u);
}

TEST(CfHtml, AnIndependentParserFindsTheFragmentWhereTheOffsetsSay) {
  NEEDS_BUILD_MACHINE_TOOLS();
  const std::string doc = "<html><body><p>Grüße &amp; <b>bold</b></p></body></html>";
  const auto block = build_cf_html(b(doc));
  // The offsets, applied by python, give the fragment; html.parser sees the same tags as in ours.
  const std::string code = R"(import sys, html.parser
d = sys.stdin.buffer.read().rstrip(b'\0')
h = dict(l.split(':', 1) for l in d[:105].decode().split('\r\n') if l)
frag = d[int(h['StartFragment']):int(h['EndFragment'])].decode()
tags = []
class P(html.parser.HTMLParser):
    def handle_starttag(self, t, a): tags.append(t)
P().feed(d[int(h['StartHTML']):int(h['EndHTML'])].decode())
print(frag)
print(','.join(tags))
)";
  EXPECT_EQ(python(code, block), "<p>Grüße &amp; <b>bold</b></p>\nhtml,body,p,b\n");
}

TEST(CfHtml, ReadsWhatTheHeaderMakesUsable) {
  struct Case {
    std::string name, data;
    std::optional<std::string> want;
  };
  const std::vector<Case> cases = {
      {"fragment only", "Version:0.9\r\nStartFragment:50\r\nEndFragment:55\r\n<p>hello</p>", "hello"},
      {"StartHTML -1 without fragment", "StartHTML:-1\r\n<p>x</p>", std::nullopt},
      {"no header at all", "<p>x</p>", std::nullopt},
      {"markers inserted", "StartHTML:60\r\nEndHTML:72\r\nStartFragment:63\r\nEndFragment:68\r\n<p>hello</p>",
       "<p><!--StartFragment-->hello<!--EndFragment--></p>"},
      {"EndHTML past the end means the end", "StartHTML:27\r\nEndHTML:999\r\nabc", "abc"},
      {"a value that is no number", "StartHTML:1x\r\nStartFragment:0\r\nEndFragment:3\r\n", "Sta"},
      {"a key that is not UTF-8", "Start\xffHTML:0\r\nStartFragment:0\r\nEndFragment:1\r\n", std::nullopt},
      {"fragment cutting a character leaves the document", "StartHTML:60\r\nEndHTML:64\r\nStartFragment:61\r\nEndFragment:64\r\n\xc3\xbc" "ab",
       "\xc3\xbc" "ab"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read_cf_html(b(c.data)), c.want);
  }
}

TEST(CfHtml, ARoundTripKeepsTheDocument) {
  const std::string doc = "<html><body>x<i>y</i></body></html>";
  const auto first = build_cf_html(b(doc));
  const auto read = read_cf_html(first);
  ASSERT_TRUE(read);
  // The other machine renders what was read: the document with its markers stays as it is.
  EXPECT_EQ(read_cf_html(build_cf_html(b(*read))), read);
}

TEST(ClipboardText, RendersAndReadsUtf16) {
  EXPECT_EQ(render_clipboard_format(NativeFormat::Text, b("a\nb")), (Bytes{'a', 0, '\n', 0, 'b', 0, 0, 0}));
  EXPECT_EQ(text_to_unicode_bytes("\xf0\x9f\x98\x80"), (Bytes{0x3d, 0xd8, 0x00, 0xde, 0, 0}));
  EXPECT_EQ(render_clipboard_format(NativeFormat::Text, b("\xff")), (Bytes{0xfd, 0xff, 0, 0}));
  EXPECT_EQ(unicode_bytes_to_text(Bytes{'a', 0, 0, 0, 'b', 0}), "a");
  EXPECT_EQ(unicode_bytes_to_text(Bytes{'a', 0, 'b'}), "a");
  EXPECT_EQ(unicode_bytes_to_text(Bytes{0x00, 0xd8, 'x', 0}), "\xef\xbf\xbdx");
  EXPECT_EQ(unicode_bytes_to_text(text_to_unicode_bytes("Grüße\r\n")), "Grüße\r\n");
}

TEST(ClipboardRtf, OneNulEndsTheRendering) {
  EXPECT_EQ(render_clipboard_format(NativeFormat::Rtf, b(std::string("{\\rtf1 x}\0\0\0", 12))), b(std::string("{\\rtf1 x}\0", 10)));
  EXPECT_EQ(render_clipboard_format(NativeFormat::Rtf, {}), (Bytes{0}));
  EXPECT_EQ(render_clipboard_format(NativeFormat::Png, b("\x89PNG")), b("\x89PNG"));
  for (auto f : {NativeFormat::Dib, NativeFormat::HDrop}) {
    auto r = render_clipboard_format(f, b("x"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "format cannot be rendered");
  }
}

Bytes drop_files(const std::vector<std::string>& names, bool wide, std::uint32_t p_files = 20) {
  Bytes out;
  if (wide) {
    out = build_drop_files(names);
  } else {
    out.assign(20, 0);
    for (const auto& n : names) {
      out.insert(out.end(), n.begin(), n.end());
      out.push_back(0);
    }
    out.push_back(0);
  }
  out[0] = static_cast<std::uint8_t>(p_files);
  return out;
}

TEST(DropFiles, ParsesWideAndNarrowLists) {
  EXPECT_EQ(parse_drop_files(drop_files({"C:\\a.txt", "D:\\ü"}, true)), (std::vector<std::string>{"C:\\a.txt", "D:\\ü"}));
  EXPECT_EQ(parse_drop_files(drop_files({"C:\\a.txt"}, false)), (std::vector<std::string>{"C:\\a.txt"}));
  EXPECT_EQ(build_drop_files({"C:/Users/a/x.txt"}), drop_files({"C:\\Users\\a\\x.txt"}, true));
  EXPECT_TRUE(parse_drop_files(Bytes(19, 0)).empty());
  EXPECT_TRUE(parse_drop_files(drop_files({"x"}, true, 200)).empty());
  auto unterminated = build_drop_files({"abc"});
  unterminated.resize(unterminated.size() - 4);
  EXPECT_EQ(parse_drop_files(unterminated), (std::vector<std::string>{"abc"}));
}

TEST(DropFiles, FileUrisAgreeWithPathlib) {
  NEEDS_BUILD_MACHINE_TOOLS();
  const std::vector<std::string> paths = {"C:\\A B\\ü.txt", "\\\\server\\share\\a.txt", "D:\\x~y_z-1.2\\100%#?.bin"};
  const auto uris = file_list_to_uris(build_drop_files(paths));
  EXPECT_EQ(uris.substr(0, 29), "file:///C:/A%20B/%C3%BC.txt\r\n");
  Bytes list;
  for (const auto& p : paths) list.insert(list.end(), p.begin(), p.end()), list.push_back('\n');
  const std::string code =
      "import sys, pathlib\nfor l in sys.stdin.read().splitlines():\n    sys.stdout.write(pathlib.PureWindowsPath(l).as_uri() + '\\r\\n')\n";
  EXPECT_EQ(uris, python(code, list));
  EXPECT_EQ(file_list_to_uris(Bytes(19, 0)), "");
}

TEST(RelativePaths, OnlySafeRelativeNamesPass) {
  struct Case {
    std::string in;
    std::expected<std::string, std::string> want;
  };
  const std::string u259(259, 'a'), u260(260, 'a');
  const std::vector<Case> cases = {
      {"docs/a.txt", "docs\\a.txt"},
      {"docs/", "docs"},
      {"docs\\", std::unexpected("unsafe path component in docs\\")},
      {"a//b", std::unexpected("unsafe path component in a//b")},
      {"/etc", std::unexpected("absolute path rejected: /etc")},
      {"\\x", std::unexpected("absolute path rejected: \\x")},
      {"a/./b", std::unexpected("unsafe path component in a/./b")},
      {"a/../b", std::unexpected("unsafe path component in a/../b")},
      {"..", std::unexpected("unsafe path component in ..")},
      {"c:x", std::unexpected("unsafe path component in c:x")},
      {std::string("a\0b", 3), std::unexpected("unsafe path component in " + std::string("a\0b", 3))},
      {"a/b\x1b[2J", std::unexpected("unsafe path component in a/b\x1b[2J")},
      {"a\tb", std::unexpected("unsafe path component in a\tb")},
      {"/", std::unexpected("empty file name")},
      {"", std::unexpected("empty file name")},
      {u259, u259},
      {u260, std::unexpected("path too long for a file descriptor: " + u260)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(check_relative_path(c.in), c.want);
  }
}

TEST(VirtualFiles, EntriesAndTheirDescriptor) {
  const std::vector<FileEntryView> files = {
      {"docs", 99, 0, true}, {"docs/a.txt", 0x100000002, -11'644'473'600'001, false}, {"b", 5, 1000, false}};
  auto e = virtual_file_entries(files);
  ASSERT_TRUE(e);
  EXPECT_EQ(*e, (std::vector<VirtualFileEntry>{{"docs", 0, 116444736000000000, true},
                                               {"a.txt", 0x100000002, 0, false},
                                               {"b", 5, 116444736010000000, false}}));
  EXPECT_EQ(filetime_from_unix_ms(INT64_MAX), UINT64_MAX);
  auto d = file_group_descriptor(files);
  ASSERT_TRUE(d);
  ASSERT_EQ(d->size(), 4u + 3 * 592);
  auto u32 = [&](std::size_t at) { return (*d)[at] | ((*d)[at + 1] << 8) | ((*d)[at + 2] << 16) | (std::uint32_t((*d)[at + 3]) << 24); };
  EXPECT_EQ(u32(0), 3u);
  EXPECT_EQ(u32(4), 0x4024u);
  EXPECT_EQ(u32(4 + 36), 0x10u);
  EXPECT_EQ(u32(4 + 592), 0x4064u);
  EXPECT_EQ(u32(4 + 592 + 64), 1u);
  EXPECT_EQ(u32(4 + 592 + 68), 2u);
  EXPECT_EQ((*d)[4 + 592 + 72 + 8], '\\');
  EXPECT_FALSE(virtual_file_entries({{"../x", 1, 0, false}}));
  EXPECT_FALSE(file_group_descriptor({{"/x", 1, 0, false}}));
}

}  // namespace
}  // namespace cv::clipboard
