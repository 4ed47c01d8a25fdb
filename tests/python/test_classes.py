"""The result classes and Model as a type: attributes, immutability, reprs, no construction."""

import inspect

import pytest

import lumra
import lumra._lumra as native

CLASSES = ["Model", "Alignment", "Phone", "Word", "AlignSummary"]


def test_module_exports_the_classes_and_train():
    for name in CLASSES + ["train"]:
        assert getattr(native, name) is getattr(lumra, name)
    for name in CLASSES:
        cls = getattr(native, name)
        assert cls.__module__ == "lumra._lumra"
        assert cls.__qualname__ == name


@pytest.mark.parametrize("name", ["Alignment", "Phone", "Word", "AlignSummary"])
def test_result_classes_cannot_be_created(name):
    cls = getattr(native, name)
    for args in [(), (1, 2), ("x",)]:
        with pytest.raises(TypeError) as info:
            cls(*args)
        assert str(info.value) == f"cannot create 'lumra._lumra.{name}' instances"


@pytest.mark.parametrize("name", CLASSES)
def test_classes_are_final(name):
    with pytest.raises(TypeError):
        type("Sub", (getattr(native, name),), {})


def test_class_docstrings():
    assert native.Model.__doc__ == "A trained acoustic model, ready to align."
    assert str(inspect.signature(native.Model)) == "(path, *, dict=None, cpu=False)"
    assert native.Alignment.__doc__ == "A finished alignment of one utterance."
    assert native.Word.__doc__ == "One word interval, with the phones that fall inside it."
    assert native.Phone.__doc__ == ("One phone interval, in seconds. The label is untagged (`AH_B` -> `AH`), matching\n"
                                    "what the TextGrid writer emits.")
    assert native.AlignSummary.__doc__ == "What `Model.align_corpus` did."
    assert native.AlignSummary.utterances.__doc__ == "Utterances found in the corpus."
    assert native.AlignSummary.oov_words.__doc__ == "Out-of-vocabulary word -> number of occurrences."
    assert native.Model.phones.__doc__ == "The model's phone inventory, without the `<eps>` symbol at id 0."
    assert native.Phone.label.__doc__ == ""


def test_method_signatures():
    def sig(f):
        return str(inspect.signature(f))

    assert sig(native.Model.save) == "(self, /, path)"
    # The settings `lumra align` has besides the beams, after each method's own.
    settings = ("acoustic_scale=None, boost_silence=None, silence_prob=None, initial_silence_prob=None, "
                "final_silence_correction=None, final_non_silence_correction=None)")
    assert sig(native.Model.align) == ("(self, /, audio, text, *, sample_rate=None, beam=None, retry_beam=None, "
                                       "refine=True, speaker=None, " + settings)
    assert sig(native.Model.align_many) == ("(self, /, items, *, speakers=None, beam=None, retry_beam=None, "
                                            "refine=True, " + settings)
    assert sig(native.Model.align_corpus) == ("(self, /, corpus_dir, out_dir, *, ctm=False, beam=None, "
                                              "retry_beam=None, refine=True, " + settings)
    assert sig(native.Alignment.to_textgrid) == "(self, /, path)"
    assert sig(native.Alignment.textgrid) == "(self, /)"
    assert sig(native.Alignment.plot) == "(self, /, audio, sample_rate=None, **kwargs)"
    assert native.Model.save.__doc__ == "Write the model to `path`."


def test_model_attributes_and_repr(model, sat_model_path):
    assert model.phones == ["sil", "spn", "P0_B", "P0_E", "P0_I", "P0_S", "P1_B", "P1_E", "P1_I", "P1_S"]
    assert model.feature_dim == 39
    assert model.speaker_adapted is False
    assert repr(model) == "Model(phones=10, feature_dim=39, speaker_adapted=false)"
    assert str(model) == repr(model)
    sat = native.Model(sat_model_path, cpu=True)
    assert sat.speaker_adapted is True
    assert sat.feature_dim == 40
    assert repr(sat) == "Model(phones=10, feature_dim=40, speaker_adapted=true)"


def test_alignment_attributes(alignment):
    assert alignment.duration == 1.5
    assert [(w.label, w.start, w.end) for w in alignment.words] == [("hello", 0.12, 0.5), ('w\u00f6rld "q"', 0.5, 1.2)]
    # Every non-empty phone interval, also one outside any word.
    assert [p.label for p in alignment.phones] == ["sil", "HH", "AH", "L OW", "W ER", "L D", "sil"]
    # A word's phones are those whose midpoint lies in [start, end).
    assert [[p.label for p in w.phones] for w in alignment.words] == [["HH", "AH", "L OW"], ["W ER", "L D"]]
    p = alignment.phones[1]
    assert (type(p.label), type(p.start), type(p.end)) == (str, float, float)


def test_midpoint_rule_with_straddling_phones(hooks):
    # The phone 0.4-0.7 has its midpoint 0.55 in the second word; 0.9-1.1 (midpoint
    # 1.0) lies at the end of the second word, so in no word (end excluded).
    tg = _textgrid(1.2, [(0.0, 0.5, "a"), (0.5, 1.0, "b"), (1.0, 1.2, "")],
                   [(0.0, 0.4, "x"), (0.4, 0.7, "y"), (0.7, 0.9, "z"), (0.9, 1.1, "q"), (1.1, 1.2, "")])
    a = hooks._alignment_for_tests(tg)
    assert [[p.label for p in w.phones] for w in a.words] == [["x"], ["y", "z"]]
    assert [p.label for p in a.phones] == ["x", "y", "z", "q"]


