// A stand-in for the WebView2 runtime's EmbeddedBrowserWebView.dll: a real
// DLL with the file version the build gives it (fake_runtime.rc), without the
// runtime's entry, so the launcher finds it, reads its version, loads it and
// then finds it cannot be used.
#include <windows.h>

BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID) { return TRUE; }
