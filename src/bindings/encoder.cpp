// VornEncoder and VornAudioEncoderConfig.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <memory>
#include <optional>

#include "audio/config_ranges.hpp"
#include "audio/pipeline/encoder.hpp"
#include "bindings/arguments.hpp"
#include "bindings/errors.hpp"
#include "bindings/json_convert.hpp"
#include "bindings/module_parts.hpp"
#include "bindings/object_guards.hpp"
#include "bindings/pipeline.hpp"
#include "bindings/signatures.hpp"
#include "bindings/value_repr.hpp"

namespace vorn::bindings {
namespace {

// Exposes the audio encoder to Python as VornEncoder, along with its config class
// VornAudioEncoderConfig. PyEncoderConfig carries an audio::EncoderConfig built and range-checked
// from Python, and PyEncoder owns the audio::Encoder created from it and a peer ID. Samples enter
// through push after a shape check, and encoded datagrams leave through pop as bytes, one per
// call, until pop returns None. Each PyEncoder method first checks the owner thread and then takes
// a borrow flag: exclusive for push, pop and the position setters, shared for dump and the
// property reads. As with the other classes, members are added later through define_later.
struct PyEncoderConfig {
  audio::EncoderConfig config;
};

// Copying is deleted, so exactly one wrapper owns the encoder and its thread binding, and pybind11
// must hold it by pointer.
class PyEncoder {
 public:
  static constexpr const char* kName = "VornEncoder";

  // peer_id goes unchanged to Encoder::create; per the constructor docstring, 0 leaves the room to
  // fill in the ID when sending.
  PyEncoder(const PyEncoderConfig& config, uint32_t peer_id) {
    encoder_ = unwrap(audio::Encoder::create(config.config, peer_id));
  }
  ~PyEncoder() {
    // Same drop rule as the decoder: on a foreign thread the encoder is released from the
    // unique_ptr and leaked, never deleted there, and the drop is reported.
    if (!thread_.on_owner_thread()) {
      (void)encoder_.release();  // never freed on a foreign thread
      ThreadBinding::report_foreign_drop(kName);
    }
  }
  PyEncoder(const PyEncoder&) = delete;
  PyEncoder& operator=(const PyEncoder&) = delete;

  void push(const Samples& samples) {
    thread_.check(kName);
    BorrowFlag::Exclusive guard(borrow_);
    // The shape is checked against the encoder's stereo setting before any sample reaches it, so a
    // mismatched array raises and the encoder is left untouched.
    unwrap_void(audio::check_shape(samples.shape(), encoder_->config().stereo));
    encoder_->push(samples.span());
  }

  // Removes at most one datagram per call; callers loop until None to drain everything pending.
  py::object pop() {
    thread_.check(kName);
    BorrowFlag::Exclusive guard(borrow_);
    const auto popped = unwrap(encoder_->pop());
    if (!popped) return py::none();
    const auto& d = *popped;
    // py::bytes copies the datagram into a new Python object, so the returned bytes do not depend
    // on the popped value, which is destroyed on return.
    return py::make_tuple(py::bytes(reinterpret_cast<const char*>(d.bytes.data()), d.bytes.size()),
                          d.silence_changed, d.is_silent);
  }

  void set_position(double x, double y, double z, U8 channel) {
    thread_.check(kName);
    BorrowFlag::Exclusive guard(borrow_);
    // Coordinates pass through as doubles and the encoder does the fixed-point storage; any error
    // it reports for the values or the channel is raised through unwrap_void.
    unwrap_void(encoder_->set_position(x, y, z, channel));
  }

  void clear_position(U8 channel) {
    thread_.check(kName);
    BorrowFlag::Exclusive guard(borrow_);
    // Exclusive, because dropping a channel changes what the next datagrams carry.
    unwrap_void(encoder_->clear_position(channel));
  }

  // Unlike the decoder's dump, this result needs no unwrap, and json_to_python runs while the
  // shared borrow is still held.
  py::object dump() {
    thread_.check(kName);
    BorrowFlag::Shared guard(borrow_);
    return json_to_python(encoder_->dump());
  }

