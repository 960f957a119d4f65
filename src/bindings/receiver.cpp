// VornRoomReceiver: a room's audio decoded in native code, pulled as 20 ms
// blocks per peer or as a mix.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <fmt/format.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bindings/arguments.hpp"
#include "bindings/audio_buffers.hpp"
#include "bindings/errors.hpp"
#include "bindings/module_parts.hpp"
#include "bindings/room_objects.hpp"
#include "bindings/signatures.hpp"
#include "bindings/value_repr.hpp"
#include "client_lib/receiver/receiver.hpp"

namespace vorn::bindings {
namespace {

// Wraps a native client::Receiver for Python. pull gathers each peer's decoded 20 ms block into a
// dict of numpy arrays, pull_mix and pull_mix_into take the receiver's own mix, and the gain and
// mute setters shape that mix. Every native pull or mix runs with the GIL released, and Python
// objects are built only after it is taken back. PyBlockStream drives the same pulls from an
// asyncio loop with one call_at per __anext__ on deadlines kBlockSeconds apart, and ends iteration
// with StopAsyncIteration once the receiver reports closed. make_receiver builds the native
// receiver and attaches it to a room's taps.
constexpr double kBlockSeconds = 0.02;

// Holds the native receiver through a shared_ptr, so copies of this wrapper all drive the same
// receiver.
class PyReceiver {
 public:
  explicit PyReceiver(std::shared_ptr<client::Receiver> receiver) : receiver_(std::move(receiver)) {}

  // One block per peer: a peer's media sources are added together.
  py::dict pull() {
    // One entry per run of blocks from the same peer, in the order the native pull reports them.
    struct Pulled {
      PeerId peer;
      std::vector<float> samples;
      bool silent;
    };
    // Filled inside the callback while the GIL is released, so only plain C++ values go in here;
    // the numpy arrays are made after the lock is back.
    std::vector<Pulled> pulled;
    Result<void, client::ReceiverError> result;
    {
      py::gil_scoped_release unlocked;
      // Merging relies on the native pull reporting a peer's blocks back to back. A later,
      // separate run of the same peer makes a second entry, and the dict assignment below keeps
      // only the last of them.
      result = receiver_->pull([&](const client::Receiver::Block& block) {
        if (!pulled.empty() && pulled.back().peer == block.peer_id) {
          auto& into = pulled.back();
          // Adds sample by sample over the first block's length, so every block of a peer is
          // expected to be at least as long. The merged block stays silent only if every part is
          // silent: silent plus voiced gives false.
          for (size_t i = 0; i < into.samples.size(); ++i) into.samples[i] += block.samples[i];
          into.silent = into.silent && block.silent;
          return;
        }
        pulled.push_back({block.peer_id, {block.samples.begin(), block.samples.end()}, block.silent});
      });
    }
    // Called after the GIL is back, because turning the error result into a Python exception needs
    // the lock.
    unwrap_void(result);
    py::dict out;
    for (auto& p : pulled) {
      // A fresh one-dimensional float32 array of the same length, filled with one memcpy from the
      // vector.
      py::array_t<float> samples(static_cast<py::ssize_t>(p.samples.size()));
      std::memcpy(samples.mutable_data(), p.samples.data(), p.samples.size() * sizeof(float));
      // Keyed by the peer ID as a Python int; the value is the (samples, is_silent) tuple that the
      // docstring of pull describes.
      out[py::int_(p.peer)] = py::make_tuple(std::move(samples), p.silent);
    }
    return out;
  }

  // Allocates the output array with the GIL held, then lets the native mix write straight into its
  // memory, so no second copy is made.
  py::tuple pull_mix() {
    py::array_t<float> samples(static_cast<py::ssize_t>(receiver_->block_samples()));
    std::span<float> target(samples.mutable_data(), receiver_->block_samples());
    Result<bool, client::ReceiverError> result = mix_into(target);
    // unwrap runs once mix_into has returned and its GIL release has ended, so an error can be
    // raised as a Python exception.
    return py::make_tuple(std::move(samples), unwrap(std::move(result)));
  }

