// VornDecoder, VornAudioDecoderConfig and VornPosition.
#include <pybind11/pybind11.h>

#include <cstring>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "audio/config_ranges.hpp"
#include "audio/pipeline/decoder.hpp"
#include "bindings/arguments.hpp"
#include "bindings/audio_buffers.hpp"
#include "bindings/errors.hpp"
#include "bindings/json_convert.hpp"
#include "bindings/module_parts.hpp"
#include "bindings/object_guards.hpp"
#include "bindings/pipeline.hpp"
#include "bindings/signatures.hpp"
#include "bindings/value_repr.hpp"

namespace vorn::bindings {
namespace {

// Exposes an audio decoder to Python as VornDecoder, along with its config class
// VornAudioDecoderConfig and a read-only VornPosition value. PyDecoder owns one audio::Decoder and
// forwards each method to it. Before forwarding, it checks that the call runs on the object's
// owner thread and takes a borrow flag: exclusive for push, pop and pop_into, shared for the
// property reads. Each bind_* function creates its Python class at once and hands define_later a
// closure that adds the members afterwards. Positions leave the decoder as PyPosition values, and
// their coordinates are converted from fixed point only when read.
struct PyPosition {
  Position position;
};

// Uses the same fixed_to_coordinate conversion as the x, y and z properties, so the repr and the
// properties show equal values.
std::string position_repr(const Position& p) {
  // fmt prints a double in its shortest round-trip form, whole numbers
  // without a fractional part.
  return fmt::format("VornPosition(channel={}, x={}, y={}, z={})", p.channel, fixed_to_coordinate(p.x),
                     fixed_to_coordinate(p.y), fixed_to_coordinate(p.z));
}

// Copying is deleted, so exactly one wrapper owns the decoder and its thread binding, and pybind11
// must hold it by pointer.
class PyDecoder {
 public:
  static constexpr const char* kName = "VornDecoder";

  // unwrap takes the decoder out of the create result; if it throws, construction fails and no
  // PyDecoder exists without a decoder.
  explicit PyDecoder(const PyDecoderConfig& config) { decoder_ = unwrap(audio::Decoder::create(config.config)); }
  ~PyDecoder() {
    // Python may drop the last reference on any thread. On a foreign thread the decoder is
    // released from the unique_ptr without being deleted, so it leaks, and the drop is reported
    // under kName.
    if (!thread_.on_owner_thread()) {
      (void)decoder_.release();  // never freed on a foreign thread
      ThreadBinding::report_foreign_drop(kName);
    }
  }
  PyDecoder(const PyDecoder&) = delete;
  PyDecoder& operator=(const PyDecoder&) = delete;

 private:
  // At most one second of audio per call: a request is an allocation.
  void check_pop_size(std::string_view what, size_t count) const {
    const auto& config = decoder_->config();
    // The inclusive range 0..most accepts a zero count and rejects anything above one second's
    // worth for this rate and channel layout, before the decoder allocates anything; what names
    // the value in the error.
    const uint64_t most = audio::max_pop_samples(config.sample_rate, config.stereo);
    unwrap_void(audio::check_range(what, static_cast<uint64_t>(count), audio::ValueRange<uint64_t>{0, most}));
  }

  // A reading call: on the owner thread, shared with other readers.
  template <typename F>
  auto reading(F&& read) {
    // Helper behind every read-only accessor: the thread check runs first, then a shared borrow
    // that lasts while read runs. The lambda's result is returned by value after the guard ends.
    thread_.check(kName);
    BorrowFlag::Shared guard(borrow_);
    // The const cast lets the lambda reach only the decoder's const members, so a read under a
    // shared borrow cannot change decoder state.
    return read(static_cast<const audio::Decoder&>(*decoder_));
  }

 public:

  bool push(const py::bytes& datagram) {
    thread_.check(kName);
    // Exclusive, because pushing changes the decoder's buffered audio and its learned peer, stream
    // and positions.
    BorrowFlag::Exclusive guard(borrow_);
    char* data = nullptr;
    Py_ssize_t size = 0;
    // PyBytes_AsStringAndSize hands out the bytes object's own buffer, not a copy; datagram keeps
    // that object alive for the whole call. A nonzero return means a Python error is already set,
    // and error_already_set carries it up.
    if (PyBytes_AsStringAndSize(datagram.ptr(), &data, &size) != 0) throw py::error_already_set();
    return unwrap(decoder_->push({reinterpret_cast<const uint8_t*>(data), static_cast<size_t>(size)}));
  }