  uint32_t sample_rate() {
    thread_.check(kName);
    BorrowFlag::Shared guard(borrow_);
    return encoder_->config().sample_rate;
  }
  bool stereo() {
    thread_.check(kName);
    BorrowFlag::Shared guard(borrow_);
    return encoder_->config().stereo;
  }
  bool is_silent() {
    thread_.check(kName);
    BorrowFlag::Shared guard(borrow_);
    return encoder_->is_silent();
  }
  PyPipeline pipeline() {
    thread_.check(kName);
    BorrowFlag::Shared guard(borrow_);
    return PyPipeline{encoder_->pipeline()};
  }

 private:
  // Owner thread that each method checks and that the destructor compares against.
  ThreadBinding thread_;
  // Exclusive for push, pop and the position calls, shared for the reads.
  BorrowFlag borrow_;
  // Set once in the constructor; the destructor either frees it normally or releases it on a
  // foreign thread.
  std::unique_ptr<audio::Encoder> encoder_;
};

constexpr const char* kEncoderDoc = R"doc(VornEncoder(config, peer_id=0)
--

VORN audio encoder for encoding audio samples into Opus packets.

The encoder handles resampling, audio processing pipeline, and Opus encoding.
The positions set on the encoder decide on which channels the peer transmits;
a fresh encoder sends on channel 0 at the origin.

Example:
    config = VornAudioEncoderConfig(sample_rate=48000, stereo=False)
    encoder = VornEncoder(config)
    encoder.push(samples)
    while (result := encoder.pop()) is not None:
        datagram, silence_changed, is_silent = result
        room.send_datagram(datagram)
)doc";

// The signature line lists the constructor's defaults; dred_duration_ms is not among the
// parameters and is set only through its property.
constexpr const char* kConfigDoc = R"doc(VornAudioEncoderConfig(sample_rate=48000, stereo=False, application_voip=True, bitrate_bps=None, packet_loss_perc=15, position_update_interval_ms=0)
--

Configuration for creating an VORN audio encoder.
)doc";

}  // namespace

static void define_encoder(py::class_<PyEncoder> cls) {
  // The factory returns a unique_ptr, so pybind11 owns the heap PyEncoder; the peer_id default
  // U32{0} matches the docstring's signature line.
  cls.def(py::init([](const PyEncoderConfig& config, U32 peer_id) { return std::make_unique<PyEncoder>(config, peer_id); }),
          py::arg("config"), py::arg("peer_id") = U32{0},
          "__init__($self, config, peer_id=0)\n--\n\n"
          "Create a new encoder with the given configuration.\n\n"
          "Args:\n"
          "    config: Encoder configuration\n"
          "    peer_id: Own peer ID stamped into every datagram. Leave at 0 to have the room fill it in\n"
          "        when sending, which also survives rejoins and reconnects.\n");
  cls.def("push", &PyEncoder::push, py::arg("samples"),
          "push($self, samples)\n--\n\n"
          "Push raw audio samples into the encoder.\n\n"
          "Args:\n"
          "    samples: List or array of f32 samples in range [-1, 1].\n"
          "        For stereo, samples should be interleaved (L, R, L, R, ...).\n"
          "        A float array of any dtype, order or strides is read as floats; an int16 array\n"
          "        is scaled by 1/32768 (full scale is 1.0); other integer arrays, bytes and\n"
          "        bytearray raise TypeError. A 2-D array is (frames, channels) and must have the\n"
          "        encoder's channels (1 for mono, 2 for stereo), else VornError. Lists and tuples\n"
          "        of numbers are read as floats, unscaled.\n");
  cls.def("pop", &PyEncoder::pop,
          "pop($self)\n--\n\n"
          "Pop an encoded datagram from the encoder.\n\n"
          "Returns:\n"
          "    A tuple of (datagram_bytes, silence_changed, is_silent) or None if nothing is pending.\n"
          "    - datagram_bytes: The encoded datagram ready for room.send_datagram()\n"
          "    - silence_changed: True if the silence state changed since the previous pop\n"
          "    - is_silent: Current silence state\n");
  // channel is the last parameter with default U8{0}, so set_position(x, y, z) places channel 0.
  cls.def("set_position", &PyEncoder::set_position, py::arg("x"), py::arg("y"), py::arg("z"),
          py::arg("channel") = U8{0},
          "set_position($self, x, y, z, channel=0)\n--\n\n"
          "Set the 3D position for a channel.\n\n"
          "Setting a position also makes the encoder transmit on that channel. Up to twelve channels\n"
          "can be active at once. Coordinates are stored as fixed point with 1/16 resolution.\n\n"
          "Args:\n"
          "    x, y, z: Position in the room's coordinate system\n"
          "    channel: Channel index in range 0..=63 (default: 0)\n");
  cls.def("clear_position", &PyEncoder::clear_position, py::arg("channel"),
          "clear_position($self, channel)\n--\n\n"
          "Stop transmitting on a channel and drop its position.\n\n"
          "Args:\n"
          "    channel: Channel index in range 0..=63\n");
  cls.def("dump", &PyEncoder::dump,
          "dump($self)\n--\n\n"
          "Dump the encoder state for debugging.\n\n"
          "Returns:\n"
          "    A dict describing resampler, queue, opus encoder and pipeline\n");
  cls.def_property_readonly("pipeline", &PyEncoder::pipeline,
                            "Get a reference to the audio processing pipeline.\n"
                            "Use this to add VAD, APM, VI or custom effects to the encoder.\n\n"
                            "Like every use of the encoder, reading it works only on the encoder's own\n"
                            "thread; the handle it returns may then be used from any thread.");
  cls.def_property_readonly("sample_rate", &PyEncoder::sample_rate, "Get the configured sample rate.");
  cls.def_property_readonly("stereo", &PyEncoder::stereo, "Get whether the encoder is configured for stereo.");
  cls.def_property_readonly("is_silent", &PyEncoder::is_silent,
                            "Returns whether the encoder is currently in a silent state.\n\n"
                            "Only a voice activity effect in the encoder's pipeline makes it silent;\n"
                            "without one the encoder sends every block.");
  use_method_descriptors(cls);
}

