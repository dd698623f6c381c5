"""The field's passes as direct sums in numpy, written from the rules alone (no code shared with
the program or its benchmarks): what the module's tests hold its fields to."""
import numpy as np

S = 6.907760143280029  # the kernel's falloff


def field(heights, passes):
    """The accumulator (H, W) after passes 0 ... passes - 1 over heights (H, W); NaN adds nothing."""
    h = np.nan_to_num(np.asarray(heights, dtype=np.float64)).T  # [x, y]
    W, H = h.shape
    reach = (W + H) // 2 + 1  # no kernel cell farther along its own axes reaches the field
    weights = ((1.0, np.where(h > 0, 1.5 * h, 0.0)), (-1.0, np.where(h < 0, -h, 0.0)))
    accumulator = np.zeros((W, H))
    width = height = amplitude = 1.0
    for _ in range(passes):
        centre = width / 2.0
        if not centre < 9.0e18:
            break  # past the 64-bit column numbers no kernel column is near the centre
        rows = min(int(height), reach)
        first = int(np.ceil(centre)) - reach
        kx = np.arange(max(0, first), min(int(width), first + 2 * reach + 1), dtype=np.float64)
        ky = np.arange(rows, dtype=np.float64)
        u = kx[:, None] - centre
        kernel = np.exp(-(((kx[:, None] - centre) / centre) ** 2 + (ky[None, :] / height) ** 2) * S)
        kernel *= amplitude
        fold = centre != np.floor(centre)  # truncation sends targets in (-1, 0) to 0
        for sign, weight in weights:
            # Index 0 of `targets` holds the targets at -1 along that axis.
            targets = np.zeros((W + 1, H + 1))
            dx = np.floor((u + ky[None, :]) * sign).astype(np.int64)
            dy = np.floor((ky[None, :] - u) * sign).astype(np.int64)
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
        width *= 1.75
        height *= 2.0
        amplitude *= 0.2857142857142857
    return accumulator.T
