#pragma once
// Small helpers of the setup tool's Windows code: text in both widths, COM references that
// release themselves, and Windows errors as the setup error texts.
#include <windows.h>
#include <oleauto.h>

#include <string>

#include "setup/error.hpp"

namespace cv::setup {

std::wstring to_wide(const std::string& s);
std::string from_wide(const wchar_t* s, std::size_t n);
inline std::string from_wide(const wchar_t* s) { return s ? from_wide(s, wcslen(s)) : std::string(); }

// "<system message> (0x........)" for an HRESULT, the Win32 message for one of FACILITY_WIN32.
std::string hresult_text(HRESULT hr);
inline std::unexpected<Error> hr_error(const std::string& context, HRESULT hr) {
  return std::unexpected(Error(context, hresult_text(hr)));
}

template <class T>
class ComRef {
 public:
  ComRef() = default;
  ComRef(const ComRef&) = delete;
  ComRef& operator=(const ComRef&) = delete;
  ~ComRef() { reset(); }
  void reset() {
    if (p_) p_->Release();
    p_ = nullptr;
  }
  T** out() {
    reset();
    return &p_;
  }
  void** out_void() { return reinterpret_cast<void**>(out()); }
  T* get() const { return p_; }
  T* operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  T* p_ = nullptr;
};

class Bstr {
 public:
  explicit Bstr(const std::wstring& s) : b_(SysAllocStringLen(s.data(), static_cast<UINT>(s.size()))) {}
  explicit Bstr(const std::string& s) : Bstr(to_wide(s)) {}
  Bstr(const Bstr&) = delete;
  Bstr& operator=(const Bstr&) = delete;
  ~Bstr() { SysFreeString(b_); }
  BSTR get() const { return b_; }

 private:
  BSTR b_;
};

// A VARIANT that holds nothing: the "empty value" of the COM calls.
inline VARIANT empty_variant() {
  VARIANT v;
  VariantInit(&v);
  return v;
}

}  // namespace cv::setup