def test_attribute_reads_build_new_objects(alignment):
    first, second = alignment.words, alignment.words
    assert first is not second
    assert first[0] is not second[0]
    assert [repr(w) for w in first] == [repr(w) for w in second]
    first.append("junk")
    first[0] = None
    assert len(alignment.words) == 2
    assert alignment.words[0].label == "hello"
    # Objects compare by identity; the hash is the identity hash.
    assert alignment.words[0] != alignment.words[0]
    w = alignment.words[0]
    assert w == w and hash(w) == hash(w)


def test_instances_are_immutable(alignment, model):
    phone = alignment.phones[0]
    for obj, attr in [(phone, "label"), (phone, "start"), (alignment.words[0], "phones"), (alignment, "duration"),
                      (model, "phones"), (model, "feature_dim")]:
        before = getattr(obj, attr)
        with pytest.raises(AttributeError):
            setattr(obj, attr, before)
        with pytest.raises(AttributeError):
            delattr(obj, attr)
        assert repr(getattr(obj, attr)) == repr(before)
    with pytest.raises(AttributeError):
        phone.extra = 1
    assert not hasattr(phone, "__dict__")
    with pytest.raises(TypeError):
        import weakref

        weakref.ref(phone)


def test_reprs(alignment, hooks):
    assert repr(alignment) == "Alignment(words=2, phones=7, duration=1.500)"
    assert repr(alignment.words[1]) == 'Word(label="w\u00f6rld \\"q\\"", start=0.500, end=1.200, phones=2)'
    assert repr(alignment.phones[2]) == 'Phone(label="AH", start=0.180, end=0.300)'
    # Three decimals of the exact binary value: 0.0005 is a little above the tie.
    tg = _textgrid(2.0, [(0.0005, 1.5, "a")], [(0.0005, 1.5, "p")])
    a = hooks._alignment_for_tests(tg)
    assert repr(a.phones[0]) == 'Phone(label="p", start=0.001, end=1.500)'


@pytest.mark.parametrize("label,quoted", [
    ('a"b', '"a\\"b"'),
    ("back\\slash", '"back\\\\slash"'),
    ("tab\there", '"tab\\there"'),
    ("\u00e9", '"\u00e9"'),  # precomposed: printed as it is
    ("e\u0301", '"e\\u{301}"'),  # combining acute accent
    ("t\u0283\u02b0", '"t\u0283\u02b0"'),  # IPA letters and modifier letters
    ("nb\u00a0sp", '"nb\\u{a0}sp"'),  # a separator other than the space
    ("zw\u200bj", '"zw\\u{200b}j"'),  # a format character
    ("pu\ue000", '"pu\\u{e000}"'),  # private use
    ("a b", '"a b"'),
])
def test_repr_quotes_labels(hooks, label, quoted):
    a = hooks._alignment_for_tests(_textgrid(1.0, [(0.0, 1.0, label)], [(0.0, 1.0, label)]))
    assert repr(a.phones[0]) == f"Phone(label={quoted}, start=0.000, end=1.000)"
    assert a.phones[0].label == label


def test_align_summary(hooks):
    s = hooks._summary_for_tests(5, 3, ["spk1/b", "spk2/a"], {"zeta": 1, "alpha": 4, "Beta": 2})
    assert repr(s) == "AlignSummary(utterances=5, aligned=3, failed=2, oov_words=3)"
    assert (s.utterances, s.aligned, s.failed) == (5, 3, ["spk1/b", "spk2/a"])
    # Ordered by the words' bytes.
    assert list(s.oov_words.items()) == [("Beta", 2), ("alpha", 4), ("zeta", 1)]
    assert s.failed is not s.failed
    with pytest.raises(AttributeError):
        s.aligned = 4


def test_methods_check_their_object(alignment, model):
    # The host checks the object of a method descriptor before the method runs.
    with pytest.raises(TypeError):
        native.Model.save(5, "x")
    with pytest.raises(TypeError):
        native.Alignment.textgrid(model)
    with pytest.raises(TypeError):
        native.Phone.label.__get__(alignment)


def _textgrid(xmax, words, phones):
    def tier(name, intervals):
        lines = [f'        class = "IntervalTier"', f'        name = "{name}"', "        xmin = 0",
                 f"        xmax = {xmax}", f"        intervals: size = {len(intervals)}"]
        for i, (a, b, text) in enumerate(intervals, 1):
            text = text.replace('"', '""')
            lines += [f"        intervals [{i}]:", f"            xmin = {a}", f"            xmax = {b}",
                      f'            text = "{text}"']
        return lines

    out = ['File type = "ooTextFile"', 'Object class = "TextGrid"', "", "xmin = 0", f"xmax = {xmax}",
           "tiers? <exists>", "size = 2", "item []:", "    item [1]:"]
    out += tier("words", words)
    out += ["    item [2]:"]
    out += tier("phones", phones)
    return "\n".join(out) + "\n"


def test_train_signature_and_docstring():
    assert str(inspect.signature(native.train)) == (
        "(corpus_dir, out=None, *, dict=None, config=None, cpu=False, seed=None, no_tri=False, no_lda=False, "
        "no_sat=False, no_pron_probs=False, sat_rounds=None, no_subset=False, position_dependent=True, work_dir=None, "
        "progress=None, quiet=False)")
    doc = native.train.__doc__
    assert doc.startswith("Train an acoustic model from a corpus directory of audio files with matching\n"
                          "`.txt`/`.lab` transcripts.\n\n")
    example = doc[doc.index("```python\n") + 10:doc.rindex("\n```")].splitlines()
    assert len(example) == 9
    assert example[-1] == 'lumra.train("corpus", "model.lumra", progress=on_progress, quiet=True)'
