// VornConnectionPool: owns one connection pool and turns the arguments of
// join_room into a room hello and a running room.
//
// join_room parses its own arguments: pybind11's errors would quote every
// value, the token included.
#include <pybind11/pybind11.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "bindings/arguments.hpp"
#include "bindings/loop_mailbox.hpp"
#include "bindings/cipher.hpp"
#include "bindings/errors.hpp"
#include "bindings/json_convert.hpp"
#include "bindings/module_parts.hpp"
#include "bindings/room_objects.hpp"
#include "bindings/signatures.hpp"
#include "client_lib/gateway.hpp"
#include "client_lib/pool/connection_pool.hpp"
#include "client_lib/room/authorization.hpp"
#include "client_lib/room/room_assembly.hpp"
#include "common/log.hpp"

namespace vorn::bindings {
namespace {

// Serves both as the error join_room raises after shutdown and as the final status handed to rooms
// that finish ends.
constexpr const char* kPoolShutDown = "connection pool has been shut down";

// The join arguments, type-checked.
struct JoinArguments {
  // Borrowed from the call's args and kwargs, valid only during join_room; a handle is null when
  // its argument was not given.
  py::handle gateway, token, room_name, user_data, parameters, channel_masks, cipher, authorization;
};

JoinArguments join_arguments(const py::args& args, const py::kwargs& kwargs) {
  constexpr const char* kFunction = "join_room";
  // Only gateway is required (`required` is 1); positional order follows the signature in
  // kJoinRoomDoc.
  auto v = bind_arguments(kFunction,
                          {"gateway", "token", "room_name", "user_data", "parameters", "channel_masks", "cipher",
                           "authorization"},
                          1, args, kwargs);
  JoinArguments a{v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7]};
  // gateway is tested without given(), so None is refused like any other non-str.
  if (!PyUnicode_Check(a.gateway.ptr())) raise_argument_type(kFunction, "gateway", "str", a.gateway);
  // Only types are checked here; whether the text has a UTF-8 form is checked later by
  // utf8_argument, and user_data and authorization are left to python_to_json.
  if (given(a.token) && !PyUnicode_Check(a.token.ptr())) raise_argument_type(kFunction, "token", "str or None", a.token);
  if (given(a.room_name) && !PyUnicode_Check(a.room_name.ptr())) {
    raise_argument_type(kFunction, "room_name", "str or None", a.room_name);
  }
  if (given(a.parameters) && !PyDict_Check(a.parameters.ptr())) {
    raise_argument_type(kFunction, "parameters", "dict or None", a.parameters);
  }
  if (given(a.channel_masks) && !PyDict_Check(a.channel_masks.ptr())) {
    raise_argument_type(kFunction, "channel_masks", "dict or None", a.channel_masks);
  }
  if (given(a.cipher) && !is_cipher(a.cipher)) raise_argument_type(kFunction, "cipher", "VornCipher or None", a.cipher);
  return a;
}

// The authorization text: the one given, or one built from the fields.
std::string authorization_text(const JoinArguments& a) {
  // A str authorization is used as its text once it has a UTF-8 form; any other value is
  // serialised by python_to_json, so a dict becomes its JSON text.
  if (given(a.authorization)) {
    if (PyUnicode_Check(a.authorization.ptr())) return std::string(utf8_argument(a.authorization, "authorization"));
    return python_to_json(a.authorization, "authorization").dump();
  }
  // Without an authorization the token is the one field that must be given; a None token counts as
  // missing.
  if (!given(a.token)) throw py::type_error("join_room() needs either `token` or `authorization`");
  nlohmann::json hello = nlohmann::json::object();
  hello["token"] = utf8_argument(a.token, "token");
  if (given(a.room_name)) hello["room_id"] = utf8_argument(a.room_name, "room_name");
  if (given(a.user_data)) hello["user_data"] = python_to_json(a.user_data, "user_data");
  if (given(a.parameters)) hello["parameters"] = python_to_json(a.parameters, "parameters");
  if (given(a.channel_masks)) {
    auto masks = nlohmann::json::array();
    // Each entry becomes a two-element array: {0: 3} gives [[0, 3]]. Keys must fit 32 bits and
    // masks 64 bits, and errors name the entry's role, never its value.
    for (auto [peer, mask] : py::reinterpret_borrow<py::dict>(a.channel_masks)) {
      masks.push_back({unsigned_argument<uint32_t>(peer, "channel_masks peer id"),
                       unsigned_argument<uint64_t>(mask, "channel_masks mask")});
    }
    hello["channel_masks"] = std::move(masks);
  }
  // Fields not given are left out: a token alone yields an object with just "token".
  return hello.dump();
}

class PyConnectionPool {
 public:
  // The count arrives already range-checked by the init lambda in define_pool.
  explicit PyConnectionPool(size_t threads) {
    auto pool = client::ConnectionPool::create(threads);
    // A pool that fails to start raises with its own error text appended, so no half-made
    // PyConnectionPool exists.
    if (!pool) raise("failed to start connection pool: " + pool.error());
    pool_ = std::move(pool).value();
  }

