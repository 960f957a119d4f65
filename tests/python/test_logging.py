"""Log records reach Python's logging once enable_logging is called."""
import asyncio
import logging
import os
import subprocess
import sys
import textwrap
import threading
import time

import pytest

import vorn_voice as vv

INGRESS_44100 = "creating ingress resampler with 44100 Hz (stereo: false)"
EGRESS_48000 = "creating egress resampler with 48000 Hz (stereo: false)"


def wait_for(predicate, timeout=5.0):
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.005)
    return True


def messages(caplog):
    return [r.getMessage() for r in caplog.records if r.name.startswith("vorn_voice")]


@pytest.fixture
def forwarding(caplog):
    caplog.set_level(logging.DEBUG)
    yield caplog
    vv.disable_logging()
    logging.getLogger("vorn_voice").setLevel(logging.NOTSET)


def test_records_arrive_with_logger_level_and_thread(forwarding):
    vv.enable_logging(logging.DEBUG)
    assert logging.getLogger("vorn_voice").level == logging.DEBUG
    vv.VornEncoder(vv.VornAudioEncoderConfig(sample_rate=44100))
    assert wait_for(lambda: INGRESS_44100 in messages(forwarding))
    record = next(r for r in forwarding.records if r.getMessage() == INGRESS_44100)
    assert record.name == "vorn_voice.audio"
    assert record.levelno == logging.DEBUG
    assert record.thread == threading.get_ident()
    assert record.threadName == threading.current_thread().name
    assert abs(record.created - time.time()) < 5


def test_records_from_another_thread(forwarding):
    vv.enable_logging("DEBUG")
    worker_ident = []
    release = threading.Event()

    def work():
        worker_ident.append(threading.get_ident())
        vv.VornDecoder(vv.VornAudioDecoderConfig())
        release.wait(5)  # alive until its record is handed over

    worker = threading.Thread(target=work, name="audio worker")
    worker.start()
    try:
        assert wait_for(lambda: EGRESS_48000 in messages(forwarding))
    finally:
        release.set()
        worker.join()
    record = next(r for r in forwarding.records if r.getMessage() == EGRESS_48000)
    assert (record.thread, record.threadName) == (worker_ident[0], "audio worker")


def test_level_filters_before_queueing_and_can_change(forwarding):
    vv.enable_logging(logging.WARNING)
    vv.VornEncoder(vv.VornAudioEncoderConfig(sample_rate=44100))  # a debug record: not even queued
    vv.enable_logging(logging.DEBUG)  # a second call changes the level, adds nothing
    vv.VornDecoder(vv.VornAudioDecoderConfig())
    # Records arrive in order, so the first one would be here by now.
    assert wait_for(lambda: EGRESS_48000 in messages(forwarding))
    assert messages(forwarding) == [EGRESS_48000]


def test_disable_stops_forwarding(forwarding):
    vv.enable_logging(logging.DEBUG)
    vv.disable_logging()
    vv.VornEncoder(vv.VornAudioEncoderConfig(sample_rate=44100))
    vv.enable_logging(logging.DEBUG)
    vv.VornDecoder(vv.VornAudioDecoderConfig())
    assert wait_for(lambda: EGRESS_48000 in messages(forwarding))
    assert messages(forwarding) == [EGRESS_48000]


@pytest.mark.parametrize("level, error", [
    ("NOPE", ValueError),
    ("debug", ValueError),  # names are upper case, as logging has them
    (1.5, TypeError),
    (None, TypeError),
    (2**80, ValueError),
])
def test_bad_levels_raise_and_change_nothing(forwarding, level, error):
    with pytest.raises(error):
        vv.enable_logging(level)
    assert logging.getLogger("vorn_voice").level == logging.NOTSET


