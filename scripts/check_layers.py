#!/usr/bin/env python3
"""Fails when an #include under src/ points up the layers.

Each file belongs to a layer by its path; it may include the project headers
of its own layer and of the layers below it, and the third-party headers
listed for its layer. Third-party headers not listed here (the standard
library, POSIX, fmt, nlohmann-json, OpenSSL) are open to every layer. The
library split in src/CMakeLists.txt follows the same lines; this check exists
because the third-party headers all live in /usr/include, where include
directories cannot hide them from a lower layer.

Usage: check_layers.py SRC_DIR
"""

import re
import sys
from pathlib import Path

# Layer of a path under src/: the first matching prefix wins.
LAYER_OF_PATH = [
    ("common/codec/", "codecs"),
    ("common/h3/frame.", "codecs"),
    ("common/h3/qpack.", "codecs"),
    ("common/h3/settings.", "codecs"),
    ("common/h3/constants.", "codecs"),
    ("common/h3/", "transport"),
    ("common/quic/", "transport"),
    ("common/webtransport/", "transport"),
    ("common/room/", "transport"),
    ("common/tls.", "transport"),
    ("common/", "codecs"),
    ("audio/", "audio"),
    ("crypto/", "crypto"),
    ("client_lib/", "client"),
    ("bindings/", "bindings"),
]

# The layers each layer may include from.
MAY_USE = {
    "codecs": {"codecs"},
    "audio": {"audio", "codecs"},
    "crypto": {"crypto", "codecs"},
    "transport": {"transport", "codecs"},
    "client": {"client", "transport", "crypto", "audio", "codecs"},
    "bindings": {"bindings", "client", "transport", "crypto", "audio", "codecs"},
}

# Third-party headers (by prefix) and the layers that may include them.
THIRD_PARTY = [
    ("asio", {"transport", "client", "bindings"}),
    ("ngtcp2/", {"transport"}),
    ("gnutls/", {"transport"}),
    ("curl/", {"client"}),
    ("opus/", {"audio"}),
    ("samplerate.h", {"audio"}),
    ("rnnoise.h", {"audio"}),
    ("modules/audio_processing/", {"audio"}),
    ("api/", {"audio"}),
    ("pybind11/", {"bindings"}),
]

INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]', re.MULTILINE)


def layer_of(path: str) -> str | None:
    for prefix, layer in LAYER_OF_PATH:
        if path.startswith(prefix):
            return layer
    return None


def check(src: Path) -> list[str]:
    faults = []
    for file in sorted(src.rglob("*")):
        if file.suffix not in (".hpp", ".cpp", ".h", ".cc"):
            continue
        rel = file.relative_to(src).as_posix()
        layer = layer_of(rel)
        if layer is None:
            continue
        text = file.read_text(encoding="utf-8", errors="replace")
        for match in INCLUDE.finditer(text):
            quoted, name = match.group(1) == '"', match.group(2)
            line = text.count("\n", 0, match.start()) + 1
            target = layer_of(name) if quoted and (src / name).is_file() else None
            if target is not None:
                if target not in MAY_USE[layer]:
                    faults.append(f"{rel}:{line}: {layer} includes {name} of the {target} layer")
                continue
            for prefix, layers in THIRD_PARTY:
                if name.startswith(prefix) and layer not in layers:
                    faults.append(f"{rel}:{line}: {layer} includes {name}, which only {', '.join(sorted(layers))} may use")
    return faults


def main() -> int:
    if len(sys.argv) != 2:
        print(__doc__.strip().splitlines()[-1], file=sys.stderr)
        return 2
    faults = check(Path(sys.argv[1]))
    for fault in faults:
        print(fault, file=sys.stderr)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
