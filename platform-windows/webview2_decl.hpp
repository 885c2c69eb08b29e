#pragma once
// Our own declarations of the part of WebView2 that the desktop app calls. mingw has no WebView2
// header, and the SDK's is not ours to ship. A COM call goes through its vtable slot, so every
// interface keeps the published slot order exactly: the methods we do not call are numbered
// placeholders that hold their slot. The comment after each method is its slot (0 to 2 are
// IUnknown's); webview2_decl_test.cpp checks each declared method against it.
#include <windows.h>

#include <objidl.h>
#include <unknwn.h>

#include <cstdint>

// COM interfaces are released, never deleted through a base: their destructors stay as Windows
// declares them, not virtual.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"

namespace cv::platform::win::wv2 {

struct EventRegistrationToken {
  std::int64_t value;
};

struct Color {  // COREWEBVIEW2_COLOR
  BYTE a, r, g, b;
};

inline constexpr int kResourceContextAll = 0;  // COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL

struct ICoreWebView2;
struct ICoreWebView2Controller;
struct ICoreWebView2Environment;
struct ICoreWebView2WebResourceResponse;
struct ICoreWebView2WebResourceRequestedEventArgs;
struct ICoreWebView2WebMessageReceivedEventArgs;
struct ICoreWebView2NavigationStartingEventArgs;
struct ICoreWebView2NewWindowRequestedEventArgs;

#define CV_WV2_SLOT(n) virtual HRESULT STDMETHODCALLTYPE unused_##n() = 0

struct ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Invoke(HRESULT result, ICoreWebView2Environment* env) = 0;  // 3
};

struct ICoreWebView2CreateCoreWebView2ControllerCompletedHandler : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Invoke(HRESULT result, ICoreWebView2Controller* controller) = 0;  // 3
};

struct ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Invoke(HRESULT result, LPCWSTR id) = 0;  // 3
};

struct ICoreWebView2WebResourceRequestedEventHandler : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Invoke(ICoreWebView2* sender, ICoreWebView2WebResourceRequestedEventArgs* args) = 0;  // 3
};

struct ICoreWebView2WebMessageReceivedEventHandler : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Invoke(ICoreWebView2* sender, ICoreWebView2WebMessageReceivedEventArgs* args) = 0;  // 3
};

struct ICoreWebView2NavigationStartingEventHandler : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Invoke(ICoreWebView2* sender, ICoreWebView2NavigationStartingEventArgs* args) = 0;  // 3
};

struct ICoreWebView2NewWindowRequestedEventHandler : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Invoke(ICoreWebView2* sender, ICoreWebView2NewWindowRequestedEventArgs* args) = 0;  // 3
};

struct ICoreWebView2Environment : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE CreateCoreWebView2Controller(HWND parent,
                                                                 ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* done) = 0;  // 3
  virtual HRESULT STDMETHODCALLTYPE CreateWebResourceResponse(IStream* content, int status, LPCWSTR reason, LPCWSTR headers,
                                                              ICoreWebView2WebResourceResponse** response) = 0;  // 4
  CV_WV2_SLOT(5);  // get_BrowserVersionString
  CV_WV2_SLOT(6);  // add_NewBrowserVersionAvailable
  CV_WV2_SLOT(7);  // remove_NewBrowserVersionAvailable
};