  // Mixes straight into the caller's buffer, so no array is allocated per call. FloatBuffer stays
  // alive until the return, which keeps the span valid for the whole native mix.
  bool pull_mix_into(py::handle buffer) {
    FloatBuffer target(buffer);
    return unwrap(mix_into(target.span()));
  }

  void set_gain(U32 peer_id, double gain) {
    // The gain is narrowed from double to float before the native receiver sees it; an error
    // result becomes a Python exception.
    unwrap_void(receiver_->set_gain(peer_id, static_cast<float>(gain)));
  }
  double gain(U32 peer_id) const { return receiver_->gain(peer_id); }
  void set_muted(U32 peer_id, bool muted) { receiver_->set_muted(peer_id, muted); }
  bool is_muted(U32 peer_id) const { return receiver_->muted(peer_id); }

  // Read access to the native receiver for PyBlockStream and the read-only properties, without
  // handing out the shared_ptr.
  const client::Receiver& native() const { return *receiver_; }

  // Reads the config and counters on each call, so live_sources is the count at the moment of the
  // repr.
  std::string repr() const {
    const auto& config = receiver_->config();
    return fmt::format("VornRoomReceiver(sample_rate={}, stereo={}, live_sources={}, closed={})",
                       config.decoder.sample_rate, config.decoder.stereo ? "True" : "False",
                       receiver_->counters().live_sources, receiver_->closed() ? "True" : "False");
  }

 private:
  // Releases the GIL only for the native mix. The target span must stay valid until this returns.
  Result<bool, client::ReceiverError> mix_into(std::span<float> target) {
    py::gil_scoped_release unlocked;
    return receiver_->pull_mix(target);
  }

  std::shared_ptr<client::Receiver> receiver_;
};

// An async iterator of blocks every 20 ms on absolute deadlines of the loop's
// clock: the first block at once, block n at the start plus n times 20 ms,
// so that a late turn is caught up and the pace never drifts. Ends once the
// receiver's room has closed.
class PyBlockStream {
 public:
  // Keeps the Python receiver object, not the native one, so the receiver stays alive as long as
  // the stream does. mix_ picks pull_mix over pull.
  PyBlockStream(py::object receiver, bool mix) : receiver_(std::move(receiver)), mix_(mix) {}

  // Takes its own Python object so the scheduled callback can capture it and keep the stream alive
  // until the callback runs.
  py::object anext(py::object self) {
    py::object loop = py::module_::import("asyncio").attr("get_running_loop")();
    // The first call binds the stream to the running loop and sets the first deadline to the
    // loop's current time, so the first block comes at once.
    if (!loop_) {
      loop_ = loop;
      next_deadline_ = loop.attr("time")().cast<double>();
    } else if (!loop_.is(loop)) {
      raise("a block stream is used from one event loop only");
    }
    // The deadline moves on with every call, not with every completed block. For example, from a
    // start of 100.00 the calls get 100.00, 100.02 and 100.04. If the next call comes at 100.07,
    // its deadline has already passed, so call_at runs it as soon as it can and the stream catches
    // up.
    const double deadline = next_deadline_;
    next_deadline_ += kBlockSeconds;
    py::object future = loop.attr("create_future")();
    // The lambda captures self and future by value, which holds Python references to both until
    // the loop has run it.
    loop.attr("call_at")(deadline, py::cpp_function([self, future] {
      if (future.attr("done")().cast<bool>()) return;  // cancelled meanwhile
      auto& stream = self.cast<PyBlockStream&>();
      auto& receiver = stream.receiver_.cast<PyReceiver&>();
      // Checked before pulling, so a closed room ends the iteration instead of raising the pull's
      // error.
      if (receiver.native().closed()) {
        // Setting StopAsyncIteration as the future's exception is what ends an async for loop over
        // the stream.
        future.attr("set_exception")(py::module_::import("builtins").attr("StopAsyncIteration")());
        return;
      }
      try {
        future.attr("set_result")(stream.mix_ ? py::object(receiver.pull_mix()) : py::object(receiver.pull()));
      } catch (py::error_already_set& e) {
        future.attr("set_exception")(e.value());
      } catch (const VornException& e) {
        // The room closed between the check and the pull.
        future.attr("set_exception")(py::module_::import("builtins").attr("StopAsyncIteration")());
      }
    }));
    // The loop's future is the awaitable that __anext__ hands back.
    return future;
  }

