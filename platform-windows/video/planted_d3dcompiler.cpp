// A d3dcompiler_47.dll as someone could plant it beside a program, in its working folder or on
// PATH (tests only, never shipped): loaded, it leaves a file named after its own path plus
// ".loaded", and it compiles nothing.
#include <windows.h>

#include <cstdio>

extern "C" BOOL WINAPI DllMain(HINSTANCE self, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_ATTACH) {
    wchar_t path[MAX_PATH + 8] = {};
    const DWORD n = ::GetModuleFileNameW(self, path, MAX_PATH);
    if (n > 0 && n < MAX_PATH) {
      wcscat(path, L".loaded");
      if (FILE* f = _wfopen(path, L"wb")) std::fclose(f);
    }
  }
  return TRUE;
}

extern "C" __declspec(dllexport) HRESULT WINAPI D3DCompile(const void*, SIZE_T, const char*, const void*, void*, const char*,
                                                           const char*, UINT, UINT, void** code, void** messages) {
  if (code) *code = nullptr;
  if (messages) *messages = nullptr;
  return E_FAIL;
}
