"""scripts/check-layers: the include order of the engine's and the wire server's layers.

Each case builds a small tree of two engine layers and three wire layers that keeps the order,
adds one include, and runs the check on it.
"""

import pathlib
import subprocess
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
CHECK = ROOT / "scripts" / "check-layers"

TREE = {
    "src/engine/CMakeLists.txt": "set(NIMBAT_ENGINE_LAYERS low high)\n",
    "src/engine/low/api.h": '#include "engine/low/open.h"\n',
    "src/engine/low/open.h": "",
    "src/engine/low/hidden.h": "",
    "src/engine/high/high.cc": '#include "engine/low/api.h"\n',
    "src/bindings/CMakeLists.txt": "set(NIMBAT_WIRE_LAYERS protocol sessions server)\n",
    "src/bindings/wire/protocol/api.h": '#include "bindings/wire/protocol/codes.h"\n',
    "src/bindings/wire/protocol/codes.h": "",
    "src/bindings/wire/protocol/table.h": "",
    "src/bindings/wire/sessions/context.h": '#include "bindings/wire/protocol/codes.h"\n',
    "src/bindings/wire/sessions/context.cc": (
        '#include "bindings/wire/sessions/context.h"\n#include "engine/low/open.h"\n'
    ),
    "src/bindings/wire/server/server.cc": '#include "bindings/wire/sessions/context.h"\n',
}


def make_tree(base, extra=None):
    for rel, text in {**TREE, **(extra or {})}.items():
        path = base / rel
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)


def run_check(root):
    return subprocess.run(
        [sys.executable, str(CHECK), "--root", str(root)],
        capture_output=True,
        text=True,
        timeout=120,
    )


def test_the_checkout_keeps_its_layer_order():
    result = run_check(ROOT)
    assert result.returncode == 0, result.stdout + result.stderr


def test_a_tree_in_order_passes(tmp_path):
    make_tree(tmp_path)
    result = run_check(tmp_path)
    assert result.returncode == 0, result.stdout + result.stderr


@pytest.mark.parametrize(
    "path, text, complaint",
    [
        # A wire layer reaching up the stack.
        (
            "src/bindings/wire/sessions/transactions.cc",
            '#include "bindings/wire/server/server.h"\n',
            "sessions includes src/bindings/wire/server/server.h, a layer above it",
        ),
        # A header, not only a source, reaching up.
        (
            "src/bindings/wire/protocol/codes.h",
            '#include "bindings/wire/sessions/context.h"\n',
            "protocol includes src/bindings/wire/sessions/context.h, a layer above it",
        ),
        # Into a lower wire layer's internals, past its front header.
        (
            "src/bindings/wire/server/requests.cc",
            '#include "bindings/wire/protocol/table.h"\n',
            "src/bindings/wire/protocol/table.h is internal to protocol",
        ),
        # Into an engine layer's internals from the wire.
        (
            "src/bindings/wire/sessions/records.cc",
            '#include "engine/low/hidden.h"\n',
            "src/engine/low/hidden.h is internal to low",
        ),
        # A wire folder that is no listed layer.
        (
            "src/bindings/wire/extras/extra.cc",
            "",
            "src/bindings/wire/extras/: a folder that is not a listed layer",
        ),
        # A loose file beside the layers.
        (
            "src/bindings/wire/loose.cc",
            "",
            "src/bindings/wire/loose.cc: a file outside every layer",
        ),
        # The engine's own order is still kept.
        (
            "src/engine/low/low.cc",
            '#include "engine/high/high.h"\n',
            "low includes src/engine/high/high.h, a layer above it",
        ),
    ],
)
def test_an_include_against_the_order_fails(tmp_path, path, text, complaint):
    make_tree(tmp_path, {path: text})
    result = run_check(tmp_path)
    assert result.returncode == 1
    assert complaint in result.stdout
