"""The API reference is generated from the module itself: every public
method must appear in it with the parameters and defaults it really takes."""
import ast
import html
import inspect
import os
import pathlib
import re
import subprocess
import sys

import pytest

import quorvel_catalog
import quorvel_py

if os.environ.get("CI") != "true":
    pytest.importorskip("pdoc")  # under CI the documentation tools are installed and must run

ROOT = pathlib.Path(__file__).resolve().parent.parent
TAG = re.compile(r"<[^>]+>")
SIGNATURE = re.compile(r"def\s+\w+\(.*?\)\s*(->[^:]*)?:", re.S)


@pytest.fixture(scope="module")
def built(tmp_path_factory):
    out = tmp_path_factory.mktemp("docs")
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    run = subprocess.run([sys.executable, str(ROOT / "docs" / "build.py"), str(out)], capture_output=True,
                         text=True, env=env, timeout=300)
    assert run.returncode == 0, run.stdout + run.stderr
    return out


def rendered_signature(page, qualname):
    """The signature pdoc rendered for `qualname`, parsed back into a def."""
    anchor = page.index(f'id="{qualname}"')
    text = html.unescape(TAG.sub("", page[anchor:page.index('class="docstring"', anchor)]))
    head = SIGNATURE.search(text)
    assert head, qualname
    tree = ast.parse(" ".join(head.group(0).split()) + " ...")
    return tree.body[0].args


def assert_same_parameters(args, runtime, bound):
    names = [a.arg for a in args.args]
    if bound:
        assert names[0] == "self"
        names = names[1:]
    params = list(runtime.parameters.values())
    assert names == [p.name for p in params]
    defaults = [ast.literal_eval(d) for d in args.defaults]
    assert defaults == [p.default for p in params if p.default is not inspect.Parameter.empty]


def public_methods():
    return [name for name, member in vars(quorvel_py.Registry).items()
            if callable(member) and not name.startswith("_")]


def test_every_registry_method_appears_with_its_signature(built):
    page = (built / "api" / "quorvel_py.html").read_text(encoding="utf-8")
    shown = html.unescape(TAG.sub("", page))
    reg = quorvel_py.Registry()
    assert len(public_methods()) > 40
    for name in public_methods():
        args = rendered_signature(page, f"Registry.{name}")
        assert_same_parameters(args, inspect.signature(getattr(reg, name)), bound=True)
        description = getattr(quorvel_py.Registry, name).__doc__.split("--", 1)[-1].strip()
        assert description.splitlines()[0] in shown, name  # visible as written, not read as markup
    assert_same_parameters(rendered_signature(page, "system_context"), inspect.signature(quorvel_py.system_context),
                           bound=False)


def test_catalogue_readers_and_guide_pages_are_built(built):
    page = (built / "api" / "quorvel_catalog.html").read_text(encoding="utf-8")
    for name in ("read_sqlite", "read_postgres", "read_mysql"):
        assert_same_parameters(rendered_signature(page, name), inspect.signature(getattr(quorvel_catalog, name)),
                               bound=False)
    guide = {p.stem for p in (ROOT / "docs").glob("*.md")}
    assert guide and guide == {p.stem for p in built.glob("*.html")}
    index = (built / "index.html").read_text(encoding="utf-8")
    for stem in guide - {"index"}:
        assert f'href="{stem}.html' in index, stem
