"""VORN Python module: voice rooms, Opus audio with effects, and access tokens."""

import array
from collections.abc import Awaitable, Sequence
from types import TracebackType
from typing import Any, ClassVar, Literal, final

import numpy
import numpy.typing

# PCM accepted by push methods: floats in -1..1, mono or interleaved stereo,
# or a 2-D array of (frames, channels). C-contiguous float32 arrays are read
# in place; other float arrays and sequences are copied; int16 arrays are
# scaled by 1/32768. Other integer arrays, bytes and bytearray are refused.
_Samples = (
    Sequence[float]
    | numpy.typing.NDArray[numpy.floating[Any]]
    | numpy.typing.NDArray[numpy.int16]
    | array.array[float]
    | array.array[int]
)
# A writable, C-contiguous float32 buffer.
_FloatBuffer = numpy.typing.NDArray[numpy.float32] | array.array[float]

# pybind11 builds the classes with a metaclass of its own (a subclass of type).
class _pybind11_type(type): ...

# What every enumeration has: one shared object per member, int() of its value,
# equality with members of its class and with integers, no ordering.
class _Enumeration(metaclass=_pybind11_type):
    def __int__(self) -> int: ...
    def __index__(self) -> int: ...
    def __eq__(self, other: object) -> bool: ...
    def __ne__(self, other: object) -> bool: ...
    def __hash__(self) -> int: ...

class VornError(Exception):
    """Every failure of the library's own operations; its one argument is the message."""

# Classes, in the module's order.

@final
class VornConnectionPool(metaclass=_pybind11_type):
    """Connection pool for managing room connections; usable with `async with`."""

    def __init__(self, threads: int = 1) -> None: ...
    def __aenter__(self) -> Awaitable[VornConnectionPool]: ...
    def __aexit__(
        self,
        _exc_type: type[BaseException] | None,
        _exc_val: BaseException | None,
        _exc_tb: TracebackType | None,
    ) -> Awaitable[Literal[False]]: ...
    def join_room(
        self,
        gateway: str,
        token: str | None = None,
        room_name: str | None = None,
        user_data: Any = None,
        parameters: dict[str, Any] | None = None,
        channel_masks: dict[int, int] | None = None,
        cipher: VornCipher | None = None,
        authorization: str | dict[str, Any] | None = None,
    ) -> VornRoom:
        """Join a room on the VORN server; await the room's joined() for the connection.

        Internal parameters ("__internal") apply only from ``parameters``, never from
        an ``authorization``. A str argument without a UTF-8 form raises VornError
        "{argument} is not valid UTF-8". A server that accepts the hello but does not
        join within 10 s ends the attempt with the status message "join timeout".
        """
    def shutdown(self) -> None:
        """Shut down the connection pool and all rooms."""

