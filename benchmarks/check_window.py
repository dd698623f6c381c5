#!/usr/bin/python3
"""Drives the real window from outside on maps of every kind and compares what it shows, pass by
pass, with the independent model in scipy_render.py (Pillow's decoders, numpy, scipy).

    benchmarks/check_window.py BUILD_DIR [PASSES]

For each kind, ImageMagick turns a test terrain into that kind, saved as map.png beside a copy of
the program; the window is read with ImageMagick's import after every press of space. Prints, per
kind and pass, how many pixels of each half differ and by how much at most.
"""
import os
import shutil
import subprocess
import sys
import tempfile
import time

import numpy as np
from PIL import Image

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import scipy_render  # noqa: E402

KINDS_ALL = {
    "png grey 8": ["-colorspace", "Gray", "-depth", "8", "PNG8:"],
    "png grey 16": ["-colorspace", "Gray", "-depth", "16", "PNG48:"],
    "png grey 4": ["-colorspace", "Gray", "-depth", "4", "-define", "png:bit-depth=4", "-define", "png:color-type=0", "PNG:"],
    "png palette": ["-colors", "200", "PNG8:"],
    "png rgb interlaced": ["-interlace", "PNG", "PNG24:"],
    "png grey+alpha": ["-colorspace", "Gray", "-alpha", "set", "-channel", "A", "-evaluate", "set", "80%", "+channel", "-define", "png:color-type=4", "PNG:"],
    "jpeg": ["-quality", "92", "JPEG:"],
    "jpeg grey": ["-colorspace", "Gray", "-quality", "90", "JPEG:"],
    "bmp 24": ["-type", "TrueColor", "BMP3:"],
    "tga": ["TGA:"],
    "tga rle": ["-compress", "RLE", "TGA:"],
}


KINDS = {k: v for k, v in KINDS_ALL.items()
         if not os.environ.get("KINDS") or any(w in k for w in os.environ["KINDS"].split(","))}


def terrain(path, width=600, height=560):
    y, x = np.mgrid[0:height, 0:width]
    grey = 128 + 70 * np.sin(x * 0.031 + 0.4) * np.cos(y * 0.027) + 40 * np.sin((x + y) * 0.013)
    grey = np.clip(grey, 1, 255).astype(np.uint8)
    grey[200:216, 300:330] = 0  # a black lake
    grey[::37, ::41] = 0  # lone black pixels
    Image.fromarray(grey, mode="L").convert("RGB").save(path)


def window_id(env, pid):
    for _ in range(200):
        found = subprocess.run(["xdotool", "search", "--pid", str(pid)], env=env,
                               capture_output=True, text=True).stdout.split()
        for w in found:
            geometry = subprocess.run(["xdotool", "getwindowgeometry", w], env=env,
                                      capture_output=True, text=True).stdout
            if "1024x512" in geometry:
                return w
        time.sleep(0.05)
    raise RuntimeError("no window")


def grab(env, window, path):
    subprocess.run(["import", "-window", window, path], env=env, check=True)
    return np.asarray(Image.open(path).convert("RGB"), dtype=int)


def main():
    build, passes = sys.argv[1], int(sys.argv[2]) if len(sys.argv) > 2 else 8
    work = tempfile.mkdtemp()
    xvfb = subprocess.Popen(["Xvfb", ":93", "-screen", "0", "1280x1024x24", "-nolisten", "tcp"],
                            stderr=subprocess.DEVNULL)
    time.sleep(1)
    env = dict(os.environ, DISPLAY=":93")
    try:
        source = os.path.join(work, "terrain.png")
        terrain(source)
        for kind, options in KINDS.items():
            folder = os.path.join(work, kind.replace(" ", "_").replace("+", "_"))
            os.makedirs(folder)
            shutil.copy(os.path.join(build, "plumefield"), folder)
            fmt = options[-1]
            subprocess.run(["convert", source] + options[:-1] + [fmt + os.path.join(folder, "map.png")], check=True)
            program = subprocess.Popen([os.path.join(folder, "plumefield")], env=env,
                                       stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
            try:
                window = window_id(env, program.pid)
            except RuntimeError:
                program.kill()
                print(f"{kind:22s} no window: {program.communicate()[1].decode().strip()}")
                continue
            subprocess.run(["xdotool", "windowfocus", "--sync", window], env=env)
            time.sleep(0.6)
            worst = []
            for n in range(1, passes + 1):
                if n > 1:
                    subprocess.run(["xdotool", "key", "space"], env=env)
                model = os.path.join(work, "model.png")
                scipy_render.sys.argv = ["", "--window", str(n), os.path.join(folder, "map.png"), model]
                scipy_render.main()
                expected = np.asarray(Image.open(model), dtype=int)
                time.sleep(0.4)
                shown = grab(env, window, os.path.join(work, "shot.png"))
                diff = np.abs(shown - expected).max(axis=2)
                left, right = diff[:, :512], diff[:, 512:]
                worst.append(f"{n - 1}: L {int((left > 0).sum())}/{int(left.max())} "
                             f"R {int((right > 0).sum())}/{int(right.max())}")
            program.terminate()
            program.wait()
            print(f"{kind:22s} " + "  ".join(worst))
    finally:
        xvfb.terminate()
        shutil.rmtree(work)


if __name__ == "__main__":
    main()