  py::tuple pop(USize num_samples) {
    thread_.check(kName);
    BorrowFlag::Exclusive guard(borrow_);
    // The size check comes before decoder_->pop, so an oversized request raises before any
    // decoding. For example, pop(960) on a 48 kHz mono decoder is inside the limit.
    check_pop_size("num_samples", num_samples);
    auto popped = unwrap(decoder_->pop(num_samples));
    const auto& samples = popped.first;
    // The list is created with every slot and each slot is filled in place. PyList_SET_ITEM takes
    // over the new float's reference, so no per-item decref is needed.
    py::list out(samples.size());
    for (size_t i = 0; i < samples.size(); ++i) {
      PyObject* value = PyFloat_FromDouble(samples[i]);
      // A failed float allocation leaves the Python error set; throwing propagates it, and out
      // drops the partly filled list.
      if (!value) throw py::error_already_set();
      PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(i), value);
    }
    // popped.second is the silence flag that pop() returns next to the samples.
    return py::make_tuple(std::move(out), popped.second);
  }

  bool pop_into(py::handle buffer) {
    thread_.check(kName);
    BorrowFlag::Exclusive guard(borrow_);
    FloatBuffer target(buffer);
    // Same limit as pop, with the buffer's length as the count. The samples are written straight
    // into the caller's memory through target.span(), so only the silence flag comes back.
    check_pop_size("buffer length", target.span().size());
    return unwrap(decoder_->pop_into(target.span()));
  }

  py::object position(U8 channel) {
    // The lookup result is unwrapped first, so a decoder error raises; an empty result then
    // becomes None instead of a position.
    auto found = unwrap(reading([&](const audio::Decoder& d) { return d.position(channel); }));
    if (!found) return py::none();
    return py::cast(PyPosition{*found});
  }

  py::list positions() {
    py::list out;
    // Each access builds a new list of PyPosition values, so changing the returned list never
    // touches the decoder.
    for (const Position& p : reading([](const audio::Decoder& d) { return d.positions(); }))
      out.append(py::cast(PyPosition{p}));
    return out;
  }

  uint64_t active_channels() {
    return reading([](const audio::Decoder& d) { return d.active_channels(); });
  }
  uint32_t peer_id() {
    return reading([](const audio::Decoder& d) { return d.peer_id(); });
  }
  uint32_t ssrc_id() {
    return reading([](const audio::Decoder& d) { return d.ssrc_id(); });
  }
  bool is_silent() {
    return reading([](const audio::Decoder& d) { return d.is_silent(); });
  }
  PyPipeline pipeline() {
    return reading([](const audio::Decoder& d) { return PyPipeline{d.pipeline()}; });
  }
  uint32_t sample_rate() {
    return reading([](const audio::Decoder& d) { return d.config().sample_rate; });
  }
  bool stereo() {
    return reading([](const audio::Decoder& d) { return d.config().stereo; });
  }
  // The shared borrow covers only d.dump(); unwrapping and the conversion to Python objects run
  // after it is released.
  py::object dump() { return json_to_python(unwrap(reading([](const audio::Decoder& d) { return d.dump(); }))); }

 private:
  // Owner thread that each method checks and that the destructor compares against before deciding
  // whether to free the decoder.
  ThreadBinding thread_;
  // Taken exclusively by push, pop and pop_into and shared by the reading helper, so a mutating
  // call cannot overlap another borrow on this object.
  BorrowFlag borrow_;
  // Set once in the constructor; the destructor either frees it normally or releases it on a
  // foreign thread.
  std::unique_ptr<audio::Decoder> decoder_;
};

// Its first line and the -- separator follow CPython's text-signature convention, so the signature
// shown for the class is VornDecoder(config).
constexpr const char* kDecoderDoc = R"doc(VornDecoder(config)
--

VORN audio decoder for decoding Opus packets into audio samples.

A decoder belongs to one remote peer. It learns the peer's ID, stream ID and
channel positions from the datagrams pushed into it, and handles jitter
buffering, Opus decoding, the audio processing pipeline and resampling to the
desired output format.

Example:
    decoders = {}

    async def follow_peers():
        async for rpc in room.rpcs():
            if "PeerJoined" in rpc:
                peer_id = rpc["PeerJoined"]["peer_id"]
                decoders[peer_id] = VornDecoder(VornAudioDecoderConfig(sample_rate=48000))
            elif "PeerLeft" in rpc:
                decoders.pop(rpc["PeerLeft"]["peer_id"], None)

    async def receive_voice():
        async for datagram in room.datagrams():
            decoder = decoders.get(datagram.peer_id)
            if decoder is not None:
                decoder.push(datagram.data)

    async def play():
        while True:  # every 20 ms, for each decoder
            for decoder in decoders.values():
                samples, is_silent = decoder.pop(960)  # 960 samples = 20ms at 48kHz mono
            await asyncio.sleep(0.02)

    # The three run side by side, on the thread that owns the decoders.
    await asyncio.gather(follow_peers(), receive_voice(), play())
)doc";

