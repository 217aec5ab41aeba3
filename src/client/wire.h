// The 4-byte big-endian length prefix of the client wire format, shared by the daemon and
// its client tools. Header only, no dependencies.
#ifndef DUVUZO_CLIENT_WIRE_H
#define DUVUZO_CLIENT_WIRE_H

#include <cstdint>

/// Largest request body the daemon accepts, inclusive.
inline constexpr std::uint32_t max_request_len = 10485760;

/// Decodes a length prefix: unsigned 32-bit, big-endian.
inline std::uint32_t decode_length(const unsigned char prefix[4]) {
  return (std::uint32_t{prefix[0]} << 24) | (std::uint32_t{prefix[1]} << 16) |
         (std::uint32_t{prefix[2]} << 8) | std::uint32_t{prefix[3]};
}

/// Encodes `n` as a length prefix.
inline void encode_length(std::uint32_t n, unsigned char out[4]) {
  out[0] = static_cast<unsigned char>(n >> 24);
  out[1] = static_cast<unsigned char>(n >> 16);
  out[2] = static_cast<unsigned char>(n >> 8);
  out[3] = static_cast<unsigned char>(n);
}

#endif  // DUVUZO_CLIENT_WIRE_H
