// Forwards the library's log records to Python's `logging`, once the
// application asks for it with `enable_logging(level)`.
//
// Any thread may log, audio and network threads included, and none of them
// may wait on Python: the sink only appends to a bounded queue (counting what
// a full queue drops) and never touches the interpreter. One thread, "vorn
// log", takes the interpreter lock when records are waiting and hands them to
// the loggers named after their targets ("vorn::audio" becomes
// "vorn_voice.audio").
//
// Lock order: the interpreter lock, then the queue's mutex. The queue's mutex
// is held only to move records in or out, never while waiting for anything,
// so a thread holding the interpreter lock can always log.
//
// Exit and fork: an atexit hook stops the thread (joining it with the
// interpreter lock released, after it has emitted what was queued) before the
// interpreter finalises, and removes the sink; a forked child, which has no
// copy of the thread, starts afresh with a new queue and thread.
#include <pybind11/pybind11.h>

#include <sys/prctl.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "bindings/errors.hpp"
#include "bindings/module_parts.hpp"
#include "common/log.hpp"

namespace vorn::bindings {
namespace {

constexpr size_t kQueueCapacity = 1024;
constexpr size_t kMaxMessageBytes = 8192;  // longer messages are cut

// Python's numeric levels.
constexpr int kPyDebug = 10;
constexpr int kPyInfo = 20;
constexpr int kPyWarning = 30;
constexpr int kPyError = 40;

int python_level(log::Level level) {
  switch (level) {
    case log::Level::Debug: return kPyDebug;
    case log::Level::Info: return kPyInfo;
    case log::Level::Warning: return kPyWarning;
    case log::Level::Error: return kPyError;
  }
  return kPyError;
}

// "vorn::quic::connect" -> "vorn_voice.quic.connect"; "" -> "vorn_voice".
std::string logger_name(std::string_view target) {
  constexpr std::string_view kPrefix = "vorn::";
  if (target == "vorn") target = {};
  if (target.starts_with(kPrefix)) target.remove_prefix(kPrefix.size());
  std::string name = "vorn_voice";
  if (target.empty()) return name;
  name += '.';
  for (size_t i = 0; i < target.size(); ++i) {
    if (target.compare(i, 2, "::") == 0) {
      name += '.';
      ++i;
    } else {
      name += target[i];
    }
  }
  return name;
}

double now_seconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Text that may not be valid UTF-8 (a message cut short, bytes from the
// network), with U+FFFD for what does not decode.
py::str text(std::string_view bytes) {
  PyObject* decoded = PyUnicode_DecodeUTF8(bytes.data(), static_cast<Py_ssize_t>(bytes.size()), "replace");
  if (decoded == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(decoded);
}

struct Record {
  log::Level level;
  std::string target;
  std::string message;
  double created;            // seconds since the epoch, as time.time()
  unsigned long thread_id;   // pthread_self(), as threading.get_ident()
  char thread_name[16];      // the operating system's name of the thread
};

// The queue and its draining thread. Heap-allocated and never deleted: a
// record may arrive from a background thread at any time, also during exit.
class Forwarder {
 public:
  // Called by the logging facade on the logging thread.
  void push(log::Level level, std::string_view target, std::string_view message) {
    Record record{level, std::string(target), std::string(message.substr(0, kMaxMessageBytes)), now_seconds(),
                  static_cast<unsigned long>(pthread_self()), {}};
    prctl(PR_GET_NAME, record.thread_name, 0, 0, 0);
    {
      std::lock_guard lock(mutex_);
      if (stopping_ || queue_.size() >= kQueueCapacity) {
        if (!stopping_) dropped_.fetch_add(1, std::memory_order_relaxed);
        return;
      }
      queue_.push_back(std::move(record));
    }
    wake_.notify_one();
  }

  uint64_t dropped() const { return dropped_.load(std::memory_order_relaxed); }

  // With the interpreter lock held.
  void start(PyInterpreterState* interpreter) {
    if (thread_.joinable()) return;
    interpreter_ = interpreter;
    thread_ = std::thread([this] { run(); });
  }

  // With the interpreter lock held; returns once the thread has emitted what
  // was queued and ended.
  void stop() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_one();
    if (thread_.joinable()) {
      py::gil_scoped_release release;
      thread_.join();
    }
    loggers_.clear();
  }

 private:
  void run() {
    pthread_setname_np(pthread_self(), "vorn log");
    PyThreadState* state = PyThreadState_New(interpreter_);
    for (;;) {
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [this] { return stopping_ || !queue_.empty() || dropped() != reported_dropped_; });
        if (stopping_ && queue_.empty()) break;
      }
      PyEval_RestoreThread(state);
      emit_waiting();
      PyEval_SaveThread();
    }
    PyEval_RestoreThread(state);
    emit_waiting();
    PyThreadState_Clear(state);
    PyThreadState_DeleteCurrent();
  }

