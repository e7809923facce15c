/*
 * Maps a configured balancer name to a strategy, and a message key to a partition index below the
 * partition count; the producer's partitioner callback serves round robin itself and calls
 * HashPartition for the rest.
 */
#include "sdk/mq/kafka/balancer.h"

#include <zlib.h>

namespace rowcast::mq {

Balancer BalancerNamed(std::string_view name) {
  if (name == "ReferenceHash") return Balancer::kReferenceHash;
  if (name == "CRC32Balancer") return Balancer::kCrc32;
  if (name == "Murmur2Balancer") return Balancer::kRoundRobin;
  return Balancer::kHash;
}

std::uint32_t Fnv1a32(std::string_view bytes) {
  std::uint32_t h = 2166136261u;
  // Unsigned, because a sign-extended byte from 0x80 up would also flip the hash's upper 24 bits.
  for (unsigned char c : bytes) {
    h ^= c;
    h *= 16777619u;
  }
  return h;
}

std::int32_t HashPartition(Balancer balancer, std::string_view key, std::int32_t partitions) {
  switch (balancer) {
    case Balancer::kReferenceHash:
      return static_cast<std::int32_t>(Fnv1a32(key) & 0x7fffffffu) % partitions;
    case Balancer::kCrc32: {
      const auto crc = static_cast<std::uint32_t>(
          crc32(0L, reinterpret_cast<const Bytef*>(key.data()), static_cast<uInt>(key.size())));
      return static_cast<std::int32_t>(crc % static_cast<std::uint32_t>(partitions));
    }
    case Balancer::kHash:
    case Balancer::kRoundRobin:
      break;
  }
  // C++ keeps the dividend's sign in %, as the rule wants.
  std::int32_t p = static_cast<std::int32_t>(Fnv1a32(key)) % partitions;
  // Negating after the remainder cannot overflow, even for a hash of INT32_MIN; hash -7 with 3
  // partitions gives -1, then 1.
  return p < 0 ? -p : p;
}

}  // namespace rowcast::mq
