// A DLL of the build's own: what no Windows has.
extern "C" __declspec(dllexport) int ostImportProbe() { return 7; }