  ~PyConnectionPool() {
    // The pool is moved out under the lock, so only one of shutdown() and the destructor ever
    // finishes it; after shutdown() pool_ is empty and this returns at once.
    std::shared_ptr<client::ConnectionPool> pool;
    {
      std::lock_guard guard(slot_lock_);
      pool = std::move(pool_);
    }
    if (!pool) return;
    if (pool->on_pool_thread()) {
      // Dropped by code running on the pool's own thread, which cannot wait
      // for itself: leave the pool running rather than deadlock.
      log::warn("vorn_voice::pool", "connection pool dropped on its own thread; it is left running");
      // This heap pointer is never freed, so the pool and its thread outlive this object and keep
      // running.
      new std::shared_ptr<client::ConnectionPool>(std::move(pool));
      return;
    }
    finish(std::move(pool));
  }

  PyConnectionPool(const PyConnectionPool&) = delete;
  PyConnectionPool& operator=(const PyConnectionPool&) = delete;

  py::object join_room(const py::args& args, const py::kwargs& kwargs) {
    // Arguments are checked before the pool is looked up, so a bad argument raises its TypeError
    // even on a shut-down pool.
    const JoinArguments a = join_arguments(args, kwargs);
    std::shared_ptr<client::ConnectionPool> pool;
    {
      std::lock_guard guard(slot_lock_);
      // The local copy keeps the pool alive for the rest of the call even if another thread shuts
      // it down meanwhile.
      pool = pool_;
    }
    if (!pool) raise(kPoolShutDown);

    const std::string authorization = authorization_text(a);
    // The flag tells join_hello whether the text came from the caller's authorization or was built
    // here from the fields.
    auto joining = client::join_hello(authorization, given(a.authorization));
    if (!joining) raise("invalid authorization: " + std::string(joining.error().message()));
    auto gateway = client::parse_gateway(utf8_argument(a.gateway, "gateway"));
    if (!gateway) raise_error(gateway.error());

    client::RoomSetup setup{std::move(gateway).value(), std::move(joining->hello), std::move(joining->token_hint),
                            nullptr};
    // The cipher is attached only after authorization and gateway were accepted, so a join that
    // fails on them does not use up the cipher for good.
    if (given(a.cipher)) setup.cipher = attach_cipher(a.cipher);
    client::AssembledRoom assembled = client::assemble_room(pool, std::move(setup));
    // A strong reference kept here lets the sink be finished below, while sinks_ itself stores
    // only a weak one.
    const std::shared_ptr<client::RoomSink> sink = assembled.sink;
    bool shut_down = false;
    {
      std::lock_guard guard(slot_lock_);
      // Rooms already gone are pruned on each join, so sinks_ does not grow with rooms that no
      // longer exist.
      std::erase_if(sinks_, [](const auto& weak) { return weak.expired(); });
      // The argument conversions above may run Python code, and with it a
      // shutdown from another thread: such a room ends at once.
      shut_down = !pool_;
      if (!shut_down) sinks_.push_back(sink);
    }
    // Finished outside the lock; the room is still returned, so the caller learns of the shutdown
    // through its status rather than an exception.
    if (shut_down) sink->finish(kPoolShutDown);
    return make_room(std::move(assembled));
  }

  void shutdown() {
    std::shared_ptr<client::ConnectionPool> pool;
    {
      std::lock_guard guard(slot_lock_);
      // Refused because finish waits for the pool's thread, which cannot wait for itself; the
      // guard releases the lock as the exception unwinds.
      if (pool_ && pool_->on_pool_thread()) {
        raise("connection pool cannot be shut down from its own thread");
      }
      // With pool_ emptied, a second call, the destructor and later joins all find nothing and
      // stop.
      pool = std::move(pool_);
    }
    if (!pool) return;
    py::gil_scoped_release unlocked;  // the pool's thread may need the interpreter to end
    finish(std::move(pool));
  }

 private:
  // Stops the pool, then gives its rooms, whose runners stopped without a
  // last word, a final status so that nobody waits for them forever.
  void finish(std::shared_ptr<client::ConnectionPool> pool) {
    // The pool is stopped before the sinks are collected, so a room registered by a join that
    // raced with shutdown is still given its final status.
    pool->shutdown();
    pool.reset();
    std::vector<std::weak_ptr<client::RoomSink>> sinks;
    {
      std::lock_guard guard(slot_lock_);
      // The list is taken whole under the lock and finished outside it, so slot_lock_ is never
      // held while sinks run.
      sinks = std::move(sinks_);
    }
    for (auto& weak : sinks) {
      if (auto sink = weak.lock()) sink->finish(kPoolShutDown);
    }
  }

