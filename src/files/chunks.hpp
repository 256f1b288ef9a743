// Sealed chunks of pack files: piece i of a file sealed with XChaCha20-Poly1305 under the file
// key, stored as nonce || ciphertext || tag and named by the SHA-256 of those bytes. The chunk
// cache is the folder "pack-files" of the data directory.
#pragma once
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/keys.hpp"
#include "files/file_index.hpp"
#include "util/encoding.hpp"
#include "util/result.hpp"

namespace tw {

inline constexpr uint64_t kChunkSize = 262144;
inline constexpr std::size_t kChunkOverhead = 40;  // nonce and tag
// No piece is longer than the largest file a pack takes.
inline constexpr uint64_t kMaxPieceBytes = 104857600;

std::filesystem::path chunk_cache_dir(const std::filesystem::path& data_dir);

// Removes from the chunk cache `cache_dir` what killed writes left: ".{chunk id}.tmp-{hex}" (a
// cache write) and ".{chunk id}.part.tmp-{hex}" (a download's kept part), regular files last
// modified more than kStaleTempSecs ago (a younger one may be another program's, being written
// now). Nothing else is touched; a cache folder that is a symbolic link is left alone. Run where
// chunks are written (a file added, the files re-sealed, a granted fetch, the collector), so
// that opening the database never reads the cache.
void remove_stale_chunk_temps(const std::filesystem::path& cache_dir);
// AAD "pack:v1:{pack id}:file:{file id}:chunk:{index}".
std::string chunk_ad(std::string_view pack_id, std::string_view file_id, uint64_t index);

Bytes encrypt_chunk(const uint8_t* file_key32, std::string_view pack_id, std::string_view file_id, uint64_t index,
                    ByteView piece);
Result<Bytes> decrypt_chunk(const uint8_t* file_key32, std::string_view pack_id, std::string_view file_id,
                            uint64_t index, ByteView sealed);
// Standard padded base64 of 32 bytes.
Result<Secret32> decode_file_key(std::string_view text);

// The longest sealed chunk of an entry cut at `chunk_size`: one piece (0 counts as 1, at most
// kMaxPieceBytes) and its nonce and tag.
std::size_t max_sealed_chunk_bytes(uint64_t chunk_size);

// What a chunk that cannot be read "is" in its message: "чанк {id} {absent}: {why}".
inline constexpr std::string_view kChunkNotCached = "не найден в кэше";
inline constexpr std::string_view kChunkAbsentForUpload = "отсутствует в кэше";

// Every read of the chunk cache: `path` (the file of chunk `id`) is opened without following a
// symbolic link and measured on the opened descriptor; only a regular file of at most
// `max_bytes` is read, whole, into `out`. Errors name the chunk: "чанк {id} {absent}: {why}" for a
// missing, linked, unreadable or not regular file, and "чанк {id} длиннее {max_bytes} байт
// (повреждён кэш)".
Status read_chunk_file(const std::filesystem::path& path, std::string_view id, std::size_t max_bytes, Bytes& out,
                       std::string_view absent = kChunkNotCached);
Status read_chunk_file(const std::filesystem::path& path, std::string_view id, std::size_t max_bytes,
                       std::string& out, std::string_view absent = kChunkNotCached);
// The same checks without reading: the file's length.
Result<std::size_t> chunk_file_size(const std::filesystem::path& path, std::string_view id, std::size_t max_bytes,
                                    std::string_view absent = kChunkNotCached);

// Seals `plain` in pieces of `chunk_size` (0 counts as 1) into `cache_dir`, one file per chunk
// named by its id; chunks are sealed on all cores, ids come back in piece order. On failure the
// chunk files it wrote are deleted again.
Result<std::vector<std::string>> seal_file_chunks(const Secret32& file_key, std::string_view pack_id,
                                                  std::string_view file_id, ByteView plain, uint64_t chunk_size,
                                                  const std::filesystem::path& cache_dir);

// Deletes the chunk files of `ids` from `cache_dir` on several threads (a deletion mostly waits
// for the file system); only 64 lowercase hex ids become paths, and failures are ignored.
void delete_chunk_files(const std::filesystem::path& cache_dir, const std::vector<std::string>& ids);

// Opens a whole file from the chunk cache: every chunk checked against its id (only 64
// lowercase hex ids become paths), opened at its index, the whole checked against `sha256`.
Result<Bytes> assemble_pack_file(const std::filesystem::path& data_dir, const FileEntry& entry);
// The same opening under a given pack id, without the id and whole-file checks when `verify`
// is false (the re-sealing of a rotation).
Result<Bytes> open_entry_chunks(const std::filesystem::path& cache_dir, std::string_view pack_id,
                                const FileEntry& entry, bool verify);

// The rotation of one file without holding it: each chunk opened from the cache (no id or
// whole-file check) and sealed again under `new_key` at its index, on all cores, with the
// outcome and errors of open_entry_chunks followed by seal_file_chunks. None, with nothing
// written, when the chunks are not all present or their pieces are not `chunk_size` long (the
// last one at most that): the caller then opens the whole file.
Result<std::optional<std::vector<std::string>>> reseal_entry_chunks(const std::filesystem::path& cache_dir,
                                                                    std::string_view pack_id, const FileEntry& entry,
                                                                    const Secret32& new_key, uint64_t chunk_size);

}  // namespace tw