void bind_encoder(py::module_& m) {
  py::class_<PyEncoder> cls(m, "VornEncoder", kEncoderDoc);
  define_later([cls] { define_encoder(cls); });
}

static void define_encoder_config(py::class_<PyEncoderConfig> cls) {
  cls.def(py::init([](U32 sample_rate, bool stereo, bool application_voip, std::optional<U32> bitrate_bps,
                      U32 packet_loss_perc, U64 position_update_interval_ms) {
            // The arguments are copied onto a default EncoderConfig, so fields without a
            // parameter, such as dred_duration_ms, keep their defaults. check_config then runs
            // once on the whole config.
            audio::EncoderConfig c;
            c.sample_rate = sample_rate;
            c.stereo = stereo;
            c.application_voip = application_voip;
            // A missing bitrate comes from default_bitrate for the stereo value given here. For
            // example, stereo=True with bitrate_bps=None gets the stereo default, and changing
            // stereo later through the property does not change it.
            c.bitrate_bps = bitrate_bps ? bitrate_bps->value : audio::EncoderConfig::default_bitrate(stereo);
            c.packet_loss_perc = packet_loss_perc;
            c.position_update_interval_ms = position_update_interval_ms;
            unwrap_void(audio::check_config(c));
            return PyEncoderConfig{c};
          }),
          py::arg("sample_rate") = U32{48000}, py::arg("stereo") = false, py::arg("application_voip") = true,
          py::arg("bitrate_bps") = py::none(), py::arg("packet_loss_perc") = U32{15},
          py::arg("position_update_interval_ms") = U64{0},
          "__init__($self, sample_rate=48000, stereo=False, application_voip=True, bitrate_bps=None, "
          "packet_loss_perc=15, position_update_interval_ms=0)\n--\n\n"
          "Create a new encoder configuration.\n\n"
          "Args:\n"
          "    sample_rate: Input sample rate in Hz (default: 48000)\n"
          "    stereo: Whether input is stereo (default: False)\n"
          "    application_voip: Optimize for voice (default: True)\n"
          "    bitrate_bps: Target bitrate in bps (default: 32000 for mono, 128000 for stereo)\n"
          "    packet_loss_perc: Expected packet loss % (default: 15)\n"
          "    position_update_interval_ms: Periodic position refresh in ms, 0 = only on change (default: 0)\n\n"
          "Each value is checked here and on assignment: sample_rate 8000..=384000, bitrate_bps\n"
          "6000..=256000, packet_loss_perc 0..=100, position_update_interval_ms 0..=3600000;\n"
          "VornError otherwise.\n");
  cls.def_static(
      "voice_mono",
      [](U32 sample_rate) {
        // Only sample_rate is set; every other field, bitrate included, keeps EncoderConfig's own
        // defaults rather than going through default_bitrate.
        audio::EncoderConfig c;
        c.sample_rate = sample_rate;
        unwrap_void(audio::check_config(c));
        return PyEncoderConfig{c};
      },
      py::arg("sample_rate"), "voice_mono(sample_rate)\n--\n\nCreate configuration optimized for mono voice.");
  cls.def_static(
      "music_stereo",
      [](U32 sample_rate) {
        // Sets stereo, music mode and a fixed 128000 bps on top of the defaults; check_config
        // still validates the sample rate passed in.
        audio::EncoderConfig c;
        c.sample_rate = sample_rate;
        c.stereo = true;
        c.application_voip = false;
        c.bitrate_bps = 128000;
        unwrap_void(audio::check_config(c));
        return PyEncoderConfig{c};
      },
      py::arg("sample_rate"), "music_stereo(sample_rate)\n--\n\nCreate configuration optimized for stereo music/audio.");
  def_ranged_property<U32>(cls, "sample_rate", &audio::EncoderConfig::sample_rate, audio::kSampleRateRange,
      "Input sample rate in Hz (will be resampled internally)\nMust be in range 8000..=384000.");
  def_value_property<bool>(
      cls, "stereo", [](const PyEncoderConfig& s) { return s.config.stereo; },
      [](PyEncoderConfig& s, bool v) { s.config.stereo = v; }, "Whether input audio is stereo");
  def_value_property<bool>(
      cls, "application_voip", [](const PyEncoderConfig& s) { return s.config.application_voip; },
      [](PyEncoderConfig& s, bool v) { s.config.application_voip = v; },
      "Whether to optimize for voice (VoIP) or music/audio");
  def_ranged_property<U32>(cls, "bitrate_bps", &audio::EncoderConfig::bitrate_bps, audio::kBitrateRange,
      "Target bitrate in bits per second\nMust be in range 6000..=256000.");
  def_ranged_property<U32>(cls, "packet_loss_perc", &audio::EncoderConfig::packet_loss_perc, audio::kPacketLossRange,
      "Expected packet loss percentage (for FEC tuning)\nMust be in range 0..=100.");
  // The only U64 field: its upper bound of 3600000 ms does not fit the U32 used by the other
  // ranged properties.
  def_ranged_property<U64>(cls, "position_update_interval_ms", &audio::EncoderConfig::position_update_interval_ms, audio::kPositionUpdateIntervalRange,
      "Interval in milliseconds at which positions are re-sent even without changes; 0 disables\n"
      "periodic updates so positions only go out when they change\nMust be in range 0..=3600000.");
  // No constructor argument sets this field; it changes only through this property, under the same
  // range check.
  def_ranged_property<U32>(cls, "dred_duration_ms", &audio::EncoderConfig::dred_duration_ms, audio::kDredDurationRange,
      "Deep redundancy in milliseconds (10 ms steps): every packet carries this much\n"
      "compressed past speech, from which a decoder rebuilds a burst of lost packets; 0 sends none\n"
      "(default: 200)\nMust be in range 0..=1040.");
  cls.def(
      "__repr__",
      [](const PyEncoderConfig& s) {
        const auto& c = s.config;
        // Each field is converted to a Python int or bool before fields_repr formats it, in the
        // order listed.
        return fields_repr("VornAudioEncoderConfig",
                           {{"sample_rate", py::int_(c.sample_rate)},
                            {"stereo", py::bool_(c.stereo)},
                            {"application_voip", py::bool_(c.application_voip)},
                            {"bitrate_bps", py::int_(c.bitrate_bps)},
                            {"packet_loss_perc", py::int_(c.packet_loss_perc)},
                            {"position_update_interval_ms", py::int_(c.position_update_interval_ms)}});
      },
      kReprDoc);
  use_method_descriptors(cls);
}

void bind_encoder_config(py::module_& m) {
  py::class_<PyEncoderConfig> cls(m, "VornAudioEncoderConfig", kConfigDoc);
  // The class object exists at once; its members are added when define_later runs the closure,
  // which holds its own copy of the cls handle.
  define_later([cls] { define_encoder_config(cls); });
}

}  // namespace vorn::bindings