struct ICoreWebView2Controller : IUnknown {
  CV_WV2_SLOT(3);                                                            // get_IsVisible
  virtual HRESULT STDMETHODCALLTYPE put_IsVisible(BOOL visible) = 0;         // 4
  CV_WV2_SLOT(5);                                                            // get_Bounds
  virtual HRESULT STDMETHODCALLTYPE put_Bounds(RECT bounds) = 0;             // 6
  CV_WV2_SLOT(7);                                                            // get_ZoomFactor
  CV_WV2_SLOT(8);                                                            // put_ZoomFactor
  CV_WV2_SLOT(9);                                                            // add_ZoomFactorChanged
  CV_WV2_SLOT(10);                                                           // remove_ZoomFactorChanged
  CV_WV2_SLOT(11);                                                           // SetBoundsAndZoomFactor
  virtual HRESULT STDMETHODCALLTYPE MoveFocus(int reason) = 0;               // 12
  CV_WV2_SLOT(13);                                                           // add_MoveFocusRequested
  CV_WV2_SLOT(14);                                                           // remove_MoveFocusRequested
  CV_WV2_SLOT(15);                                                           // add_GotFocus
  CV_WV2_SLOT(16);                                                           // remove_GotFocus
  CV_WV2_SLOT(17);                                                           // add_LostFocus
  CV_WV2_SLOT(18);                                                           // remove_LostFocus
  CV_WV2_SLOT(19);                                                           // add_AcceleratorKeyPressed
  CV_WV2_SLOT(20);                                                           // remove_AcceleratorKeyPressed
  CV_WV2_SLOT(21);                                                           // get_ParentWindow
  CV_WV2_SLOT(22);                                                           // put_ParentWindow
  CV_WV2_SLOT(23);                                                           // NotifyParentWindowPositionChanged
  virtual HRESULT STDMETHODCALLTYPE Close() = 0;                             // 24
  virtual HRESULT STDMETHODCALLTYPE get_CoreWebView2(ICoreWebView2** view) = 0;  // 25
};

inline constexpr int kMoveFocusProgrammatic = 0;  // COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC

struct ICoreWebView2Controller2 : ICoreWebView2Controller {
  CV_WV2_SLOT(26);                                                            // get_DefaultBackgroundColor
  virtual HRESULT STDMETHODCALLTYPE put_DefaultBackgroundColor(Color c) = 0;  // 27
};

struct ICoreWebView2 : IUnknown {
  CV_WV2_SLOT(3);                                            // get_Settings
  CV_WV2_SLOT(4);                                            // get_Source
  virtual HRESULT STDMETHODCALLTYPE Navigate(LPCWSTR uri) = 0;  // 5
  CV_WV2_SLOT(6);                                            // NavigateToString
  virtual HRESULT STDMETHODCALLTYPE add_NavigationStarting(ICoreWebView2NavigationStartingEventHandler* handler,
                                                           EventRegistrationToken* token) = 0;  // 7
  CV_WV2_SLOT(8);                                            // remove_NavigationStarting
  CV_WV2_SLOT(9);                                            // add_ContentLoading
  CV_WV2_SLOT(10);                                           // remove_ContentLoading
  CV_WV2_SLOT(11);                                           // add_SourceChanged
  CV_WV2_SLOT(12);                                           // remove_SourceChanged
  CV_WV2_SLOT(13);                                           // add_HistoryChanged
  CV_WV2_SLOT(14);                                           // remove_HistoryChanged
  CV_WV2_SLOT(15);                                           // add_NavigationCompleted
  CV_WV2_SLOT(16);                                           // remove_NavigationCompleted
  CV_WV2_SLOT(17);                                           // add_FrameNavigationStarting
  CV_WV2_SLOT(18);                                           // remove_FrameNavigationStarting
  CV_WV2_SLOT(19);                                           // add_FrameNavigationCompleted
  CV_WV2_SLOT(20);                                           // remove_FrameNavigationCompleted
  CV_WV2_SLOT(21);                                           // add_ScriptDialogOpening
  CV_WV2_SLOT(22);                                           // remove_ScriptDialogOpening
  CV_WV2_SLOT(23);                                           // add_PermissionRequested
  CV_WV2_SLOT(24);                                           // remove_PermissionRequested
  CV_WV2_SLOT(25);                                           // add_ProcessFailed
  CV_WV2_SLOT(26);                                           // remove_ProcessFailed
  virtual HRESULT STDMETHODCALLTYPE AddScriptToExecuteOnDocumentCreated(
      LPCWSTR script, ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler* done) = 0;  // 27
  CV_WV2_SLOT(28);                                           // RemoveScriptToExecuteOnDocumentCreated
  CV_WV2_SLOT(29);                                           // ExecuteScript
  CV_WV2_SLOT(30);                                           // CapturePreview
  CV_WV2_SLOT(31);                                           // Reload
  virtual HRESULT STDMETHODCALLTYPE PostWebMessageAsJson(LPCWSTR json) = 0;  // 32
  CV_WV2_SLOT(33);                                           // PostWebMessageAsString
  virtual HRESULT STDMETHODCALLTYPE add_WebMessageReceived(ICoreWebView2WebMessageReceivedEventHandler* handler,
                                                           EventRegistrationToken* token) = 0;  // 34
  CV_WV2_SLOT(35);                                           // remove_WebMessageReceived
  CV_WV2_SLOT(36);                                           // CallDevToolsProtocolMethod
  CV_WV2_SLOT(37);                                           // get_BrowserProcessId
  CV_WV2_SLOT(38);                                           // get_CanGoBack
  CV_WV2_SLOT(39);                                           // get_CanGoForward
  CV_WV2_SLOT(40);                                           // GoBack
  CV_WV2_SLOT(41);                                           // GoForward
  CV_WV2_SLOT(42);                                           // GetDevToolsProtocolEventReceiver
  CV_WV2_SLOT(43);                                           // Stop
  virtual HRESULT STDMETHODCALLTYPE add_NewWindowRequested(ICoreWebView2NewWindowRequestedEventHandler* handler,
                                                           EventRegistrationToken* token) = 0;  // 44
  CV_WV2_SLOT(45);                                           // remove_NewWindowRequested
  CV_WV2_SLOT(46);                                           // add_DocumentTitleChanged
  CV_WV2_SLOT(47);                                           // remove_DocumentTitleChanged
  CV_WV2_SLOT(48);                                           // get_DocumentTitle
  CV_WV2_SLOT(49);                                           // AddHostObjectToScript
  CV_WV2_SLOT(50);                                           // RemoveHostObjectFromScript
  CV_WV2_SLOT(51);                                           // OpenDevToolsWindow
  CV_WV2_SLOT(52);                                           // add_ContainsFullScreenElementChanged
  CV_WV2_SLOT(53);                                           // remove_ContainsFullScreenElementChanged
  CV_WV2_SLOT(54);                                           // get_ContainsFullScreenElement
  virtual HRESULT STDMETHODCALLTYPE add_WebResourceRequested(ICoreWebView2WebResourceRequestedEventHandler* handler,
                                                             EventRegistrationToken* token) = 0;  // 55
  CV_WV2_SLOT(56);                                           // remove_WebResourceRequested
  virtual HRESULT STDMETHODCALLTYPE AddWebResourceRequestedFilter(LPCWSTR uri, int context) = 0;  // 57
};

