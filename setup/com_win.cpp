// The Task Scheduler, Windows Firewall and Network List Manager through COM.
#include "setup/com_win.hpp"

#include <netfw.h>
#include <netlistmgr.h>
#include <taskschd.h>

#include <cstdio>

#include "setup/objects.hpp"
#include "setup/system_win.hpp"
#include "setup/text.hpp"
#include "setup/version.hpp"

namespace cv::setup {

std::wstring to_wide(const std::string& s) {
  const std::u16string u = utf8_to_utf16(s);
  return std::wstring(u.begin(), u.end());
}

std::string from_wide(const wchar_t* s, std::size_t n) {
  return utf16_units_to_utf8(std::u16string_view(reinterpret_cast<const char16_t*>(s), n));
}

std::string hresult_text(HRESULT hr) {
  const auto code = static_cast<std::uint32_t>(hr);
  if ((code & 0xFFFF0000u) == 0x80070000u) return win_error_text(code & 0xFFFFu);
  wchar_t* msg = nullptr;
  const DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                 nullptr, code, 0, reinterpret_cast<wchar_t*>(&msg), 0, nullptr);
  std::string text = n ? trim(from_wide(msg, n)) : std::string("unknown error");
  if (msg) LocalFree(msg);
  char hex[32];
  std::snprintf(hex, sizeof hex, " (0x%08x)", static_cast<unsigned>(code));
  return text + hex;
}

namespace {

// The root folder of the Task Scheduler, connected as the current user on this machine.
Result<ITaskFolder*> connect_task_service() {
  ComRef<ITaskService> service;
  HRESULT hr = CoCreateInstance(__uuidof(TaskScheduler), nullptr, CLSCTX_INPROC_SERVER, __uuidof(ITaskService),
                                service.out_void());
  if (FAILED(hr) || !service) return hr_error("CoCreateInstance(TaskScheduler)", FAILED(hr) ? hr : E_POINTER);
  const VARIANT none = empty_variant();
  hr = service->Connect(none, none, none, none);
  if (FAILED(hr)) return hr_error("ITaskService::Connect", hr);
  ITaskFolder* root = nullptr;
  Bstr slash(std::wstring(L"\\"));
  hr = service->GetFolder(slash.get(), &root);
  if (FAILED(hr) || !root) return hr_error("ITaskService::GetFolder(\\)", FAILED(hr) ? hr : E_POINTER);
  return root;
}

const Bstr& task_name() {
  static const Bstr name{std::string(kTaskName)};
  return name;
}

// The Windows Firewall's policy object.
Result<INetFwPolicy2*> firewall_policy() {
  INetFwPolicy2* policy = nullptr;
  const HRESULT hr = CoCreateInstance(__uuidof(NetFwPolicy2), nullptr, CLSCTX_INPROC_SERVER, __uuidof(INetFwPolicy2),
                                      reinterpret_cast<void**>(&policy));
  if (FAILED(hr) || !policy) return hr_error("CoCreateInstance(NetFwPolicy2)", FAILED(hr) ? hr : E_POINTER);
  return policy;
}

Result<INetFwRules*> firewall_rules(INetFwPolicy2* policy) {
  INetFwRules* rules = nullptr;
  const HRESULT hr = policy->get_Rules(&rules);
  if (FAILED(hr) || !rules) return hr_error("INetFwPolicy2::Rules", FAILED(hr) ? hr : E_POINTER);
  return rules;
}

}  // namespace

Status WinSetupSystem::register_task_com(const std::string& xml) {
  ComRef<ITaskFolder> root;
  auto folder = connect_task_service();
  if (!folder) return std::unexpected(folder.error());
  *root.out() = *folder;
  Bstr text(xml);
  const VARIANT none = empty_variant();
  ComRef<IRegisteredTask> task;
  // Create or update; the document's principal decides how the task runs.
  const HRESULT hr = root->RegisterTask(task_name().get(), text.get(), TASK_CREATE_OR_UPDATE, none, none,
                                        TASK_LOGON_NONE, none, task.out());
  if (FAILED(hr)) return hr_error("ITaskFolder::RegisterTask", hr);
  return {};
}

