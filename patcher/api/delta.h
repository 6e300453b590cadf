// Updating a large file from the chunks its old version already holds:
// only the chunks it lacks cross the network.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "patcher/api/api.h"
#include "patcher/api/client.h"
#include "platform/folder.h"

namespace ost::patcher {

// Cuts an open file into chunks as a publisher does and hashes each; with
// `whole`, the whole file's SHA-256 and size from the same reading.
Error ChunkFile(const files::File& file, std::vector<Chunk>& out, std::string* whole = nullptr,
                std::int64_t* size = nullptr);

// The index of a file's chunks.
ChunkIndex IndexChunks(const std::vector<Chunk>& chunks);

// The chunks the old version of `f` in `dir` holds: the marker's list when
// the marker vouches for that file (`vouched`, its entry, with the same
// size as on disk), else the file cut and hashed. None when there is no
// regular file there.
ChunkIndex LocalChunks(const File& f, const files::Folder* dir, const File* vouched);

// Whether a file's chunk list is sound: consecutive from offset 0 without
// gaps or overlaps, each chunk of at least one byte with a valid name, and
// adding up to the file's size.
bool ValidChunks(const File& f);

// Bytes of `f` that must be fetched when the old file holds `have`.
std::int64_t BytesToFetch(const File& f, const ChunkIndex& have);

// Writes `f` into `w`, chunk by chunk in order: a chunk the old file (`old`,
// when there is one, read at the offsets `have` gives) holds is copied from it once its bytes
// hash to the chunk's name, any other is downloaded (counted by `progress`).
// The whole file's SHA-256 is checked at the end, as for a whole download.
Error Assemble(Client& c, const Context& ctx, const File& f, const files::File* old, const ChunkIndex& have,
               Writer& w, const CountFunc& progress);

}  // namespace ost::patcher