  // With the interpreter lock held: emits every queued record, then a warning
  // if records were dropped since the last one.
  void emit_waiting() {
    std::deque<Record> batch;
    {
      std::lock_guard lock(mutex_);
      batch.swap(queue_);
    }
    for (const Record& record : batch) emit(record);
    const uint64_t dropped_now = dropped();
    if (dropped_now != reported_dropped_) {
      const uint64_t count = dropped_now - reported_dropped_;
      reported_dropped_ = dropped_now;
      Record notice{log::Level::Warning, "", fmt::format("{} log messages dropped: the log queue was full", count),
                    now_seconds(), 0, {}};
      emit(notice);
    }
  }

  void emit(const Record& record) {
    try {
      const py::object& logger = logger_for(record.target);
      const int level = python_level(record.level);
      if (!logger.attr("isEnabledFor")(level).cast<bool>()) return;
      py::object made = logger.attr("makeRecord")(logger.attr("name"), level, text(record.target), 0,
                                                  text(record.message), py::none(), py::none());
      // When it was logged, not when it was handed over.
      const double whole = static_cast<double>(static_cast<int64_t>(record.created));
      made.attr("created") = record.created;
      made.attr("msecs") = static_cast<double>(static_cast<int64_t>((record.created - whole) * 1000));
      made.attr("relativeCreated") =
          (record.created - py::module_::import("logging").attr("_startTime").cast<double>()) * 1000.0;
      if (record.thread_id != 0) {
        made.attr("thread") = record.thread_id;
        made.attr("threadName") = thread_name(record);
      }
      logger.attr("handle")(made);
    } catch (py::error_already_set& e) {
      e.discard_as_unraisable("forwarding a vorn_voice log record");
    }
  }

  const py::object& logger_for(const std::string& target) {
    auto it = loggers_.find(target);
    if (it == loggers_.end()) {
      py::object logger = py::module_::import("logging").attr("getLogger")(logger_name(target));
      it = loggers_.emplace(target, std::move(logger)).first;
    }
    return it->second;
  }