Status WinSetupSystem::start_task() {
  ComRef<ITaskFolder> root;
  auto folder = connect_task_service();
  if (!folder) return std::unexpected(folder.error());
  *root.out() = *folder;
  ComRef<IRegisteredTask> task;
  HRESULT hr = root->GetTask(task_name().get(), task.out());
  if (FAILED(hr) || !task) return hr_error("task not found", FAILED(hr) ? hr : E_POINTER);
  ComRef<IRunningTask> running;
  hr = task->Run(empty_variant(), running.out());
  if (FAILED(hr)) return hr_error("IRegisteredTask::Run", hr);
  return {};
}

Status WinSetupSystem::delete_task() {
  ComRef<ITaskFolder> root;
  auto folder = connect_task_service();
  if (!folder) return std::unexpected(folder.error());
  *root.out() = *folder;
  const HRESULT hr = root->DeleteTask(task_name().get(), 0);
  // No such task: deleted already.
  if (FAILED(hr) && static_cast<std::uint32_t>(hr) != 0x80070002u) return hr_error("ITaskFolder::DeleteTask", hr);
  return {};
}

Result<std::optional<bool>> WinSetupSystem::task_exists() {
  ComRef<ITaskFolder> root;
  auto folder = connect_task_service();
  if (!folder) return std::unexpected(folder.error());
  *root.out() = *folder;
  ComRef<IRegisteredTask> task;
  const HRESULT hr = root->GetTask(task_name().get(), task.out());
  if (SUCCEEDED(hr) && task) return std::optional<bool>(true);
  // A task of an elevated principal is hidden from a user who is not: the answer is unknown.
  if (hr == E_ACCESSDENIED) return std::optional<bool>();
  return std::optional<bool>(false);
}

// The rule object is asked for as INetFwRule: every property set here lives there, and not
// every firewall implementation answers for the newer INetFwRule3.
Status WinSetupSystem::firewall_com_create(const std::string& program, bool include_domain) {
  ComRef<INetFwPolicy2> policy;
  ComRef<INetFwRules> rules;
  auto p = firewall_policy();
  if (!p) return std::unexpected(p.error());
  *policy.out() = *p;
  auto r = firewall_rules(policy.get());
  if (!r) return std::unexpected(r.error());
  *rules.out() = *r;
  const Bstr name{std::string(kRuleName)};
  (void)rules->Remove(name.get());
  ComRef<INetFwRule> rule;
  HRESULT hr = CoCreateInstance(__uuidof(NetFwRule), nullptr, CLSCTX_INPROC_SERVER, __uuidof(INetFwRule), rule.out_void());
  if (FAILED(hr) || !rule) return hr_error("CoCreateInstance(NetFwRule)", FAILED(hr) ? hr : E_POINTER);
  const Bstr description{std::string("Corvane: peer protocol (QUIC) and mDNS discovery on the local network.")};
  const Bstr grouping{std::string("Corvane")};
  const Bstr application{program};
  const Bstr ports{std::string("47820,5353")};
  const Bstr remote{std::string("LocalSubnet")};
  const long profiles = include_domain ? (NET_FW_PROFILE2_DOMAIN | NET_FW_PROFILE2_PRIVATE) : NET_FW_PROFILE2_PRIVATE;
  const std::pair<const char*, HRESULT> steps[] = {
      {"INetFwRule::put_Name", rule->put_Name(name.get())},
      {"INetFwRule::put_Description", rule->put_Description(description.get())},
      {"INetFwRule::put_Grouping", rule->put_Grouping(grouping.get())},
      {"INetFwRule::put_ApplicationName", rule->put_ApplicationName(application.get())},
      {"INetFwRule::put_Protocol", rule->put_Protocol(NET_FW_IP_PROTOCOL_UDP)},
      {"INetFwRule::put_LocalPorts", rule->put_LocalPorts(ports.get())},
      {"INetFwRule::put_RemoteAddresses", rule->put_RemoteAddresses(remote.get())},
      {"INetFwRule::put_Direction", rule->put_Direction(NET_FW_RULE_DIR_IN)},
      {"INetFwRule::put_Action", rule->put_Action(NET_FW_ACTION_ALLOW)},
      {"INetFwRule::put_Profiles", rule->put_Profiles(profiles)},
      {"INetFwRule::put_Enabled", rule->put_Enabled(VARIANT_TRUE)},
  };
  for (const auto& [what, result] : steps)
    if (FAILED(result)) return hr_error(what, result);
  hr = rules->Add(rule.get());
  if (FAILED(hr)) return hr_error("INetFwRules::Add", hr);
  return {};
}

