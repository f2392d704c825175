"""DropoutLayer forward against the same steps written in Python with torch.nn.Dropout
(dropout_python.py)."""
import torch

from tarvel.layers.dropout import DropoutLayer

from _timing import compare
from dropout_python import forward as python_forward


def main(repeats=21):
    torch.manual_seed(0)
    x = torch.randn(100_000, 64)
    identity = torch.nn.Identity()
    layer = DropoutLayer(identity, 0.1)
    base, ours, ratio = compare(lambda: python_forward(layer.dropout_layer, identity, x),
                                lambda: layer(x), repeat=repeats)
    print(f"DropoutLayer forward, rate 0.1, (100000, 64) float32: "
          f"{ours * 1e3:.2f} ms vs Python steps with nn.Dropout {base * 1e3:.2f} ms; "
          f"speed-up (Python time / tarvel time, above 1 = tarvel faster) {ratio:.2f}x "
          f"(target >= 1.0x)")


if __name__ == "__main__":
    main()