struct ICoreWebView2WebResourceRequest : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) = 0;  // 3
  CV_WV2_SLOT(4);                                           // put_Uri
  virtual HRESULT STDMETHODCALLTYPE get_Method(LPWSTR* method) = 0;  // 5
};

struct ICoreWebView2WebResourceResponse : IUnknown {
  CV_WV2_SLOT(3);  // get_Content (and the rest: we only make responses, whole)
};

struct ICoreWebView2WebResourceRequestedEventArgs : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE get_Request(ICoreWebView2WebResourceRequest** request) = 0;  // 3
  CV_WV2_SLOT(4);                                                                                // get_Response
  virtual HRESULT STDMETHODCALLTYPE put_Response(ICoreWebView2WebResourceResponse* response) = 0;  // 5
};

struct ICoreWebView2WebMessageReceivedEventArgs : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* uri) = 0;                 // 3
  CV_WV2_SLOT(4);                                                                // get_WebMessageAsJson
  virtual HRESULT STDMETHODCALLTYPE TryGetWebMessageAsString(LPWSTR* text) = 0;  // 5
};

struct ICoreWebView2NavigationStartingEventArgs : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) = 0;  // 3
  CV_WV2_SLOT(4);                                           // get_IsUserInitiated
  CV_WV2_SLOT(5);                                           // get_IsRedirected
  CV_WV2_SLOT(6);                                           // get_RequestHeaders
  CV_WV2_SLOT(7);                                           // get_Cancel
  virtual HRESULT STDMETHODCALLTYPE put_Cancel(BOOL cancel) = 0;  // 8
};

struct ICoreWebView2NewWindowRequestedEventArgs : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) = 0;  // 3
  CV_WV2_SLOT(4);                                           // put_NewWindow
  CV_WV2_SLOT(5);                                           // get_NewWindow
  virtual HRESULT STDMETHODCALLTYPE put_Handled(BOOL handled) = 0;  // 6
};

#undef CV_WV2_SLOT

