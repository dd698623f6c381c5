"""The field's rules in numpy, from the rules alone (no code shared with the program): where each
pass's reachable kernel cells land, and the passes as direct sums. The model the Python module's
tests hold it to (direct_field), and the stencils benchmarks/scipy_render.py convolves with scipy.
"""
import numpy as np

S = 6.907760143280029  # the kernel's falloff


def pass_stencils(width, height, passes):
    """For each of passes 0 ... passes - 1 that can reach a width x height field: its reachable
    kernel values [kx, ky], and for each sign (+1 land, -1 sea) the targets' offsets (dx, dy) as
    the truncation gives them, and whether targets at -1 fold onto 0."""
    reach = (width + height) // 2 + 1  # no kernel cell farther along its own axes reaches the field
    kernel_width = kernel_height = amplitude = 1.0
    for _ in range(passes):
        centre = kernel_width / 2.0
        if not centre < 9.0e18:
            return  # past the 64-bit column numbers no kernel column is near the centre
        rows = min(int(kernel_height), reach)
        first = int(np.ceil(centre)) - reach
        kx = np.arange(max(0, first), min(int(kernel_width), first + 2 * reach + 1), dtype=np.float64)
        ky = np.arange(rows, dtype=np.float64)
        u = kx[:, None] - centre
        kernel = np.exp(-(((kx[:, None] - centre) / centre) ** 2 + (ky[None, :] / kernel_height) ** 2) * S)
        kernel *= amplitude
        offsets = {
            sign: (
                np.floor((u + ky[None, :]) * sign).astype(np.int64),
                np.floor((ky[None, :] - u) * sign).astype(np.int64),
            )
            for sign in (1.0, -1.0)
        }
        yield kernel, offsets, centre != np.floor(centre)
        kernel_width *= 1.75
        kernel_height *= 2.0
        amplitude *= 0.2857142857142857


def weights(heights):
    """What each sign's cells weigh, [x, y]: 1.5 h for land, |h| for sea."""
    return {1.0: np.where(heights > 0, 1.5 * heights, 0.0), -1.0: np.where(heights < 0, -heights, 0.0)}


def direct_field(heights, passes):
    """The accumulator (H, W) after passes 0 ... passes - 1 over heights (H, W), by the direct sums;
    NaN adds nothing."""
    h = np.nan_to_num(np.asarray(heights, dtype=np.float64)).T  # [x, y]
    W, H = h.shape
    accumulator = np.zeros((W, H))
    for kernel, offsets, fold in pass_stencils(W, H, passes):
        for sign, weight in weights(h).items():
            # Index 0 of `targets` holds the targets at -1 along that axis.
            targets = np.zeros((W + 1, H + 1))
            dx, dy = offsets[sign]
            for ox, oy, k in zip(dx.ravel(), dy.ravel(), kernel.ravel()):
                x0, x1 = max(0, -1 - ox), min(W, W - ox)
                y0, y1 = max(0, -1 - oy), min(H, H - oy)
                if x0 < x1 and y0 < y1:
                    targets[x0 + ox + 1 : x1 + ox + 1, y0 + oy + 1 : y1 + oy + 1] += (
                        weight[x0:x1, y0:y1] * k
                    )
            if fold:
                targets[1, :] += targets[0, :]
                targets[:, 1] += targets[:, 0]
            accumulator += targets[1:, 1:]
    return accumulator.T
