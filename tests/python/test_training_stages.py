"""`train` with the default configuration: every stage of the schedule, a
speaker-adapted model, and the stage switches."""

import pytest

import lumra._lumra as native


@pytest.fixture(scope="session")
def adapted_path(generated, tmp_path_factory):
    """A model trained with the default configuration (monophone to SAT and
    pronunciation probabilities)."""
    path = tmp_path_factory.mktemp("adapted") / "model.lumra"
    try:
        native.train(generated / "corpus", path, dict=generated / "dictionary.txt", cpu=True, quiet=True)
    except native.LumraError as e:
        if str(e).endswith("is not available yet"):
            pytest.skip(f"this build trains the monophone stage only ({e})")
        raise
    return path


def test_default_configuration_trains_every_stage(adapted_path, generated, tmp_path):
    model = native.Model(adapted_path, dict=generated / "dictionary.txt", cpu=True)
    assert repr(model) == "Model(phones=150, feature_dim=40, speaker_adapted=true)"
    summary = model.align_corpus(generated / "corpus", tmp_path / "out")
    assert (summary.utterances, summary.aligned, summary.failed) == (32, 32, [])
    # Per-speaker transforms: a speaker's utterances in one batch align as in the corpus run.
    wavs = sorted((generated / "corpus" / "dana").glob("*.wav"))
    batch = model.align_many([(w, str(w.with_suffix(".lab"))) for w in wavs], speakers=["dana"] * len(wavs))
    for wav, a in zip(wavs, batch):
        assert (tmp_path / "out" / "dana" / (wav.stem + ".TextGrid")).read_text() == a.textgrid()


def test_stage_switches(adapted_path, generated, tmp_path):
    updates = []
    model = native.train(generated / "corpus", dict=generated / "dictionary.txt", cpu=True, quiet=True, no_tri=True,
                         progress=updates.append)
    # no_tri turns the LDA and SAT stages off too; pronunciation probabilities
    # are still estimated on the monophone model.
    assert repr(model) == "Model(phones=150, feature_dim=39, speaker_adapted=false)"
    assert {u["stage"] for u in updates} == {"Features", "Monophone", "Pron probs"}


def test_import_a_trained_speaker_adapted_model(adapted_path, write_mfa_archive, tmp_path):
    archive = write_mfa_archive(adapted_path, tmp_path / "sat.zip")
    model = native.import_mfa(archive)
    assert model.speaker_adapted
    assert repr(model) == "Model(phones=150, feature_dim=40, speaker_adapted=true)"