 private:
  py::object receiver_;
  bool mix_;
  // Stays null until the first anext call; afterwards any other loop is refused.
  py::object loop_;
  // Has meaning only once loop_ is set; it always holds the deadline that the next call will get.
  double next_deadline_ = 0;
};

constexpr const char* kReceiverDoc = R"doc(The audio of a room, decoded in native code.

Made by VornRoom.receiver(). Every voice datagram of the room goes, on the
connection pool's thread, to a decoder of its own peer and media source
(jitter buffer, FEC and loss concealment as in VornDecoder); nothing crosses
into Python per datagram. A source's decoder is made at its first datagram
and released when its peer leaves or after 10 s without datagrams; at most
max_sources live at once (a new one releases the one heard from least
recently), and at most a second of datagrams waits for a pull per source.

Pull every 20 ms, from any thread, or iterate blocks() in asyncio. After the
room has closed every pull raises VornError.

Example:
    receiver = room.receiver(VornAudioDecoderConfig(sample_rate=48000))
    receiver.set_gain(peer_id, 0.5)
    async for blocks in receiver.blocks():
        for peer_id, (samples, is_silent) in blocks.items():
            ...  # samples: numpy float32 array of 960 samples (20 ms)

    # Or, instead (every pull takes the next 20 ms of every peer), the mix:
    # every peer with its gain, the muted left out.
    async for samples, is_silent in receiver.blocks(mix=True):
        ...
)doc";

constexpr const char* kBlockStreamDoc =
    "Async iterator of a receiver's 20 ms blocks on the event loop's clock; see VornRoomReceiver.blocks().";

}  // namespace