Status WinSetupSystem::firewall_com_remove() {
  ComRef<INetFwPolicy2> policy;
  ComRef<INetFwRules> rules;
  auto p = firewall_policy();
  if (!p) return std::unexpected(p.error());
  *policy.out() = *p;
  auto r = firewall_rules(policy.get());
  if (!r) return std::unexpected(r.error());
  *rules.out() = *r;
  const Bstr name{std::string(kRuleName)};
  const HRESULT hr = rules->Remove(name.get());
  if (FAILED(hr)) return hr_error("INetFwRules::Remove", hr);
  return {};
}

Result<bool> WinSetupSystem::firewall_rule_exists() {
  ComRef<INetFwPolicy2> policy;
  ComRef<INetFwRules> rules;
  auto p = firewall_policy();
  if (!p) return std::unexpected(p.error());
  *policy.out() = *p;
  auto r = firewall_rules(policy.get());
  if (!r) return std::unexpected(r.error());
  *rules.out() = *r;
  const Bstr name{std::string(kRuleName)};
  ComRef<INetFwRule> rule;
  const HRESULT hr = rules->Item(name.get(), rule.out());
  return SUCCEEDED(hr) && rule;
}

WinNetworkList::~WinNetworkList() { release(); }

// The networks go before the manager that made them: wine's network objects live in the
// manager's own list.
void WinNetworkList::release() {
  for (void* n : networks_) static_cast<INetwork*>(n)->Release();
  networks_.clear();
  if (manager_) static_cast<INetworkListManager*>(manager_)->Release();
  manager_ = nullptr;
}

Result<std::vector<NetworkEntry>> WinNetworkList::connected() {
  release();
  INetworkListManager* manager = nullptr;
  HRESULT hr = CoCreateInstance(CLSID_NetworkListManager, nullptr, CLSCTX_ALL, IID_INetworkListManager,
                                reinterpret_cast<void**>(&manager));
  if (FAILED(hr) || !manager) return hr_error("CoCreateInstance(NetworkListManager)", FAILED(hr) ? hr : E_POINTER);
  manager_ = manager;
  ComRef<IEnumNetworks> list;
  hr = manager->GetNetworks(NLM_ENUM_NETWORK_CONNECTED, list.out());
  if (FAILED(hr) || !list) return hr_error("GetNetworks", FAILED(hr) ? hr : E_POINTER);
  while (true) {
    INetwork* network = nullptr;
    ULONG count = 0;
    hr = list->Next(1, &network, &count);
    if (FAILED(hr)) {
      if (network) network->Release();
      release();
      return hr_error("IEnumNetworks::Next", hr);
    }
    if (!network) break;
    if (count != 1) {
      network->Release();
      break;
    }
    networks_.push_back(network);
  }
  std::vector<NetworkEntry> entries;
  for (void* n : networks_) {
    auto* network = static_cast<INetwork*>(n);
    NetworkEntry e;
    BSTR name = nullptr;
    if (SUCCEEDED(network->GetName(&name)) && name) e.name = from_wide(name, SysStringLen(name));
    SysFreeString(name);
    NLM_NETWORK_CATEGORY category{};
    hr = network->GetCategory(&category);
    if (FAILED(hr)) {
      release();
      return hr_error("GetCategory", hr);
    }
    e.category = network_category(static_cast<std::uint32_t>(category));
    entries.push_back(std::move(e));
  }
  return entries;
}

Status WinNetworkList::set_private(std::size_t index) {
  if (index >= networks_.size()) return fail("no such network");
  const HRESULT hr = static_cast<INetwork*>(networks_[index])->SetCategory(NLM_NETWORK_CATEGORY_PRIVATE);
  if (FAILED(hr)) return std::unexpected(Error(hresult_text(hr)));
  return {};
}

}  // namespace cv::setup