@final
class VornRoom(metaclass=_pybind11_type):
    """A room for voice chat; events come from separate streams."""

    @property
    def id(self) -> int: ...
    @property
    def name(self) -> str | None: ...
    @property
    def customer(self) -> str | None: ...
    @property
    def own_peer_id(self) -> int | None: ...
    @property
    def stats(self) -> VornConnectionStats | None: ...
    @property
    def peers(self) -> dict[int, Any]:
        """The other peers in the room: peer ID to user data as the events show it.

        A peer is in it from its PeerJoined until its PeerLeft; empty until the room
        has joined and again from the end of a session until the next join.
        """
    def joined(self) -> Awaitable[tuple[int, str, str]]:
        """Wait for the room to be joined: (own peer ID, room ID, customer)."""
    def send_datagram(self, data: bytes) -> None:
        """Send a voice datagram to the room (sender 0 is stamped with the own peer ID).

        Only while the room is joined: before the join and while it reconnects it
        raises VornError "room is not joined; ...", on a closed room "room has been closed".
        """
    def send_rpc(self, rpc: dict[str, Any]) -> None:
        """Send a room command given as a dict naming one call.

        Raises VornError "invalid rpc format: ..." before anything is sent when the dict
        is not one call (Ping, ChangeSelf, SetChannelMasks, SendMessage), or when the
        call exceeds 1 MiB once packed and sealed (for ChangeSelf: when the hellos of
        later connects would). What the application sends never ends a session.

        Before the join and while the room reconnects the call waits and is sent, in
        order, once the room has joined; when 256 calls (or 4 MiB of payload) wait
        already it raises VornError "room is not joined and too many calls wait for it ...".
        """
    def set_channel_masks(self, masks: dict[int, int], reset: bool = True) -> None:
        """Tell the server which channels of which peers to receive.

        Raises VornError "invalid rpc format: ..." when the call would exceed 1 MiB;
        waits for the join as send_rpc does.
        """
    def close(self) -> None:
        """Close the room connection."""
    def datagrams(self) -> VornDatagramStream:
        """Get an async iterator for datagrams."""
    def rpcs(self) -> VornRpcStream:
        """Get an async iterator for RPCs and status changes, delivered as dicts."""
    def receiver(self, config: VornAudioDecoderConfig | None = None, max_sources: int = 64) -> VornRoomReceiver:
        """Attach a receiver: the room's voice decoded in native code, one decoder per peer and media source."""
    def create_socket(
        self,
        remote_peer_id: int,
        kind: VornSocketType = ...,
        priority: int = 0,
        label: int = 0,
    ) -> VornSocket:
        """Open a socket to a peer for arbitrary data (default kind: Reliable).

        The peer must be in ``peers``: VornError "failed to create socket; the room is not
        connected" while the room is not joined, "failed to create socket; peer {id} is
        not in the room" for any other peer.
        """
    def sockets(self) -> VornSocketStream:
        """Get an async iterator for messages on sockets opened by either side."""
    def dump(self) -> dict[str, Any]:
        """Dump the room state for debugging (the token redacted)."""
    def __enter__(self) -> None: ...
    def __exit__(
        self,
        _exc_type: type[BaseException] | None,
        _exc_val: BaseException | None,
        _exc_tb: TracebackType | None,
    ) -> None: ...

@final
class VornConnectionStats(metaclass=_pybind11_type):
    """Statistics for the underlying connection of a room."""

    @property
    def udp_tx_datagrams(self) -> int: ...
    @property
    def udp_tx_bytes(self) -> int: ...
    @property
    def udp_tx_loss(self) -> float: ...
    @property
    def udp_rx_datagrams(self) -> int: ...
    @property
    def udp_rx_bytes(self) -> int: ...
    @property
    def cwnd(self) -> int: ...
    @property
    def congestion_events(self) -> int: ...
    @property
    def rtt(self) -> float: ...

@final
class VornDatagram(metaclass=_pybind11_type):
    """A voice datagram received from a peer."""

    @property
    def room_ref(self) -> int: ...
    @property
    def peer_id(self) -> int: ...
    @property
    def ssrc_id(self) -> int: ...
    @property
    def channel_mask(self) -> int: ...
    @property
    def data(self) -> bytes: ...

@final
class VornDatagramStream(metaclass=_pybind11_type):
    """Async iterator over incoming datagrams."""

    def __aiter__(self) -> VornDatagramStream: ...
    def __anext__(self) -> Awaitable[VornDatagram]: ...

@final
class VornRpcStream(metaclass=_pybind11_type):
    """Async iterator over incoming RPCs, each a dict with the event name as its only key."""

    def __aiter__(self) -> VornRpcStream: ...
    def __anext__(self) -> Awaitable[dict[str, Any]]: ...

@final
class VornRoomReceiver(metaclass=_pybind11_type):
    """The audio of a room, decoded in native code; pulled as 20 ms blocks per peer or as a mix."""

    def pull(self) -> dict[int, tuple[numpy.typing.NDArray[numpy.float32], bool]]:
        """The next 20 ms of every peer: peer ID to (samples, is_silent)."""
    def pull_mix(self) -> tuple[numpy.typing.NDArray[numpy.float32], bool]:
        """The next 20 ms of every peer mixed with its gain, muted peers left out: (samples, is_silent)."""
    def pull_mix_into(self, buffer: _FloatBuffer) -> bool:
        """As pull_mix, into a float32 buffer of block_samples samples; returns is_silent."""
    def set_gain(self, peer_id: int, gain: float) -> None:
        """Set a peer's gain in the mix (finite; default 1.0)."""
    def gain(self, peer_id: int) -> float:
        """A peer's gain in the mix."""
    def set_muted(self, peer_id: int, muted: bool) -> None:
        """Leave a peer out of the mix, or take it back in."""
    def is_muted(self, peer_id: int) -> bool:
        """Whether a peer is left out of the mix."""
    def blocks(self, mix: bool = False) -> VornBlockStream:
        """An async iterator of pull() (pull_mix() with mix=True) every 20 ms on the loop's clock."""
    @property
    def block_samples(self) -> int:
        """Samples in one 20 ms block."""
    @property
    def sample_rate(self) -> int:
        """The output sample rate in Hz."""
    @property
    def stereo(self) -> bool:
        """Whether blocks are stereo."""
    @property
    def live_sources(self) -> int:
        """How many (peer, media source) decoders are live."""
    @property
    def is_closed(self) -> bool:
        """Whether the room has closed."""

