"""Reference room server and gateway for developing and testing vorn_voice."""

from .server import DevServer, Options
from .tokens import AccessKey, KeyRing

__all__ = ["AccessKey", "DevServer", "KeyRing", "Options"]
__version__ = "0.1.0"
