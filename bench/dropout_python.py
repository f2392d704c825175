"""DropoutLayer's forward written in Python with torch.nn.Dropout, step for step, for input
without NaN: the baseline of bench_dropout.py and the reference of tests/python/test_dropout.py."""
import torch


def forward(dropout_layer, underlying_layer, x):
    x_clone = x.clone()
    if dropout_layer.p > 0:
        dropout_mask = dropout_layer(torch.ones_like(x_clone)) == 0
        all_nan_obs = dropout_mask.all(dim=1)
        no_mask_indices = torch.randint(low=0, high=x_clone.size(1), size=(all_nan_obs.sum(),))
        dropout_mask[all_nan_obs, no_mask_indices] = False
        x_clone[dropout_mask] = torch.nan
    return underlying_layer(x_clone)