  std::mutex slot_lock_;  // guards pool_ and sinks_; never held across a wait
  std::shared_ptr<client::ConnectionPool> pool_;
  std::vector<std::weak_ptr<client::RoomSink>> sinks_;
};

constexpr const char* kClassDoc = R"doc(VORN connection pool for managing room connections.

Owns the background threads on which the network work of its rooms runs
(one unless threads=N is given); the connections of a thread share its UDP
sockets.
Supports the async context manager protocol for automatic cleanup: leaving
the block shuts the pool down.

Example:
    async with VornConnectionPool() as pool:
        room = pool.join_room("gateway.example.com", token=token)
        own_peer_id, room_id, customer = await room.joined()
)doc";

constexpr const char* kJoinRoomDoc =
    "join_room($self, gateway, token=None, room_name=None, user_data=None, parameters=None, channel_masks=None, "
    "cipher=None, authorization=None)\n--\n\n"
    "Join a room on the VORN server.\n\n"
    "Pass either the individual fields (token, room_name, user_data, parameters,\n"
    "channel_masks) or a complete authorization (a JSON string or dict); with an\n"
    "authorization the other fields are ignored.\n\n"
    "Args:\n"
    "    gateway: The gateway address (\"https://\" is added when no scheme is given)\n"
    "    token: The access token\n"
    "    room_name: The room to join when the token allows several\n"
    "    user_data: The peer's initial user data (any JSON-compatible value)\n"
    "    parameters: Additional join parameters (a dict)\n"
    "    channel_masks: A dict of peer ID to channel mask; peer ID 0 is the default for all peers\n"
    "    cipher: End-to-end encryption for this room\n"
    "    authorization: A complete authorization replacing the fields above\n\n"
    "Internal parameters (the key \"__internal\", such as allow_invalid_certificates)\n"
    "apply only from the parameters argument: an authorization, whoever wrote it,\n"
    "never switches certificate checks off.\n\n"
    "A server that accepts the hello but does not join within 10 seconds ends that\n"
    "attempt with the status message \"join timeout\"; the room retries like after a\n"
    "connect timeout.\n\n"
    "Returns:\n"
    "    A VornRoom at once; await its joined() for the connection to be established\n\n"
    "Raises:\n"
    "    VornError: \"{argument} is not valid UTF-8\" for a str argument (token,\n"
    "        authorization, user_data, parameters, ...) without a UTF-8 form\n";

void define_pool(py::class_<PyConnectionPool> cls) {
  cls.def(py::init([](py::handle threads) {
            // A non-int raises TypeError and a negative or over-32-bit value OverflowError, both
            // naming threads; 0 then fails the range check below.
            const auto count = unsigned_argument<uint32_t>(threads, "threads");
            if (count < 1 || count > client::kMaxPoolThreads) {
              raise("threads must be in range 1..=" + std::to_string(client::kMaxPoolThreads));
            }
            return std::make_unique<PyConnectionPool>(count);
          }),
          py::arg("threads") = 1,
          "__init__($self, threads=1)\n--\n\nStart a connection pool with its own background threads.\n\n"
          "Args:\n"
          "    threads: How many background threads carry the network work of the\n"
          "        pool's rooms (default: 1; 1..=64). Rooms are spread over them in\n"
          "        turn, and all work of one room stays on its thread.\n\n"
          "Raises:\n"
          "    VornError: threads out of range, or a thread that cannot be started\n");
  // Resolves at once to the pool itself; it needs a running loop, as completed_future looks one
  // up.
  cls.def(
      "__aenter__", [](py::object self) { return completed_future(self); },
      "__aenter__($self)\n--\n\nReturn an awaitable resolving to the pool.");
  cls.def(
      "__aexit__",
      [](PyConnectionPool& self, py::handle, py::handle, py::handle) {
        // Blocks until the pool has stopped, then returns a future already resolved to False, so
        // an exception raised in the async with block still propagates.
        self.shutdown();
        return completed_future(py::bool_(false));
      },
      "__aexit__($self, _exc_type, _exc_val, _exc_tb)\n--\n\n"
      "Shut the pool down; the awaitable resolves to False, so exceptions propagate.");
  cls.def("join_room", &PyConnectionPool::join_room, kJoinRoomDoc);
  cls.def("shutdown", &PyConnectionPool::shutdown,
          "shutdown($self)\n--\n\nShut down the connection pool and all rooms.\n\n"
          "Blocks until every connection is closed and the pool's thread has ended.\n"
          "A second call does nothing.");
  use_method_descriptors(cls);
}

}  // namespace

py::object completed_future(py::object result) {
  // running_loop raises RuntimeError when no loop is running, so __aenter__ and __aexit__ fail
  // outside a coroutine.
  py::object future = running_loop().attr("create_future")();
  future.attr("set_result")(std::move(result));
  return future;
}

void bind_connection_pool(py::module_& m) {
  py::class_<PyConnectionPool> cls(m, "VornConnectionPool", kClassDoc);
  define_later([cls] { define_pool(cls); });
}

}  // namespace vorn::bindings
