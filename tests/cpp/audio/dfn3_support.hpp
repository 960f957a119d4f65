// Helpers of the voice isolation tests: a scratch folder, raw float32 files
// and the independent side (dfn3_reference.py: espeak-ng speech, ONNX
// Runtime, the reference streaming runtime).
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace vorn::audio::testing {

inline constexpr int kReferenceSkipped = 77;

class ScratchDir {
 public:
  ScratchDir() {
    path_ = std::filesystem::temp_directory_path() / ("vorn_dfn3_" + std::to_string(::getpid()) + "_" +
                                                      std::to_string(counter()++));
    std::filesystem::create_directories(path_);
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  std::string file(const std::string& name) const { return (path_ / name).string(); }
  const std::filesystem::path& path() const { return path_; }

 private:
  static int& counter() {
    static int n = 0;
    return n;
  }
  std::filesystem::path path_;
};

// Runs `dfn3_reference.py <args>`; its exit code (kReferenceSkipped when a
// tool or package it needs is missing).
inline int run_reference(const std::string& args) {
  const std::string script = std::string(VORN_SOURCE_DIR) + "/tests/cpp/audio/dfn3_reference.py";
  const std::string command = "python3 '" + script + "' " + args;
  const int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

inline std::vector<float> read_f32(const std::string& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) return {};
  std::vector<float> out(static_cast<size_t>(in.tellg()) / sizeof(float));
  in.seekg(0);
  in.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(out.size() * sizeof(float)));
  return out;
}

inline void write_f32(const std::string& path, const std::vector<float>& data) {
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size() * sizeof(float)));
}

}  // namespace vorn::audio::testing
