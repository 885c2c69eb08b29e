// A small program for the cross-process mDNS tests: it announces this "device" and browses for
// others with the discovery API, and prints what happens as one line per fact on stdout.
//
//   mdns_probe --id UUID [--name TEXT] [--port N] [--ver TEXT] [--public] [--vpn TEXT]
//              [--addr IP]... [--no-announce] [--no-browse] [--seconds N]
//
// Lines written (text values percent-escaped: bytes outside '!'..'~' and '%' become %XX):
//   ready
//   registered <full service name>
//   found id=<uuid> name=<esc> ver=<esc> proto=<n> port=<n> public=<0|1> vpn=<-|=esc> addrs=<a,b,...>
//   lost id=<uuid>
//   error <text>
//   stopped
// Commands read from stdin, one a line; each but "quit" registers the announcement again:
//   name <text> | public on | public off | vpn <text> | novpn | addr <ip,ip,...> | noaddr | announce | quit
// End of input counts as "quit". --seconds bounds the whole run (default 60).
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/discovery.hpp"

using namespace cv::net;

namespace {

std::mutex out_mu;

void line(const std::string& text) {
  std::lock_guard lk(out_mu);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

std::string esc(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (c > ' ' && c < 0x7f && c != '%') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::string describe(const DiscoveredPeer& p) {
  std::string addrs;
  for (const auto& a : p.addresses) {
    if (!addrs.empty()) addrs += ',';
    addrs += a.to_string();
  }
  return "found id=" + to_string(p.id) + " name=" + esc(p.name) + " ver=" + esc(p.version) +
         " proto=" + std::to_string(p.protocol) + " port=" + std::to_string(p.port) +
         " public=" + (p.public_network ? "1" : "0") + " vpn=" + (p.vpn ? "=" + esc(*p.vpn) : std::string("-")) +
         " addrs=" + (addrs.empty() ? "-" : addrs);
}

int usage(const std::string& why) {
  std::fprintf(stderr, "mdns_probe: %s\n", why.c_str());
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<Uuid> id;
  std::string name = "probe";
  std::string version = "0.0.0-probe";
  unsigned long port = 47820;
  unsigned long seconds = 60;
  bool announce = true, browse = true;
  bool public_network = false;
  std::optional<std::string> vpn;
  std::vector<std::string> addr_texts;

  std::vector<std::string> args(argv + 1, argv + argc);
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    auto value = [&]() -> std::optional<std::string> {
      if (i + 1 >= args.size()) return std::nullopt;
      return args[++i];
    };
    if (a == "--public") {
      public_network = true;
    } else if (a == "--no-announce") {
      announce = false;
    } else if (a == "--no-browse") {
      browse = false;
    } else if (a == "--id" || a == "--name" || a == "--port" || a == "--ver" || a == "--vpn" || a == "--addr" ||
               a == "--seconds") {
      auto v = value();
      if (!v) return usage(a + " needs a value");
      try {
        if (a == "--id") {
          auto parsed = parse_uuid(*v);
          if (!parsed) return usage("bad --id: " + parsed.error());
          id = *parsed;
        } else if (a == "--name") {
          name = *v;
        } else if (a == "--port") {
          port = std::stoul(*v);
          if (port > 65535) return usage("bad --port");
        } else if (a == "--ver") {
          version = *v;
        } else if (a == "--vpn") {
          vpn = *v;
        } else if (a == "--addr") {
          addr_texts.push_back(*v);
        } else {
          seconds = std::stoul(*v);
        }
      } catch (const std::exception&) {
        return usage("bad number for " + a);
      }
    } else {
      return usage("unknown argument " + a);
    }
  }
  if (!id) return usage("--id is required");
  // A hard bound on the run, whatever happens to the test that started it.
  ::alarm(static_cast<unsigned>(seconds));

  auto started = start_mdns_daemon(*id);
  if (!started) {
    line("error " + started.error().display());
    return 1;
  }
  Discovery d = std::move(*started);
  d.public_network = public_network;
  d.vpn = vpn;

  auto reg = [&]() -> bool {
    auto r = register_mdns_service(d, name, static_cast<std::uint16_t>(port), version, parse_ip_list(addr_texts));
    if (!r) {
      line("error " + r.error().display());
      return false;
    }
    line("registered " + *d.registered);
    return true;
  };
  if (announce && !reg()) return 1;
  if (browse) {
    auto b = start_discovery_browser(d, [](DiscoveryEvent ev) {
      if (ev.kind == DiscoveryEvent::Kind::Found) {
        line(describe(ev.peer));
      } else {
        line("lost id=" + to_string(ev.id));
      }
      return true;
    });
    if (!b) {
      line("error " + b.error().display());
      return 1;
    }
  }
  line("ready");

  std::string cmd;
  while (std::getline(std::cin, cmd)) {
    if (cmd == "quit") break;
    const auto sp = cmd.find(' ');
    const std::string verb = cmd.substr(0, sp);
    const std::string arg = sp == std::string::npos ? "" : cmd.substr(sp + 1);
    if (verb == "name") {
      name = arg;
    } else if (cmd == "public on") {
      d.public_network = true;
    } else if (cmd == "public off") {
      d.public_network = false;
    } else if (verb == "vpn") {
      d.vpn = arg;
    } else if (cmd == "novpn") {
      d.vpn.reset();
    } else if (verb == "addr") {
      addr_texts.clear();
      for (std::size_t start = 0; start <= arg.size();) {
        auto comma = arg.find(',', start);
        if (comma == std::string::npos) comma = arg.size();
        addr_texts.push_back(arg.substr(start, comma - start));
        start = comma + 1;
      }
    } else if (cmd == "noaddr") {
      addr_texts.clear();
    } else if (cmd != "announce") {
      line("error unknown command " + esc(cmd));
      continue;
    }
    reg();
  }
  stop_discovery(d);
  // Dropping the handle joins the daemon's thread once it has sent the goodbye records.
  d = Discovery{};
  line("stopped");
  return 0;
}
