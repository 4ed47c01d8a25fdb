"""A training configuration small enough for the Python tests: every key at its
default except a schedule of one short monophone stage (the later stages are
switched off), as a dict and as TOML text."""

import json

DEFAULT_JSON = r'''{
  "seed": 0,
  "mfcc": {"sample_rate": 16000, "frame_length_ms": 25.0, "frame_shift_ms": 10.0, "dither": 0.0, "preemph": 0.97, "remove_dc_offset": true, "window": "Povey", "round_to_power_of_two": true, "snip_edges": false, "num_mel_bins": 23, "low_freq": 20.0, "high_freq": 7800.0, "num_ceps": 13, "use_energy": false, "energy_floor": 0.0, "raw_energy": false, "cepstral_lifter": 22.0, "htk_compat": false, "vtln_warp": 1.0, "blackman_coeff": 0.42, "vtln_low": 100.0, "vtln_high": -500.0},
  "deltas": {"order": 2, "window": 2},
  "num_sil_states": 5,
  "num_nonsil_states": 3,
  "position_dependent": true,
  "graph": {"transition_scale": 1.0, "self_loop_scale": 0.1, "silence_phone": 1, "silence_prob": 0.5, "initial_silence_prob": 0.5, "final_silence_correction": 1.0, "final_non_silence_correction": 1.0, "position_dependent": true},
  "align": {"beam": 10.0, "retry_beam": 40.0, "acoustic_scale": 0.1, "max_active": 18446744073709551615, "min_active": 20, "beam_delta": 0.5},
  "mono": {"num_iterations": 40, "initial_gaussians": 135, "max_gaussians": 1000, "power": 0.25, "boost_silence": 1.25, "initial_beam": 6.0, "min_gaussian_occupancy": 3.0, "subset": 2000},
  "tri": {"num_iterations": 35, "num_leaves": 1000, "max_gaussians": 10000, "cluster_threshold": -1.0, "boost_silence": 1.25, "power": 0.25, "subset": 5000, "tree_thresh": 300.0, "tree_var_floor": 0.01},
  "lda": {"num_iterations": 35, "num_leaves": 2500, "max_gaussians": 15000, "lda_dimension": 40, "splice_left": 3, "splice_right": 3, "random_prune": 4.0, "boost_silence": 1.0, "power": 0.25, "subset": 10000, "mllt_iterations": [2, 4, 6, 12], "tree_thresh": 300.0, "cluster_threshold": -1.0, "tree_var_floor": 0.01},
  "sat": {"num_iterations": 35, "num_leaves": 2500, "max_gaussians": 15000, "power": 0.2, "boost_silence": 1.0, "subset": 10000, "fmllr_iterations": [2, 4, 6, 12], "quick": false, "fmllr": {"update_type": "Full", "min_count": 500.0, "num_iters": 40}, "silence_weight": 0.0, "tree_thresh": 300.0, "cluster_threshold": -1.0, "tree_var_floor": 0.01},
  "stages": {"tri": true, "lda": true, "sat": true, "pron_probs": true},
  "schedule": [{"Mono": {"subset": 10000}}, {"Tri": {"subset": 20000, "num_leaves": 2000, "max_gaussians": 10000}}, {"Lda": {"subset": 20000, "num_leaves": 2500, "max_gaussians": 15000}}, {"Sat": {"round": 1, "subset": 20000, "num_leaves": 2500, "max_gaussians": 15000, "num_iterations": 35, "quick": false, "optional": false}}, {"Sat": [2, 50000, 4200, 40000, 35, false, false]}, {"PronProbs": {"round": 1, "subset": 50000, "optional": false}}, {"Sat": {"round": 3, "subset": 150000, "num_leaves": 5000, "max_gaussians": 100000, "num_iterations": 35, "quick": false, "optional": false}}, {"PronProbs": {"round": 2, "subset": 150000, "optional": true}}, {"Sat": {"round": 4, "subset": 0, "num_leaves": 7000, "max_gaussians": 150000, "num_iterations": 20, "quick": true, "optional": true}}],
  "subset": true,
  "batch_utts": 64
}'''


def default_config():
    """Every key at its default value."""
    return json.loads(DEFAULT_JSON)


def tiny_config(iterations=20, max_gaussians=300):
    """The default configuration with one short monophone stage."""
    c = default_config()
    c["mono"].update(num_iterations=iterations, initial_gaussians=40, max_gaussians=max_gaussians)
    c["stages"] = {"tri": False, "lda": False, "sat": False, "pron_probs": False}
    c["schedule"] = [{"Mono": {"subset": 0}}]
    return c


def _toml_value(v):
    if isinstance(v, bool):
        return "true" if v else "false"
    if isinstance(v, (int, float)):
        return repr(v)
    if isinstance(v, str):
        return json.dumps(v)
    if isinstance(v, list):
        return "[" + ", ".join(_toml_value(x) for x in v) + "]"
    if isinstance(v, dict):
        return "{ " + ", ".join(f"{k} = {_toml_value(x)}" for k, x in v.items()) + " }"
    raise TypeError(type(v))


def to_toml(config):
    """TOML text of a configuration dict: top-level values, then one table per section."""
    lines = [f"{k} = {_toml_value(v)}" for k, v in config.items() if not isinstance(v, dict)]
    for k, v in config.items():
        if isinstance(v, dict):
            lines += ["", f"[{k}]"]
            lines += [f"{kk} = {_toml_value(vv)}" for kk, vv in v.items() if not isinstance(vv, dict)]
            for kk, vv in v.items():
                if isinstance(vv, dict):
                    lines += ["", f"[{k}.{kk}]"] + [f"{a} = {_toml_value(b)}" for a, b in vv.items()]
    return "\n".join(lines) + "\n"
