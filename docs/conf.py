"""Sphinx configuration: the API reference is read from the built module's
docstrings. Build with `bash scripts/docs.sh` (it points VORN_MODULE_DIR at
the module of the test build)."""
import os
import sys

module_dir = os.environ.get("VORN_MODULE_DIR")
if module_dir:
    sys.path.insert(0, os.path.abspath(module_dir))

import vorn_voice  # noqa: E402

project = "vorn_voice"
release = vorn_voice.__version__
version = release
copyright = "vorn_voice authors"

extensions = ["sphinx.ext.autodoc", "sphinx.ext.napoleon"]
autodoc_default_options = {"members": True, "undoc-members": True}
autodoc_member_order = "bysource"
napoleon_google_docstring = True
napoleon_numpy_docstring = False

html_theme = "alabaster"
html_theme_options = {"description": "Real-time voice chat for Python", "fixed_sidebar": True}
exclude_patterns = ["_build"]


def literal_examples(app, what, name, obj, options, lines):
    """The module's docstrings hold code under "Example:" (Google style);
    show it as a literal block, indentation and all."""
    for i in reversed(range(len(lines))):
        if lines[i].strip() in ("Example:", "Examples:"):
            lines[i] = lines[i].rstrip() + ":"
            lines.insert(i + 1, "")


def setup(app):
    # Before napoleon (priority 500) reads the sections.
    app.connect("autodoc-process-docstring", literal_examples, priority=400)