// The loader's one entry point, found in WebView2Loader.dll at run time.
using CreateEnvironmentWithOptionsFn = HRESULT(STDAPICALLTYPE*)(LPCWSTR browser_folder, LPCWSTR user_data_folder,
                                                                IUnknown* options,
                                                                ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* done);
inline constexpr char kCreateEnvironmentWithOptions[] = "CreateCoreWebView2EnvironmentWithOptions";

inline constexpr GUID kIidEnvironmentCompleted{0x4e8a3389, 0xc9d8, 0x4bd2, {0xb6, 0xb5, 0x12, 0x4f, 0xee, 0x6c, 0xc1, 0x4d}};
inline constexpr GUID kIidControllerCompleted{0x6c4819f3, 0xc9b7, 0x4260, {0x81, 0x27, 0xc9, 0xf5, 0xbd, 0xe7, 0xf6, 0x8c}};
inline constexpr GUID kIidAddScriptCompleted{0xb99369f3, 0x9b11, 0x47b5, {0xbc, 0x1f, 0x8d, 0x58, 0xbc, 0xfa, 0xed, 0x11}};
inline constexpr GUID kIidWebResourceRequestedHandler{0xab00b74c, 0x15f1, 0x4646, {0x80, 0xe8, 0xe7, 0x63, 0x41, 0xd2, 0x5d, 0x71}};
inline constexpr GUID kIidWebMessageReceivedHandler{0x57213f19, 0x00e6, 0x49fa, {0x8e, 0x07, 0x89, 0x8e, 0xa0, 0x1e, 0xcb, 0xd2}};
inline constexpr GUID kIidNavigationStartingHandler{0x9adbe429, 0xf36d, 0x432b, {0x9d, 0xdc, 0xf8, 0x88, 0x1f, 0xbd, 0x76, 0xe3}};
inline constexpr GUID kIidNewWindowRequestedHandler{0xd4c185fe, 0xc81c, 0x4989, {0x97, 0xaf, 0x2d, 0x3f, 0xa7, 0xab, 0x56, 0x51}};
inline constexpr GUID kIidNavigationStartingArgs{0x5b495469, 0xe119, 0x438a, {0x9b, 0x18, 0x76, 0x04, 0xf2, 0x5f, 0x2e, 0x49}};
inline constexpr GUID kIidNewWindowRequestedArgs{0x34acb11c, 0xfc37, 0x4418, {0x91, 0x32, 0xf9, 0xc2, 0x1d, 0x1e, 0xaf, 0xb9}};
inline constexpr GUID kIidEnvironment{0xb96d755e, 0x0319, 0x4e92, {0xa2, 0x96, 0x23, 0x43, 0x6f, 0x46, 0xa1, 0xfc}};
inline constexpr GUID kIidController{0x4d00c0d1, 0x9434, 0x4eb6, {0x80, 0x78, 0x86, 0x97, 0xa5, 0x60, 0x33, 0x4f}};
inline constexpr GUID kIidController2{0xc979903e, 0xd4ca, 0x4228, {0x92, 0xeb, 0x47, 0xee, 0x3f, 0xa9, 0x6e, 0xab}};
inline constexpr GUID kIidWebView{0x76eceacb, 0x0462, 0x4d94, {0xac, 0x83, 0x42, 0x3a, 0x67, 0x93, 0x77, 0x5e}};
inline constexpr GUID kIidWebResourceRequest{0x97055cd4, 0x512c, 0x4264, {0x8b, 0x5f, 0xe3, 0xf4, 0x46, 0xce, 0xa6, 0xa5}};
inline constexpr GUID kIidWebResourceResponse{0xaafcc94f, 0xfa27, 0x48fd, {0x97, 0xdf, 0x83, 0x0e, 0xf7, 0x5a, 0xae, 0xc9}};
inline constexpr GUID kIidWebResourceRequestedArgs{0x453e667f, 0x12c7, 0x49d4, {0xbe, 0x6d, 0xdd, 0xbe, 0x79, 0x56, 0xf5, 0x7a}};
inline constexpr GUID kIidWebMessageReceivedArgs{0x0f99a40c, 0xe962, 0x4207, {0x9e, 0x92, 0xe3, 0xd5, 0x42, 0xef, 0xf8, 0x49}};

}  // namespace cv::platform::win::wv2

#pragma GCC diagnostic pop
