// How the Kafka back end chooses the partition of a published message, by
// the name in KafkaConfig::Balancer (compared exactly):
//
//   "Hash"            FNV-1a 32-bit hash of the key read as a signed 32-bit
//                     number; its remainder by n (sign of the dividend kept),
//                     made non-negative
//   "ReferenceHash"   FNV-1a 32-bit hash with the sign bit cleared, remainder
//                     by n
//   "CRC32Balancer"   CRC-32 (IEEE) of the key, unsigned, remainder by n
//   "Murmur2Balancer" round robin per topic: 0, 1, 2, ... n-1, 0, ... (the
//                     name is historical: no hash at all)
//   anything else     as "Hash"
//
// Pure functions; callable from any thread.
#pragma once

#include <cstdint>
#include <string_view>

namespace rowcast::mq {

enum class Balancer { kHash, kReferenceHash, kCrc32, kRoundRobin };

Balancer BalancerNamed(std::string_view name);

// The partition of `key` among `partitions` (> 0) for the three hashing
// balancers. REQUIRES: balancer is not kRoundRobin.
std::int32_t HashPartition(Balancer balancer, std::string_view key, std::int32_t partitions);

std::uint32_t Fnv1a32(std::string_view bytes);

}  // namespace rowcast::mq
