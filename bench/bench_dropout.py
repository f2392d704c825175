"""DropoutLayer forward against the same steps written in Python with torch.nn.Dropout."""
import statistics
import time

import torch

from tarvel.layers.dropout import DropoutLayer


def python_forward(dropout_layer, underlying_layer, x):
    x_clone = x.clone()
    if dropout_layer.p > 0:
        dropout_mask = dropout_layer(torch.ones_like(x_clone)) == 0
        all_nan_obs = dropout_mask.all(dim=1)
        no_mask_indices = torch.randint(low=0, high=x_clone.size(1), size=(all_nan_obs.sum(),))
        dropout_mask[all_nan_obs, no_mask_indices] = False
        x_clone[dropout_mask] = torch.nan
    return underlying_layer(x_clone)


def main(repeats=21):
    torch.manual_seed(0)
    x = torch.randn(100_000, 64)
    identity = torch.nn.Identity()
    layer = DropoutLayer(identity, 0.1)
    candidates = {
        "python": lambda: python_forward(layer.dropout_layer, identity, x),
        "tarvel": lambda: layer(x),
    }
    times = {name: [] for name in candidates}
    for fn in candidates.values():
        fn()
    # Interleaved, so that load on the machine falls on both alike.
    for _ in range(repeats):
        for name, fn in candidates.items():
            start = time.perf_counter()
            fn()
            times[name].append(time.perf_counter() - start)
    base, ours = (statistics.median(times[n]) for n in ("python", "tarvel"))
    print(f"DropoutLayer forward, rate 0.1, (100000, 64) float32: "
          f"{ours * 1e3:.2f} ms vs Python steps with nn.Dropout {base * 1e3:.2f} ms, "
          f"ratio {base / ours:.2f}x (target >= 1.0x)")


if __name__ == "__main__":
    main()
