#include "platform-windows/system_services.hpp"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>
#include <netlistmgr.h>
#include <objbase.h>

#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "base/log.hpp"
#include "platform-windows/win.hpp"

namespace cv::platform::win {

namespace {

constexpr std::string_view kTarget = "corvane_agent::secure";

PlatformError hresult_error(std::string_view call, HRESULT hr) {
  return PlatformError::os(static_cast<std::int64_t>(hr), fmt::format("{}: {}", call, system_message(hr)));
}

// A multithreaded COM apartment for the length of one operation.
class ComApartment {
public:
  ComApartment() : hr_(::CoInitializeEx(nullptr, COINIT_MULTITHREADED)) {}
  ~ComApartment() {
    if (SUCCEEDED(hr_)) ::CoUninitialize();
  }

private:
  HRESULT hr_;
};

template <class T>
struct ComPtr {
  T* p = nullptr;
  ComPtr() = default;
  ComPtr(ComPtr&& o) noexcept : p(std::exchange(o.p, nullptr)) {}
  ComPtr& operator=(ComPtr&&) = delete;
  ComPtr(const ComPtr&) = delete;
  ~ComPtr() {
    if (p) p->Release();
  }
  T** out() { return &p; }
  T* operator->() const { return p; }
};

std::uint8_t stored_category(NLM_NETWORK_CATEGORY cat) {
  const int c = static_cast<int>(cat);
  return c < 0 || c > 3 ? 3 : static_cast<std::uint8_t>(c);
}

// The connected networks and the manager that made them. The networks go first (members end
// in reverse order): wine's network objects live in the manager's own list, and a network
// released after its manager writes into freed memory.
struct ConnectedNetworks {
  ComPtr<INetworkListManager> nlm;
  std::vector<ComPtr<INetwork>> list;
};

// The connected networks, one at a time, in a COM apartment the caller has entered.
std::expected<ConnectedNetworks, PlatformError> connected_networks() {
  ConnectedNetworks out;
  HRESULT hr = ::CoCreateInstance(CLSID_NetworkListManager, nullptr, CLSCTX_ALL, IID_INetworkListManager,
                                  reinterpret_cast<void**>(out.nlm.out()));
  if (FAILED(hr)) return std::unexpected(hresult_error("CoCreateInstance", hr));
  ComPtr<IEnumNetworks> networks;
  hr = out.nlm->GetNetworks(NLM_ENUM_NETWORK_CONNECTED, networks.out());
  if (FAILED(hr)) return std::unexpected(hresult_error("GetNetworks", hr));
  for (;;) {
    ComPtr<INetwork> net;
    ULONG got = 0;
    hr = networks->Next(1, net.out(), &got);
    if (FAILED(hr)) return std::unexpected(hresult_error("IEnumNetworks::Next", hr));
    if (hr != S_OK || got == 0 || !net.p) break;
    out.list.push_back(std::move(net));
  }
  return out;
}

NetworkRecord network_info(INetwork& net) {
  NetworkRecord rec;
  BSTR name = nullptr;
  if (SUCCEEDED(net.GetName(&name)) && name) rec.name = from_wide(name);
  if (name) ::SysFreeString(name);
  NLM_NETWORK_CATEGORY cat{};
  if (SUCCEEDED(net.GetCategory(&cat))) rec.category = stored_category(cat);
  return rec;
}

}  // namespace

std::expected<std::vector<NetworkRecord>, PlatformError> network_categories() {
  ComApartment com;
  auto networks = connected_networks();
  if (!networks) return std::unexpected(std::move(networks.error()));
  std::vector<NetworkRecord> out;
  for (auto& net : networks->list) out.push_back(network_info(*net.p));
  return out;
}

std::expected<std::vector<std::string>, PlatformError> set_network_private_local() {
  ComApartment com;
  auto networks = connected_networks();
  if (!networks) return std::unexpected(std::move(networks.error()));
  std::vector<std::string> changed;
  for (auto& net : networks->list) {
    const NetworkRecord rec = network_info(*net.p);
    if (rec.category != 0) continue;
    const HRESULT hr = net->SetCategory(NLM_NETWORK_CATEGORY_PRIVATE);
    if (FAILED(hr)) return std::unexpected(hresult_error("INetwork::SetCategory", hr));
    changed.push_back(rec.name);
  }
  return changed;
}

std::optional<std::vector<std::string>> WinSystemServices::public_networks() {
  auto records = network_categories();
  if (!records) {
    CV_LOG_DEBUG(kTarget, fmt::format("network category check failed: {}", records.error().display()));
    return std::nullopt;
  }
  std::vector<std::string> names;
  for (const auto& r : *records)
    if (r.category == 0) names.push_back(r.name);
  return names;
}

std::vector<AdapterRecord> adapter_addresses() {
  ULONG size = 16 * 1024;
  std::vector<std::uint8_t> buf;
  const ULONG flags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
  for (int attempt = 0; attempt < 3; ++attempt) {
    buf.assign(size, 0);
    const ULONG rc = ::GetAdaptersAddresses(AF_INET, flags, nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()), &size);
    if (rc == ERROR_BUFFER_OVERFLOW) continue;
    if (rc != NO_ERROR) return {};
    std::vector<AdapterRecord> out;
    for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()); a; a = a->Next) {
      AdapterRecord rec;
      if (a->FriendlyName) rec.name = from_wide(a->FriendlyName);
      rec.index = a->IfIndex;
      for (auto* u = a->FirstUnicastAddress; u; u = u->Next) {
        if (!u->Address.lpSockaddr || u->Address.lpSockaddr->sa_family != AF_INET) continue;
        const auto* sin = reinterpret_cast<const sockaddr_in*>(u->Address.lpSockaddr);
        InterfaceAddress ia;
        ia.interface_name = rec.name;
        ia.address = asio::ip::address_v4(ntohl(sin->sin_addr.s_addr));
        ia.prefix_len = u->OnLinkPrefixLength;
        rec.addresses.push_back(ia);
      }
      out.push_back(std::move(rec));
    }
    return out;
  }
  return {};
}