constexpr const char* kDecoderConfigDoc = R"doc(VornAudioDecoderConfig(sample_rate=48000, stereo=False)
--

Configuration for creating an VORN audio decoder.
)doc";

}  // namespace

// Fills in a class object that bind_decoder created earlier; each method docstring opens with a
// text signature in which $self stands for the bound instance.
static void define_decoder(py::class_<PyDecoder> cls) {
  // The factory returns a unique_ptr, so pybind11 takes ownership of a heap PyDecoder, which can
  // be neither copied nor moved.
  cls.def(py::init([](const PyDecoderConfig& config) { return std::make_unique<PyDecoder>(config); }),
          py::arg("config"),
          "__init__($self, config)\n--\n\n"
          "Create a new decoder with the given configuration.\n");
  cls.def("push", &PyDecoder::push, py::arg("datagram"),
          "push($self, datagram)\n--\n\n"
          "Push an incoming datagram into the decoder.\n\n"
          "Args:\n"
          "    datagram: Raw datagram bytes received from the room\n\n"
          "Returns:\n"
          "    True if the channel positions changed with this datagram\n");
  cls.def("pop", &PyDecoder::pop, py::arg("num_samples"),
          "pop($self, num_samples)\n--\n\n"
          "Pop decoded audio samples from the decoder.\n\n"
          "Args:\n"
          "    num_samples: Number of samples to decode. For stereo, this is the\n"
          "        total number of samples (frames * 2).\n"
          "        An odd count for stereo is allowed at every rate: the last frame is split,\n"
          "        its left sample ends this result and its right sample starts the next pop.\n"
          "        At most one second of audio (sample_rate, times 2 for stereo); VornError otherwise.\n\n"
          "Returns:\n"
          "    A tuple of (samples, is_silent) where:\n"
          "    - samples: List of f32 samples in range [-1, 1]\n"
          "    - is_silent: Whether the output is silence\n");
  cls.def("pop_into", &PyDecoder::pop_into, py::arg("buffer"),
          "pop_into($self, buffer)\n--\n\n"
          "Pop decoded audio samples into a writable float32 buffer (e.g. a numpy array).\n\n"
          "Fills the whole buffer, as pop(len(buffer)) would, without building a list.\n"
          "The buffer holds at most one second of audio, as for pop.\n"
          "If decoding fails, the buffer may be partly written.\n\n"
          "Args:\n"
          "    buffer: Writable C-contiguous float32 buffer\n\n"
          "Returns:\n"
          "    Whether the output is silence\n");
  cls.def("position", &PyDecoder::position, py::arg("channel"),
          "position($self, channel)\n--\n\n"
          "Position of a single channel from the most recently pushed datagram, if it is active.\n");
  cls.def("dump", &PyDecoder::dump,
          "dump($self)\n--\n\n"
          "Dump the decoder state for debugging, including jitter buffer statistics.\n\n"
          "Returns:\n"
          "    A dict describing resampler, jitter buffer, opus decoder and pipeline\n");
  cls.def_property_readonly("positions", &PyDecoder::positions,
                            "3D positions transmitted with the most recently pushed datagram, one per active channel.");
  cls.def_property_readonly("active_channels", &PyDecoder::active_channels,
                            "Bitmask of the channels the most recently pushed datagram was transmitted on.");
  cls.def_property_readonly("peer_id", &PyDecoder::peer_id,
                            "Peer ID of the most recently pushed datagram, 0 before the first push.");
  cls.def_property_readonly(
      "ssrc_id", &PyDecoder::ssrc_id,
      "Stream ID of the most recently pushed datagram, distinguishing successive streams of a peer.");
  cls.def_property_readonly("is_silent", &PyDecoder::is_silent,
                            "Returns whether the decoder is currently outputting silence.\n\n"
                            "True while the peer is not inside a talk spurt: before its first packet, after\n"
                            "a packet that ends a spurt (sent when a voice activity effect in the peer's\n"
                            "encoder detects silence) and after 200 ms without packets. A voice activity\n"
                            "effect in this decoder's pipeline marks the is_silent of pop() instead.");
  cls.def_property_readonly("pipeline", &PyDecoder::pipeline,
                            "Get a reference to the audio processing pipeline.\n"
                            "Use this to add VAD, APM, VI or custom effects to the decoder output.\n\n"
                            "Like every use of the decoder, reading it works only on the decoder's own\n"
                            "thread; the handle it returns may then be used from any thread.");
  cls.def_property_readonly("sample_rate", &PyDecoder::sample_rate, "Get the configured output sample rate.");
  cls.def_property_readonly("stereo", &PyDecoder::stereo, "Get whether the decoder outputs stereo.");
  use_method_descriptors(cls);
}

