// The declared WebView2 methods sit in the published vtable slots: each is called through a
// table whose slot i answers i.
#include <array>
#include <functional>
#include <utility>

#include <gtest/gtest.h>

#include "platform-windows/webview2_decl.hpp"

namespace {

namespace wv2 = cv::platform::win::wv2;

template <int N>
HRESULT STDMETHODCALLTYPE slot(void*) {
  return N;
}

template <std::size_t... I>
std::array<void*, sizeof...(I)> slot_table(std::index_sequence<I...>) {
  return {reinterpret_cast<void*>(&slot<static_cast<int>(I)>)...};
}

// An object whose vtable is the numbered table, seen as interface I.
template <class I>
I* numbered() {
  static const auto table = slot_table(std::make_index_sequence<80>{});
  static struct {
    void* const* vtbl;
  } object{table.data()};
  return reinterpret_cast<I*>(&object);
}

struct Case {
  const char* method;
  std::function<HRESULT()> call;
  HRESULT slot;
};

TEST(WebView2Decl, EveryDeclaredMethodSitsInItsPublishedSlot) {
  const RECT r{};
  wv2::EventRegistrationToken t{};
  const Case cases[] = {
      {"Environment::CreateCoreWebView2Controller", [] { return numbered<wv2::ICoreWebView2Environment>()->CreateCoreWebView2Controller(nullptr, nullptr); }, 3},
      {"Environment::CreateWebResourceResponse", [] { return numbered<wv2::ICoreWebView2Environment>()->CreateWebResourceResponse(nullptr, 0, nullptr, nullptr, nullptr); }, 4},
      {"Controller::put_IsVisible", [] { return numbered<wv2::ICoreWebView2Controller>()->put_IsVisible(TRUE); }, 4},
      {"Controller::put_Bounds", [&] { return numbered<wv2::ICoreWebView2Controller>()->put_Bounds(r); }, 6},
      {"Controller::MoveFocus", [] { return numbered<wv2::ICoreWebView2Controller>()->MoveFocus(0); }, 12},
      {"Controller::Close", [] { return numbered<wv2::ICoreWebView2Controller>()->Close(); }, 24},
      {"Controller::get_CoreWebView2", [] { return numbered<wv2::ICoreWebView2Controller>()->get_CoreWebView2(nullptr); }, 25},
      {"Controller2::put_DefaultBackgroundColor", [] { return numbered<wv2::ICoreWebView2Controller2>()->put_DefaultBackgroundColor({}); }, 27},
      {"WebView::Navigate", [] { return numbered<wv2::ICoreWebView2>()->Navigate(nullptr); }, 5},
      {"WebView::add_NavigationStarting", [&] { return numbered<wv2::ICoreWebView2>()->add_NavigationStarting(nullptr, &t); }, 7},
      {"WebView::add_NewWindowRequested", [&] { return numbered<wv2::ICoreWebView2>()->add_NewWindowRequested(nullptr, &t); }, 44},
      {"WebView::AddScriptToExecuteOnDocumentCreated", [] { return numbered<wv2::ICoreWebView2>()->AddScriptToExecuteOnDocumentCreated(nullptr, nullptr); }, 27},
      {"WebView::PostWebMessageAsJson", [] { return numbered<wv2::ICoreWebView2>()->PostWebMessageAsJson(nullptr); }, 32},
      {"WebView::add_WebMessageReceived", [&] { return numbered<wv2::ICoreWebView2>()->add_WebMessageReceived(nullptr, &t); }, 34},
      {"WebView::add_WebResourceRequested", [&] { return numbered<wv2::ICoreWebView2>()->add_WebResourceRequested(nullptr, &t); }, 55},
      {"WebView::AddWebResourceRequestedFilter", [] { return numbered<wv2::ICoreWebView2>()->AddWebResourceRequestedFilter(nullptr, 0); }, 57},
      {"Request::get_Uri", [] { return numbered<wv2::ICoreWebView2WebResourceRequest>()->get_Uri(nullptr); }, 3},
      {"Request::get_Method", [] { return numbered<wv2::ICoreWebView2WebResourceRequest>()->get_Method(nullptr); }, 5},
      {"RequestedArgs::get_Request", [] { return numbered<wv2::ICoreWebView2WebResourceRequestedEventArgs>()->get_Request(nullptr); }, 3},
      {"RequestedArgs::put_Response", [] { return numbered<wv2::ICoreWebView2WebResourceRequestedEventArgs>()->put_Response(nullptr); }, 5},
      {"MessageArgs::get_Source", [] { return numbered<wv2::ICoreWebView2WebMessageReceivedEventArgs>()->get_Source(nullptr); }, 3},
      {"MessageArgs::TryGetWebMessageAsString", [] { return numbered<wv2::ICoreWebView2WebMessageReceivedEventArgs>()->TryGetWebMessageAsString(nullptr); }, 5},
      {"NavigationArgs::get_Uri", [] { return numbered<wv2::ICoreWebView2NavigationStartingEventArgs>()->get_Uri(nullptr); }, 3},
      {"NavigationArgs::put_Cancel", [] { return numbered<wv2::ICoreWebView2NavigationStartingEventArgs>()->put_Cancel(TRUE); }, 8},
      {"NewWindowArgs::get_Uri", [] { return numbered<wv2::ICoreWebView2NewWindowRequestedEventArgs>()->get_Uri(nullptr); }, 3},
      {"NewWindowArgs::put_Handled", [] { return numbered<wv2::ICoreWebView2NewWindowRequestedEventArgs>()->put_Handled(TRUE); }, 6},
      {"NavigationStarting::Invoke", [] { return numbered<wv2::ICoreWebView2NavigationStartingEventHandler>()->Invoke(nullptr, nullptr); }, 3},
      {"NewWindowRequested::Invoke", [] { return numbered<wv2::ICoreWebView2NewWindowRequestedEventHandler>()->Invoke(nullptr, nullptr); }, 3},
      {"EnvironmentCompleted::Invoke", [] { return numbered<wv2::ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler>()->Invoke(S_OK, nullptr); }, 3},
      {"ControllerCompleted::Invoke", [] { return numbered<wv2::ICoreWebView2CreateCoreWebView2ControllerCompletedHandler>()->Invoke(S_OK, nullptr); }, 3},
      {"AddScriptCompleted::Invoke", [] { return numbered<wv2::ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler>()->Invoke(S_OK, nullptr); }, 3},
      {"WebResourceRequested::Invoke", [] { return numbered<wv2::ICoreWebView2WebResourceRequestedEventHandler>()->Invoke(nullptr, nullptr); }, 3},
      {"WebMessageReceived::Invoke", [] { return numbered<wv2::ICoreWebView2WebMessageReceivedEventHandler>()->Invoke(nullptr, nullptr); }, 3},
  };
  for (const auto& c : cases) EXPECT_EQ(c.call(), c.slot) << c.method;
}

TEST(WebView2Decl, TheColourAndTokenHaveTheSdkLayout) {
  EXPECT_EQ(sizeof(wv2::Color), 4u);
  EXPECT_EQ(offsetof(wv2::Color, a), 0u);
  EXPECT_EQ(offsetof(wv2::Color, b), 3u);
  EXPECT_EQ(sizeof(wv2::EventRegistrationToken), 8u);
}

}  // namespace
