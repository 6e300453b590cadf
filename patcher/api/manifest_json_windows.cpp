// simdjson has no Windows build here: manifests take the general decoder.
#include "patcher/api/api.h"

namespace ost::patcher {

bool decodeManifestFast(std::string_view, size_t, Manifest&, Error&) { return false; }
struct ManifestDecodeScope::Buffers {};
ManifestDecodeScope::ManifestDecodeScope() = default;
ManifestDecodeScope::~ManifestDecodeScope() = default;
void ManifestDecodeScope::Release() {}

}  // namespace ost::patcher