std::optional<std::string> WinSystemServices::route_interface(const asio::ip::address& addr) {
  if (!addr.is_v4()) return std::nullopt;
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  const auto bytes = addr.to_v4().to_bytes();
  std::memcpy(&sin.sin_addr, bytes.data(), 4);
  DWORD best = 0;
  if (::GetBestInterfaceEx(reinterpret_cast<sockaddr*>(&sin), &best) != NO_ERROR) return std::nullopt;
  const auto adapters = adapter_addresses();
  std::string best_name;
  bool found = false;
  std::vector<InterfaceAddress> all;
  for (const auto& a : adapters) {
    if (a.index == best) {
      best_name = a.name;
      found = true;
    }
    all.insert(all.end(), a.addresses.begin(), a.addresses.end());
  }
  if (!found) return std::nullopt;
  return captured_route(addr.to_v4(), best_name, all);
}

// The command line for showing `folder`: the program by its full path and the folder as one
// argument, quoted so that spaces stay inside it (a trailing backslash is doubled before the
// closing quote, as the usual Windows rules want).
static std::wstring explorer_command_line(const std::wstring& exe, const std::wstring& folder) {
  std::wstring arg = folder;
  std::size_t slashes = 0;
  for (auto it = arg.rbegin(); it != arg.rend() && *it == L'\\'; ++it) ++slashes;
  arg.append(slashes, L'\\');
  return L"\"" + exe + L"\" \"" + arg + L"\"";
}

std::expected<void, PlatformError> WinSystemServices::open_in_explorer(const std::string& path) {
  wchar_t windir[MAX_PATH] = {};
  const DWORD n = ::GetEnvironmentVariableW(L"WINDIR", windir, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return std::unexpected(last_os_error("GetEnvironmentVariableW"));
  const std::wstring exe = std::wstring(windir) + L"\\explorer.exe";
  std::wstring cmd = explorer_command_line(exe, to_wide(path));
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!::CreateProcessW(exe.c_str(), cmd.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi))
    return std::unexpected(last_os_error("CreateProcessW"));
  ::CloseHandle(pi.hThread);
  ::CloseHandle(pi.hProcess);
  return {};
}

}  // namespace cv::platform::win
