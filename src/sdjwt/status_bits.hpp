// Reading a status list's bits: base64url (no padding) of a zlib stream.
#pragma once
#include <cstdint>
#include <string_view>

#include "util/encoding.hpp"
#include "util/result.hpp"

namespace tw {

// Largest list accepted, in bytes of bits (16 MiB: 134 million entries).
inline constexpr uint64_t kStatusBitsMaxBytes = 16u << 20;

// Trims, decodes, inflates; gives exactly ceil(max(length, 1) / 8) bytes (cut or zero-filled).
// Errors: "status-лист bits: {}" with the decoder's or the inflater's message.
Result<Bytes> decode_status_bits(std::string_view text, uint64_t length);

}  // namespace tw

namespace tw {

// zlib (level 6) then base64url without padding; the error is the compressor's text.
Result<std::string> encode_status_list(ByteView bytes);

}  // namespace tw