@final
class VornBlockStream(metaclass=_pybind11_type):
    """Async iterator of a receiver's 20 ms blocks on the event loop's clock."""

    def __aiter__(self) -> VornBlockStream: ...
    def __anext__(self) -> Awaitable[Any]: ...

@final
class VornSocket(metaclass=_pybind11_type):
    """A socket to one remote peer.

    Socket data is not encrypted, also in a room joined with a VornCipher: the
    server can read it.
    """

    @property
    def id(self) -> int: ...
    @property
    def remote_peer_id(self) -> int: ...
    @property
    def info(self) -> VornSocketInfo: ...
    def send(self, data: bytes) -> None:
        """Send one message (not sealed by the room's cipher); VornError if it is too large or the socket is closed."""
    def close(self) -> None:
        """Shut down the sending side; queued messages still go out."""

@final
class VornSocketInfo(metaclass=_pybind11_type):
    """A snapshot of a socket's state."""

    @property
    def kind(self) -> VornSocketType: ...
    @property
    def is_inbound(self) -> bool: ...
    @property
    def remote_peer_id(self) -> int: ...
    @property
    def priority(self) -> int: ...
    @property
    def label(self) -> int: ...
    @property
    def unsent_bytes(self) -> int: ...

@final
class VornSocketMessage(metaclass=_pybind11_type):
    """A message received on a socket."""

    @property
    def socket(self) -> VornSocket: ...
    @property
    def data(self) -> bytes: ...

@final
class VornSocketStream(metaclass=_pybind11_type):
    """Async iterator over incoming socket messages."""

    def __aiter__(self) -> VornSocketStream: ...
    def __anext__(self) -> Awaitable[VornSocketMessage]: ...

@final
class VornSocketType(_Enumeration):
    """Delivery guarantee of a socket."""

    Reliable: ClassVar[VornSocketType]
    Unreliable: ClassVar[VornSocketType]

@final
class VornEncoder(metaclass=_pybind11_type):
    """Turns PCM into voice datagrams: resampling, effect pipeline, Opus encoding."""

    def __init__(self, config: VornAudioEncoderConfig, peer_id: int = 0) -> None: ...
    def push(self, samples: _Samples) -> None:
        """Push raw audio samples into the encoder."""
    def pop(self) -> tuple[bytes, bool, bool] | None:
        """Pop an encoded datagram: (datagram_bytes, silence_changed, is_silent), or None."""
    def set_position(self, x: float, y: float, z: float, channel: int = 0) -> None:
        """Set the 3D position for a channel (and transmit on it)."""
    def clear_position(self, channel: int) -> None:
        """Stop transmitting on a channel and drop its position."""
    def dump(self) -> dict[str, Any]:
        """Dump the encoder state for debugging."""
    @property
    def pipeline(self) -> VornPipeline:
        """The encoder's effect pipeline."""
    @property
    def sample_rate(self) -> int: ...
    @property
    def stereo(self) -> bool: ...
    @property
    def is_silent(self) -> bool: ...

