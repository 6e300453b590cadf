// Imports the probe DLL: the import check must refuse this program.
extern "C" __declspec(dllimport) int ostImportProbe();
int main() { return ostImportProbe() == 7 ? 0 : 1; }