def test_full_queue_drops_and_reports_the_count(forwarding):
    vv.enable_logging(logging.DEBUG)
    config = vv.VornAudioEncoderConfig(sample_rate=44100)
    emitted = 3000
    # Keep the interpreter lock in this thread so the forwarding thread cannot
    # drain while the records are logged: the queue fills and drops the rest.
    interval = sys.getswitchinterval()
    sys.setswitchinterval(1000)
    try:
        for _ in range(emitted):
            vv.VornEncoder(config)
    finally:
        sys.setswitchinterval(interval)

    def dropped():
        return [r for r in forwarding.records if "log messages dropped" in r.getMessage()]

    assert wait_for(lambda: dropped())
    notice = dropped()[0]
    assert (notice.name, notice.levelno) == ("vorn_voice", logging.WARNING)
    count = int(notice.getMessage().split()[0])
    delivered = messages(forwarding).count(INGRESS_44100)
    assert count > 0 and delivered + count == emitted
    assert notice.getMessage() == f"{count} log messages dropped: the log queue was full"


def test_a_join_logs_its_steps_without_the_token(forwarding, room_server):
    vv.enable_logging(logging.DEBUG)
    token = room_server.token("logged", via_gateway=True)

    async def join():
        async with vv.VornConnectionPool() as pool:
            room = pool.join_room(room_server.gateway, token=token)
            await asyncio.wait_for(room.joined(), 10)
            room.close()

    asyncio.run(join())
    expected = [
        ("vorn_voice.room", "starting connection"),
        ("vorn_voice.connect", "connecting to gateway for authorization"),
        ("vorn_voice.gateway", "received token from gateway; <redacted>"),
        ("vorn_voice.connect", "connecting to sfu; attempt: 1"),
        ("vorn_voice.room", "room closed; room closed by user request"),
    ]
    assert wait_for(lambda: all(line in [(r.name, r.getMessage()) for r in forwarding.records] for line in expected))
    lines = [(r.name, r.getMessage()) for r in forwarding.records if r.name.startswith("vorn_voice")]
    assert [line for line in lines if line in expected] == expected
    assert all(token not in text for _, text in lines)


def run_python(code, timeout=30):
    env = dict(os.environ)
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                          timeout=timeout, env=env)


def test_never_enabled_changes_nothing():
    result = run_python("""
        import logging, os
        import vorn_voice as vv
        vv.VornEncoder(vv.VornAudioEncoderConfig(sample_rate=44100))
        names = [open(f"/proc/self/task/{t}/comm").read().strip() for t in os.listdir("/proc/self/task")]
        print("vorn_voice" in logging.Logger.manager.loggerDict, "vorn log" in names)
    """)
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["False", "False"]


def test_exit_with_a_handler_flushes_and_ends():
    # Records still queued at exit are emitted; an atexit hook that runs
    # after the module's own cannot start logging again; a forked child
    # forwards through a thread of its own; nothing hangs.
    result = run_python("""
        import atexit, logging, os, sys, threading
        def late():
            try:
                vv.enable_logging(logging.DEBUG)
            except vv.VornError as e:
                print("late:", e, flush=True)
        atexit.register(late)  # registered first, so it runs after the module's hook
        import vorn_voice as vv
        logging.basicConfig(level=logging.DEBUG, stream=sys.stdout, format="%(name)s %(threadName)s %(message)s")
        vv.enable_logging(logging.DEBUG)
        vv.enable_logging(logging.DEBUG)
        pid = os.fork()
        if pid == 0:
            vv.VornEncoder(vv.VornAudioEncoderConfig(sample_rate=16000))
            sys.stdout.flush()
            sys.exit(0)
        os.waitpid(pid, 0)
        threads = [threading.Thread(target=vv.VornEncoder, args=(vv.VornAudioEncoderConfig(sample_rate=22050),))
                   for _ in range(4)]
        for t in threads:
            t.start()
        vv.VornEncoder(vv.VornAudioEncoderConfig(sample_rate=44100))
    """)
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    assert f"vorn_voice.audio MainThread {INGRESS_44100}" in lines
    assert "vorn_voice.audio MainThread creating ingress resampler with 16000 Hz (stereo: false)" in lines
    assert sum("22050 Hz" in line for line in lines) == 4
    assert lines[-1] == "late: logging cannot be enabled while the interpreter shuts down"
