// The one logging facade. No sink is installed by default, so messages are
// dropped unless the embedding side installs one (tests do, to check texts).
// Never pass secrets (tokens, keys, passwords) to it.
#pragma once

#include <fmt/format.h>
#include <functional>
#include <string>
#include <string_view>

namespace vorn::log {

enum class Level { Debug = 0, Info = 1, Warning = 2, Error = 3 };

using Sink = std::function<void(Level, std::string_view target, std::string_view message)>;

// Installs (or, with an empty function, removes) the process-wide sink.
void set_sink(Sink sink, Level min_level = Level::Debug);
bool enabled(Level level);
void write(Level level, std::string_view target, std::string_view message);

template <typename... Args>
void emit(Level level, std::string_view target, fmt::format_string<Args...> fmt, Args&&... args) {
  if (enabled(level)) write(level, target, fmt::format(fmt, std::forward<Args>(args)...));
}
template <typename... Args>
void debug(std::string_view target, fmt::format_string<Args...> fmt, Args&&... args) {
  emit(Level::Debug, target, fmt, std::forward<Args>(args)...);
}
template <typename... Args>
void info(std::string_view target, fmt::format_string<Args...> fmt, Args&&... args) {
  emit(Level::Info, target, fmt, std::forward<Args>(args)...);
}
template <typename... Args>
void warn(std::string_view target, fmt::format_string<Args...> fmt, Args&&... args) {
  emit(Level::Warning, target, fmt, std::forward<Args>(args)...);
}
template <typename... Args>
void error(std::string_view target, fmt::format_string<Args...> fmt, Args&&... args) {
  emit(Level::Error, target, fmt, std::forward<Args>(args)...);
}

}  // namespace vorn::log
