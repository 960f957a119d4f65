// The name of an event from its JSON text, found without building the
// document: the event texts of a room may be megabytes of a peer's payload,
// while the readers that look for one event by name need only its key.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vorn::client {

// The first key in ascending order of a JSON object text, together with the
// number of keys; nothing when the text is not one JSON object.
struct EventName {
  std::string name;
  size_t keys = 0;
};
std::optional<EventName> event_name(std::string_view json);

}  // namespace vorn::client