@final
class VornDecoder(metaclass=_pybind11_type):
    """Turns one remote peer's voice datagrams into PCM."""

    def __init__(self, config: VornAudioDecoderConfig) -> None: ...
    def push(self, datagram: bytes) -> bool:
        """Push a received datagram; True if the channel positions changed."""
    def pop(self, num_samples: int) -> tuple[list[float], bool]:
        """Pop decoded samples: (samples, is_silent)."""
    def pop_into(self, buffer: _FloatBuffer) -> bool:
        """Fill a writable float32 buffer with decoded samples; returns is_silent."""
    def position(self, channel: int) -> VornPosition | None:
        """Position of one channel from the latest datagram, if it is active."""
    def dump(self) -> dict[str, Any]:
        """Dump the decoder state for debugging, jitter buffer statistics included."""
    @property
    def positions(self) -> list[VornPosition]: ...
    @property
    def active_channels(self) -> int: ...
    @property
    def peer_id(self) -> int: ...
    @property
    def ssrc_id(self) -> int: ...
    @property
    def is_silent(self) -> bool: ...
    @property
    def pipeline(self) -> VornPipeline:
        """The decoder's effect pipeline."""
    @property
    def sample_rate(self) -> int: ...
    @property
    def stereo(self) -> bool: ...

@final
class VornAudioEncoderConfig(metaclass=_pybind11_type):
    """Encoder configuration."""

    sample_rate: int
    stereo: bool
    application_voip: bool
    bitrate_bps: int
    packet_loss_perc: int
    position_update_interval_ms: int
    dred_duration_ms: int
    def __init__(
        self,
        sample_rate: int = 48000,
        stereo: bool = False,
        application_voip: bool = True,
        bitrate_bps: int | None = None,
        packet_loss_perc: int = 15,
        position_update_interval_ms: int = 0,
    ) -> None: ...
    @staticmethod
    def voice_mono(sample_rate: int) -> VornAudioEncoderConfig:
        """Configuration optimized for mono voice."""
    @staticmethod
    def music_stereo(sample_rate: int) -> VornAudioEncoderConfig:
        """Configuration optimized for stereo music/audio."""

@final
class VornAudioDecoderConfig(metaclass=_pybind11_type):
    """Decoder configuration."""

    sample_rate: int
    stereo: bool
    complexity: int
    burst_delay_ms: int
    def __init__(self, sample_rate: int = 48000, stereo: bool = False) -> None: ...

@final
class VornPosition(metaclass=_pybind11_type):
    """A 3D position on a channel, as carried in a datagram header."""

    @property
    def channel(self) -> int: ...
    @property
    def x(self) -> float: ...
    @property
    def y(self) -> float: ...
    @property
    def z(self) -> float: ...

@final
class VornPipeline(metaclass=_pybind11_type):
    """The effect chain of an encoder or decoder."""

    def get_effect_type(self, effect_id: int) -> VornEffectType: ...
    def remove_effect(self, effect_id: int) -> None: ...
    def move_effect(self, effect_id: int, new_index: int) -> None: ...
    def get_effect_id(self, index: int) -> int: ...
    def get_effect_index(self, effect_id: int) -> int: ...
    def dump(self) -> str:
        """The pipeline configuration as a JSON string."""
    @property
    def effect_count(self) -> int: ...
    # Voice activity effect.
    def insert_vad(self, index: int, config: VornVadConfig) -> int: ...
    def set_vad_config(self, effect_id: int, config: VornVadConfig) -> None: ...
    # Audio processing module effect.
    def insert_apm(self, index: int, playback_sample_rate: int, playback_stereo: bool, config: VornApmConfig) -> int: ...
    def set_apm_config(self, effect_id: int, config: VornApmConfig) -> None: ...
    def update_apm_playback(self, effect_id: int, samples: _Samples, delay_ms: int) -> None: ...
    # Voice isolation effect.
    def insert_vi(self, index: int, config: VornViConfig) -> int: ...
    def set_vi_config(self, effect_id: int, config: VornViConfig) -> None: ...

@final
class VornVadConfig(metaclass=_pybind11_type):
    """Configuration of the voice activity effect."""

    voice_activity: VornVadSensitivity | None
    volume_gate: VornVadSensitivity | None
    def __init__(
        self, voice_activity: VornVadSensitivity | None = None, volume_gate: VornVadSensitivity | None = None
    ) -> None: ...
    @staticmethod
    def disabled() -> VornVadConfig:
        """A configuration that disables voice activity detection entirely."""

@final
class VornVadSensitivity(metaclass=_pybind11_type):
    """Attack/release threshold pair of the voice activity effect."""

    attack_threshold: float
    release_threshold: float
    def __init__(self, attack_threshold: float = 0.9, release_threshold: float = 0.8) -> None: ...

