// The process-wide id counter shared by connection pools, rooms, session
// openings and sockets, so that their ids are unique together and increase
// in creation order.
#pragma once

#include <atomic>
#include <cstdint>

namespace vorn::client {

inline std::atomic<uint32_t> NEXT_ID{1};

// Takes the next id.
inline uint32_t next_id() { return NEXT_ID.fetch_add(1, std::memory_order_relaxed); }

}  // namespace vorn::client