  // The Python thread's name for threads that Python knows, else the
  // operating system's.
  static py::object thread_name(const Record& record) {
    py::object active = py::getattr(py::module_::import("threading"), "_active", py::none());
    if (py::isinstance<py::dict>(active)) {
      py::object thread = active.attr("get")(record.thread_id);
      if (!thread.is_none()) return thread.attr("name");
    }
    return text(record.thread_name);
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Record> queue_;
  bool stopping_ = false;
  std::atomic<uint64_t> dropped_{0};

  // Touched by the draining thread only, or with it stopped.
  uint64_t reported_dropped_ = 0;
  std::map<std::string, py::object> loggers_;  // interpreter lock held

  std::thread thread_;
  PyInterpreterState* interpreter_ = nullptr;
};

// The current forwarder (replaced in a forked child); only the interpreter
// lock's holder changes it.
std::atomic<Forwarder*> g_forwarder{nullptr};
bool g_hooks_registered = false;
bool g_shut_down = false;
log::Level g_native_level = log::Level::Debug;
bool g_enabled = false;

void forward(log::Level level, std::string_view target, std::string_view message) {
  if (Forwarder* f = g_forwarder.load(std::memory_order_acquire)) f->push(level, target, message);
}

void install_sink() {
  // Nothing the library logs is above error: a higher level needs no sink.
  if (g_enabled) {
    log::set_sink(forward, g_native_level);
  } else {
    log::set_sink({});
  }
}

// Python's level to the facade's lowest enabled level; false when no level
// of the facade reaches it.
bool native_level_of(int64_t level, log::Level& out) {
  if (level <= kPyDebug) out = log::Level::Debug;
  else if (level <= kPyInfo) out = log::Level::Info;
  else if (level <= kPyWarning) out = log::Level::Warning;
  else if (level <= kPyError) out = log::Level::Error;
  else return false;
  return true;
}

// An int, or the name of a level ("DEBUG"), as logging.Logger.setLevel
// accepts them.
int64_t level_value(py::handle level) {
  if (PyLong_Check(level.ptr())) {
    int overflow = 0;
    const long long value = PyLong_AsLongLongAndOverflow(level.ptr(), &overflow);
    if (overflow != 0) throw py::value_error("level out of range");
    return value;
  }
  if (PyUnicode_Check(level.ptr())) {
    py::object names = py::module_::import("logging").attr("getLevelNamesMapping")();
    py::object value = names.attr("get")(level);
    if (value.is_none()) throw py::value_error(fmt::format("unknown level: {}", py::repr(level).cast<std::string>()));
    return value.cast<int64_t>();
  }
  throw py::type_error(fmt::format("level must be an int or a level name, not {}", Py_TYPE(level.ptr())->tp_name));
}

void shut_down() {
  g_shut_down = true;
  g_enabled = false;
  install_sink();
  if (Forwarder* f = g_forwarder.load()) f->stop();
}

void after_fork_in_child() {
  // The draining thread did not come along, and another thread may have held
  // the queue's mutex: abandon both (never freed) and start over.
  if (g_forwarder.load() == nullptr || g_shut_down) return;
  auto* fresh = new Forwarder();
  g_forwarder.store(fresh, std::memory_order_release);
  fresh->start(PyThreadState_Get()->interp);
}

void register_hooks() {
  if (g_hooks_registered) return;
  py::module_::import("atexit").attr("register")(py::cpp_function(&shut_down));
  py::module_::import("os").attr("register_at_fork")(py::arg("after_in_child") = py::cpp_function(&after_fork_in_child));
  g_hooks_registered = true;
}

void enable_logging(py::handle level) {
  const int64_t value = level_value(level);
  if (g_shut_down) raise("logging cannot be enabled while the interpreter shuts down");
  log::Level native = log::Level::Debug;
  const bool reachable = native_level_of(value, native);
  py::module_::import("logging").attr("getLogger")("vorn_voice").attr("setLevel")(value);
  register_hooks();
  if (g_forwarder.load() == nullptr) g_forwarder.store(new Forwarder(), std::memory_order_release);
  g_forwarder.load()->start(PyThreadState_Get()->interp);
  g_native_level = native;
  g_enabled = reachable;
  install_sink();
}

void disable_logging() {
  g_enabled = false;
  install_sink();
}

}  // namespace

void bind_logging(py::module_& m) {
  m.def("enable_logging", &enable_logging, py::arg("level") = kPyInfo,
        "enable_logging(level=20)\n--\n\n"
        "Forward the library's log messages to the standard logging module.\n\n"
        "Messages go to the logger \"vorn_voice\" and its children (\"vorn_voice.audio\",\n"
        "\"vorn_voice.quic\", ...), whose level this sets. Messages below the level are\n"
        "not even formatted. Calling it again changes the level.\n\n"
        "Records are handed over by a background thread, so they may arrive shortly\n"
        "after the call that logged them. Audio and network threads never wait for\n"
        "Python: when more than 1024 records are waiting, further ones are dropped and\n"
        "a warning on the \"vorn_voice\" logger says how many.\n\n"
        "Args:\n"
        "    level: A logging level, as a number (logging.DEBUG) or a name (\"DEBUG\")\n\n"
        "Example:\n"
        "    import logging\n"
        "    logging.basicConfig(level=logging.INFO)\n"
        "    vorn_voice.enable_logging(logging.DEBUG)\n");
  m.def("disable_logging", &disable_logging,
        "disable_logging()\n--\n\n"
        "Stop forwarding log messages; records already queued are still emitted.\n");
}

}  // namespace vorn::bindings