void bind_decoder(py::module_& m) {
  py::class_<PyDecoder> cls(m, "VornDecoder", kDecoderDoc);
  // The class object exists as soon as this returns, while its members are added when define_later
  // runs the closure; the closure holds its own copy of the cls handle.
  define_later([cls] { define_decoder(cls); });
}

static void define_decoder_config(py::class_<PyDecoderConfig> cls) {
  // Only sample_rate and stereo come from the arguments; complexity and burst_delay_ms keep the
  // values DecoderConfig gives them. check_config checks the assembled config before it is
  // wrapped.
  cls.def(py::init([](U32 sample_rate, bool stereo) {
            audio::DecoderConfig c{sample_rate, stereo};
            unwrap_void(audio::check_config(c));
            return PyDecoderConfig{c};
          }),
          py::arg("sample_rate") = U32{48000}, py::arg("stereo") = false,
          "__init__($self, sample_rate=48000, stereo=False)\n--\n\n"
          "Create a new decoder configuration.\n\n"
          "Args:\n"
          "    sample_rate: Output sample rate in Hz (default: 48000)\n"
          "    stereo: Whether to output stereo (default: False)\n\n"
          "sample_rate must be in range 8000..=384000 (here and on assignment); VornError otherwise.\n");
  // The range passed here is what the setter enforces on assignment, the same kSampleRateRange
  // that check_config applies at construction per the docstring.
  def_ranged_property<U32>(cls, "sample_rate", &audio::DecoderConfig::sample_rate, audio::kSampleRateRange,
      "Output sample rate in Hz\nMust be in range 8000..=384000.");
  def_value_property<bool>(
      cls, "stereo", [](const PyDecoderConfig& s) { return s.config.stereo; },
      [](PyDecoderConfig& s, bool v) { s.config.stereo = v; }, "Whether output should be stereo");
  def_ranged_property<U32>(cls, "complexity", &audio::DecoderConfig::complexity, audio::kDecoderComplexityRange,
      "Opus decoder complexity 0..=10 (default: 7). It changes only how packets are decoded:\n"
      "from 5 lost packets are concealed by a neural model, from 6 decoded speech is enhanced\n"
      "(7 and up: the stronger enhancement). Higher values cost more CPU per decoder.");
  // Compile-time check that the range exposed to Python ends at kMaxBurstDelayMs, so the two
  // limits cannot drift apart.
  static_assert(audio::kBurstDelayRange.hi == audio::kMaxBurstDelayMs, "one limit for the burst delay");
  def_ranged_property<U32>(cls, "burst_delay_ms", &audio::DecoderConfig::burst_delay_ms, audio::kBurstDelayRange,
      "Playout delay in ms (20 ms steps, 0..=60, default: 0) the jitter buffer may add while\n"
      "packets are lost in bursts, so that the packet after a burst arrives in time to rebuild it\n"
      "from its deep redundancy; it gives the delay back after 5 s without a burst. 0 keeps the\n"
      "delay fixed (the default).");
  cls.def(
      "__repr__",
      [](const PyDecoderConfig& s) {
        // Each value is converted to a Python int or bool before fields_repr formats it, in the
        // order listed.
        return fields_repr("VornAudioDecoderConfig",
                           {{"sample_rate", py::int_(s.config.sample_rate)},
                             {"stereo", py::bool_(s.config.stereo)},
                             {"complexity", py::int_(s.config.complexity)}});
      },
      kReprDoc);
  use_method_descriptors(cls);
}

void bind_decoder_config(py::module_& m) {
  py::class_<PyDecoderConfig> cls(m, "VornAudioDecoderConfig", kDecoderConfigDoc);
  define_later([cls] { define_decoder_config(cls); });
}

// Every property is read-only and returns a converted value, so a VornPosition cannot be changed
// from Python.
static void define_position(py::class_<PyPosition> cls) {
  cls.def_property_readonly(
      "channel", [](const PyPosition& s) { return s.position.channel; }, "Channel index in range 0..=63");
  cls.def_property_readonly("x", [](const PyPosition& s) { return fixed_to_coordinate(s.position.x); });
  cls.def_property_readonly("y", [](const PyPosition& s) { return fixed_to_coordinate(s.position.y); });
  cls.def_property_readonly("z", [](const PyPosition& s) { return fixed_to_coordinate(s.position.z); });
  cls.def("__repr__", [](const PyPosition& s) { return position_repr(s.position); },
          "__repr__($self)\n--\n\nReturn repr(self).");
  use_method_descriptors(cls);
}

void bind_position(py::module_& m) {
  py::class_<PyPosition> cls(m, "VornPosition", "A 3D position on a channel, as carried in a datagram header.");
  define_later([cls] { define_position(cls); });
}

}  // namespace vorn::bindings