// Runs through define_later. py::class_ is a handle, so the copy taken by value still refers to
// the same Python type.
static void define_receiver(py::class_<PyReceiver> cls) {
  cls.def("pull", &PyReceiver::pull,
          "pull($self)\n--\n\n"
          "Decode the next 20 ms of every live source.\n\n"
          "Returns:\n"
          "    A dict from peer ID to a tuple (samples, is_silent) where\n"
          "    samples is a float32 numpy array of block_samples samples (interleaved for\n"
          "    stereo), the blocks of a peer's media sources added together, and is_silent\n"
          "    says whether all of it is silence.\n\n"
          "Raises VornError once the room has closed.\n");
  cls.def("pull_mix", &PyReceiver::pull_mix,
          "pull_mix($self)\n--\n\n"
          "Decode the next 20 ms of every live source and mix them, each peer with its gain,\n"
          "muted peers left out.\n\n"
          "Returns:\n"
          "    A tuple (samples, is_silent) where samples is a float32 numpy array of\n"
          "    block_samples samples and is_silent says whether every mixed block was silence.\n\n"
          "Raises VornError once the room has closed.\n");
  cls.def("pull_mix_into", &PyReceiver::pull_mix_into, py::arg("buffer"),
          "pull_mix_into($self, buffer)\n--\n\n"
          "As pull_mix, into a writable C-contiguous float32 buffer of exactly block_samples\n"
          "samples (VornError otherwise). Returns is_silent.\n");
  cls.def("set_gain", &PyReceiver::set_gain, py::arg("peer_id"), py::arg("gain"),
          "set_gain($self, peer_id, gain)\n--\n\n"
          "Set a peer's gain in the mix (default 1.0). VornError unless gain is finite.\n");
  cls.def("gain", &PyReceiver::gain, py::arg("peer_id"), "gain($self, peer_id)\n--\n\nA peer's gain in the mix.");
  cls.def("set_muted", &PyReceiver::set_muted, py::arg("peer_id"), py::arg("muted"),
          "set_muted($self, peer_id, muted)\n--\n\nLeave a peer out of the mix, or take it back in.");
  cls.def("is_muted", &PyReceiver::is_muted, py::arg("peer_id"),
          "is_muted($self, peer_id)\n--\n\nWhether a peer is left out of the mix.");
  // self comes in as a py::object so the stream keeps a reference to the Python receiver.
  cls.def(
      "blocks",
      [](py::object self, bool mix) { return PyBlockStream(std::move(self), mix); }, py::arg("mix") = false,
      "blocks($self, mix=False)\n--\n\n"
      "An async iterator yielding what pull() returns (pull_mix() with mix=True) every 20 ms,\n"
      "on absolute deadlines of the running loop's clock: the first at once, then one per\n"
      "20 ms from there, so a late turn is caught up and the pace does not drift. It ends\n"
      "when the room closes.\n");
  // Each property reads the native receiver on every access; nothing is cached.
  cls.def_property_readonly(
      "block_samples", [](const PyReceiver& r) { return r.native().block_samples(); },
      "Samples in one 20 ms block (sample_rate / 50, times 2 for stereo).");
  cls.def_property_readonly(
      "sample_rate", [](const PyReceiver& r) { return r.native().config().decoder.sample_rate; },
      "The output sample rate in Hz.");
  cls.def_property_readonly(
      "stereo", [](const PyReceiver& r) { return r.native().config().decoder.stereo; }, "Whether blocks are stereo.");
  cls.def_property_readonly(
      "live_sources", [](const PyReceiver& r) { return r.native().counters().live_sources; },
      "How many (peer, media source) decoders are live.");
  cls.def_property_readonly(
      "is_closed", [](const PyReceiver& r) { return r.native().closed(); }, "Whether the room has closed.");
  cls.def("__repr__", &PyReceiver::repr, kReprDoc);
  use_method_descriptors(cls);
}

static void define_block_stream(py::class_<PyBlockStream> cls) {
  // Returning self makes the stream its own async iterator.
  cls.def("__aiter__", [](py::object self) { return self; }, "__aiter__($self)\n--\n\nReturn self.");
  // Hands anext its own Python object, which the scheduled callback captures to keep the stream
  // alive.
  cls.def("__anext__", [](py::object self) { return self.cast<PyBlockStream&>().anext(self); },
          "__anext__($self)\n--\n\nThe next block, at its deadline.");
  use_method_descriptors(cls);
}

// Creates both Python types at once and leaves their members to define_later; each lambda captures
// its class_ handle by value.
void bind_receiver(py::module_& m) {
  py::class_<PyReceiver> receiver(m, "VornRoomReceiver", kReceiverDoc);
  py::class_<PyBlockStream> stream(m, "VornBlockStream", kBlockStreamDoc);
  define_later([receiver] { define_receiver(receiver); });
  define_later([stream] { define_block_stream(stream); });
}

py::object make_receiver(const std::shared_ptr<client::MediaTaps>& taps, const PyDecoderConfig* config,
                         uint32_t max_sources) {
  client::ReceiverConfig native;
  // A null config leaves the decoder part of ReceiverConfig at its default.
  if (config) native.decoder = config->config;
  native.max_sources = max_sources;
  // unwrap raises if the native receiver cannot be created, for example when the config is
  // refused, and nothing is attached then.
  auto receiver = unwrap(client::Receiver::create(native));
  // The receiver is attached to the room's taps before it is wrapped and handed to Python.
  taps->attach(receiver);
  return py::cast(PyReceiver(std::move(receiver)));
}

}  // namespace vorn::bindings