@final
class VornApmConfig(metaclass=_pybind11_type):
    """Configuration of the audio processing module effect."""

    echo_canceller: bool
    high_pass_filter: bool
    transient_suppressor: bool
    noise_suppression_level: VornNoiseSuppressionLevel
    gain_controller_version: VornGainControllerVersion
    def __init__(
        self,
        echo_canceller: bool = False,
        high_pass_filter: bool = False,
        transient_suppressor: bool = False,
        noise_suppression_level: VornNoiseSuppressionLevel = ...,
        gain_controller_version: VornGainControllerVersion = ...,
    ) -> None: ...
    @staticmethod
    def with_noise_suppression(level: VornNoiseSuppressionLevel) -> VornApmConfig:
        """A configuration with noise suppression at `level`, all else at defaults."""

# The member `None` of the next two enumerations is reached with
# getattr(VornNoiseSuppressionLevel, "None"): a keyword cannot be declared.

@final
class VornNoiseSuppressionLevel(_Enumeration):
    """Noise suppression level for the audio processing module."""

    Low: ClassVar[VornNoiseSuppressionLevel]
    Moderate: ClassVar[VornNoiseSuppressionLevel]
    High: ClassVar[VornNoiseSuppressionLevel]
    VeryHigh: ClassVar[VornNoiseSuppressionLevel]

@final
class VornGainControllerVersion(_Enumeration):
    """Gain controller version for the audio processing module."""

    V1: ClassVar[VornGainControllerVersion]
    V2: ClassVar[VornGainControllerVersion]

@final
class VornViConfig(metaclass=_pybind11_type):
    """Configuration for the Voice Isolation effect."""

    enabled: bool
    attenuation_limit_db: float
    def __init__(self, enabled: bool = True, attenuation_limit_db: float = 100.0) -> None: ...

@final
class VornEffectType(_Enumeration):
    """Type of an effect in the pipeline."""

    Vad: ClassVar[VornEffectType]
    Apm: ClassVar[VornEffectType]
    Vi: ClassVar[VornEffectType]
    Custom: ClassVar[VornEffectType]

@final
class VornTokenGenerator(metaclass=_pybind11_type):
    """Creates signed access tokens."""

    @staticmethod
    def from_access_key(access_key: str) -> VornTokenGenerator:
        """A generator signing with the key pair of a 44-character Base64 access key."""
    @staticmethod
    def generate() -> VornTokenGenerator:
        """A generator with a new, random access key; VornError if the random source fails."""
    def sign(self, payload: str) -> str:
        """Sign a token payload and return the complete token.

        A payload without a UTF-8 form raises VornError "payload is not valid UTF-8".
        """
    @property
    def access_key(self) -> str:
        """The access key. It must stay secret."""
    @property
    def key_id(self) -> str: ...
    @property
    def public_key(self) -> str: ...

_Password = str | bytes | bytearray | Sequence[int] | None

@final
class VornCipher(metaclass=_pybind11_type):
    """Password-based end-to-end encryption for one room; pass it to join_room().

    In its room every MessageReceived event carries "sealed": bool. Set
    ``require_sealed`` to drop plain messages from peers (the server's, peer 0,
    still arrive, marked "sealed": False).
    """

    require_sealed: bool
    def __init__(self, password: _Password = None) -> None: ...
    def set_password(self, password: _Password) -> None:
        """Change the encryption password; in a room, the own user data is re-sent.

        A str password without a UTF-8 form raises VornError "password is not valid UTF-8".
        """
    def peer_status(self, peer_id: int) -> VornCryptoPeerStatus:
        """Get the encryption status of a peer."""

@final
class VornCryptoPeerStatus(_Enumeration):
    """Encryption status of a peer in an encrypted room."""

    Unknown: ClassVar[VornCryptoPeerStatus]
    Unencrypted: ClassVar[VornCryptoPeerStatus]
    Encrypted: ClassVar[VornCryptoPeerStatus]
    PasswordMismatch: ClassVar[VornCryptoPeerStatus]

def enable_logging(level: int | str = 20) -> None:
    """Forward the library's log messages to the logging module (logger "vorn_voice")."""

def disable_logging() -> None:
    """Stop forwarding log messages."""

__version__: str
