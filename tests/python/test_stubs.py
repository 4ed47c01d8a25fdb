"""The type stubs shipped beside the module match the module."""

import ast
import inspect
from pathlib import Path

import lumra._lumra as native

STUB = Path(native.__file__).with_name("_lumra.pyi")


def _stub():
    return ast.parse(STUB.read_text())


def _params(fn):
    a = fn.args
    return ([p.arg for p in a.posonlyargs + a.args], [p.arg for p in a.kwonlyargs], a.kwarg.arg if a.kwarg else None)


def test_package_is_typed():
    assert STUB.is_file()
    assert STUB.with_name("py.typed").is_file()


def test_stub_names_match_the_module():
    tree = _stub()
    public = {n for n in dir(native) if not n.startswith("_")} | {"__version__"}
    stubbed = set()
    for node in tree.body:
        if isinstance(node, (ast.ClassDef, ast.FunctionDef)):
            stubbed.add(node.name)
        elif isinstance(node, ast.AnnAssign):
            stubbed.add(node.target.id)
    assert public <= stubbed, public - stubbed


def test_stub_signatures_match_the_module():
    for node in _stub().body:
        if isinstance(node, ast.FunctionDef):
            _check(node, getattr(native, node.name), skip_self=False)
        elif isinstance(node, ast.ClassDef) and node.name != "LumraError":
            cls = getattr(native, node.name)
            members = {n.name: n for n in node.body if isinstance(n, ast.FunctionDef)}
            real = {n for n, v in vars(cls).items() if not n.startswith("_")}
            assert real == set(members) - {"__init__"}, node.name
            for name, fn in members.items():
                if name == "__init__":
                    assert _params(fn)[0][1:] == list(inspect.signature(cls).parameters)[:1]
                elif not any(isinstance(d, ast.Name) and d.id == "property" for d in fn.decorator_list):
                    _check(fn, getattr(cls, name), skip_self=True)


def _check(fn, real, skip_self):
    positional, keyword_only, kwargs = _params(fn)
    if skip_self:
        positional = positional[1:]
    params = [p for p in inspect.signature(real).parameters.values() if p.name != "self"]
    assert positional == [p.name for p in params if p.kind in (p.POSITIONAL_ONLY, p.POSITIONAL_OR_KEYWORD)], fn.name
    assert keyword_only == [p.name for p in params if p.kind == p.KEYWORD_ONLY], fn.name
    assert kwargs == next((p.name for p in params if p.kind == p.VAR_KEYWORD), None), fn.name
